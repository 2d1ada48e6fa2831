"""A population spread over the workers of a Dask cluster.

    from distributed import Client
    import stackrun.distributed

    with Client("tcp://127.0.0.1:8786") as client:
        R = stackrun.distributed.evaluate(client, programs, inputs)

`evaluate` (and `score`) cut the population into chunks of programs, send
the inputs to every worker once, run one stackrun.evaluate (stackrun.score)
per chunk on the workers, each on all the cores of its machine, and join
the rows in the population's order: the result is that of one call on
this machine. Programs travel pickled, as their text.

Before any work is sent, every worker connected to the scheduler is asked
which stackrun it imports; unless all of them import this version, the
call raises WorkerError, naming each worker that cannot take part and
why. Only the workers checked get work. Each worker needs the package
installed, or on its PYTHONPATH, and its task threads are best left at one
(dask worker --nthreads 1), as each call already uses every core.

The module needs Dask's distributed (Debian: python3-distributed) only
through the client it is given.
"""

from typing import Any, Dict, List

import numpy

from . import Results, __version__
from . import evaluate as _evaluate

__all__ = ["evaluate", "score", "check", "WorkerError"]

CHUNK = 10_000


class WorkerError(RuntimeError):
    """Workers of the cluster cannot run this stackrun; `workers` maps the
    address of each to why."""

    def __init__(self, message: str, workers: Dict[str, str]) -> None:
        super().__init__(message)
        self.workers = workers


def _probe():
    """What a worker runs to say which stackrun it imports. Made inside a
    function, so that it travels by value: a worker without stackrun can
    still load and run it. It names no global of this module."""

    def probe():
        try:
            return __import__("stackrun").__version__, ""
        except Exception as e:  # any reason the import fails is the answer
            return None, "%s: %s" % (type(e).__name__, e)

    return probe


def check(client) -> List[str]:
    """The addresses of the client's workers, once every one of them
    imports this version of stackrun; WorkerError otherwise, or when there
    is no worker."""
    answers: Dict[str, Any] = client.run(_probe(), on_error="return")
    if not answers:
        raise WorkerError("stackrun.distributed: the cluster has no workers", {})
    causes = {}
    for address, answer in sorted(answers.items()):
        if isinstance(answer, BaseException):
            causes[address] = "%s: %s" % (type(answer).__name__, answer)
        elif answer[0] is None:
            causes[address] = answer[1]
        elif answer[0] != __version__:
            causes[address] = "it imports stackrun %s" % answer[0]
    if causes:
        names = {a: w.get("name") for a, w in client.scheduler_info().get("workers", {}).items()}
        named = ["%s%s (%s)" % (a, "" if names.get(a) in (None, a) else " named %s" % names[a], why)
                 for a, why in causes.items()]
        raise WorkerError(
            "stackrun.distributed: %d of %d workers cannot run stackrun %s: %s; install it on every worker, "
            "or put it on their PYTHONPATH"
            % (len(causes), len(answers), __version__, "; ".join(named)),
            causes)
    return sorted(answers)


def _chunks(programs, chunk: int) -> list:
    if chunk < 1:
        raise ValueError("chunk must be at least 1, not %d" % chunk)
    if not hasattr(programs, "__getitem__"):
        programs = list(programs)
    return [programs[i : i + chunk] for i in range(0, len(programs), chunk)]


def _evaluate_chunk(programs, inputs, threads):
    """One chunk, on a worker."""
    return _evaluate(programs, inputs, threads=threads)


def _score_chunk(programs, inputs, targets, options):
    """One chunk, on a worker."""
    from . import score

    return score(programs, inputs, targets, **options)


def evaluate(client, programs, inputs, threads=None, *, chunk: int = CHUNK) -> Results:
    """stackrun.evaluate(programs, inputs, threads) spread over the client's
    workers, `chunk` programs per task: Results of shape (programs, inputs).
    `threads` is each worker's count (None: all its CPUs)."""
    chunks = _chunks(programs, chunk)
    workers = check(client)
    if not chunks:
        return _evaluate([], inputs)
    # As one object (a list of inputs would be scattered value by value),
    # under a key of its own: a key made from the data would be shared with
    # an earlier call's, which Dask may be releasing.
    [shared] = client.scatter([inputs], broadcast=True, workers=workers, hash=False)
    parts = client.gather(client.map(_evaluate_chunk, chunks, inputs=shared, threads=threads, pure=False,
                                     workers=workers))
    return Results(numpy.concatenate([p.values for p in parts]), numpy.concatenate([p.kinds for p in parts]))


def score(client, programs, inputs, targets, *, chunk: int = CHUNK, **options) -> numpy.ndarray:
    """stackrun.score(programs, inputs, targets, **options) spread over the
    client's workers, `chunk` programs per task: one score per program, in
    order. `options` are stackrun.score's (loss, penalty, limit, threads)."""
    from . import score as _score  # the package's, which the workers have too

    chunks = _chunks(programs, chunk)
    workers = check(client)
    if not chunks:
        return _score([], inputs, targets, **options)
    shared = client.scatter([inputs, targets], broadcast=True, workers=workers, hash=False)
    parts = client.gather(client.map(_score_chunk, chunks, inputs=shared[0], targets=shared[1], options=options,
                                     pure=False, workers=workers))
    return numpy.concatenate(parts)
