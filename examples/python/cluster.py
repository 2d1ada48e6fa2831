#!/usr/bin/env python3
"""Evaluate a large population of programs across a Dask cluster.

The population is cut into chunks of programs; the inputs go to every
worker once, each worker runs stackrun.evaluate on its chunks (on all its
cores, with the GIL released), and the rows come back in population order.
Programs travel pickled, as their text. The result is then checked against
one stackrun.evaluate on this machine.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/cluster.py   # a local cluster
    PYTHONPATH=build/python /usr/bin/python3 examples/python/cluster.py --scheduler tcp://127.0.0.1:8786

Every worker needs the stackrun package (make install, or PYTHONPATH).
"""

import argparse
import logging
import random
import time

import numpy as np
from distributed import Client, LocalCluster

import stackrun

WORDS = ["NUM", "NUM", "DUP", "DUP", "POP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"]


def evaluate_chunk(programs, inputs, threads):
    """What a worker does: one evaluate over its chunk of the population."""
    return stackrun.evaluate(programs, inputs, threads=threads)


def cluster_evaluate(client, programs, inputs, chunk=10_000, threads=None):
    """stackrun.evaluate(programs, inputs), spread over the client's workers."""
    if len(programs) == 0:
        return stackrun.evaluate([], inputs)
    shared = client.scatter(inputs, broadcast=True)
    chunks = [programs[i : i + chunk] for i in range(0, len(programs), chunk)]
    parts = client.gather(client.map(evaluate_chunk, chunks, inputs=shared, threads=threads, pure=False))
    return stackrun.Results(np.concatenate([p.values for p in parts]),
                            np.concatenate([p.kinds for p in parts]))


def population(rng, size):
    """Random programs of 1 to 12 words, compiled once here."""
    def text():
        words = [rng.choice(WORDS) for _ in range(rng.randrange(1, 13))]
        return " ".join("NUM %d" % rng.randint(-100, 100) if w == "NUM" else w for w in words)

    return [stackrun.compile(text()) for _ in range(size)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="workers of the local cluster (default 2)")
    parser.add_argument("--threads", type=int, default=None, help="threads per evaluate (default: every CPU)")
    parser.add_argument("--programs", type=int, default=200_000, help="population size (default 200000)")
    parser.add_argument("--inputs", type=int, default=64, help="inputs per program (default 64)")
    parser.add_argument("--chunk", type=int, default=10_000, help="programs per task (default 10000)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    programs = population(rng, args.programs)
    inputs = np.array([rng.randint(-1000, 1000) for _ in range(args.inputs)], dtype=np.int64)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None,
                               silence_logs=logging.ERROR)
        client = Client(cluster)
    with client:
        workers = len(client.scheduler_info()["workers"])
        start = time.perf_counter()
        results = cluster_evaluate(client, programs, inputs, args.chunk, args.threads)
        seconds = time.perf_counter() - start
    here = stackrun.evaluate(programs, inputs, threads=args.threads)
    same = np.array_equal(results.values, here.values) and np.array_equal(results.kinds, here.kinds)
    runs = results.kinds.size
    print("%d programs x %d inputs on %d workers: %d runs, %d results, %.2f s"
          % (len(programs), len(inputs), workers, runs, int((results.kinds == stackrun.Kind.RESULT).sum()),
             seconds))
    print("the same as one evaluate here" if same else "DIFFERENT from one evaluate here")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
