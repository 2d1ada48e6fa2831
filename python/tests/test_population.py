"""A search's loop in the module: Op, Population, arrays, score, out=, progress and Ctrl-C.

score is checked against Python's integers on the results of evaluate,
which test_module checks against the filter.
"""

import math
import os
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import stackrun
from stackrun import Kind, Op

COMMANDS = ["NUM", "POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"]
LIMIT = 10**9


def random_words(rng):
    words = []
    for _ in range(rng.randrange(0, 12)):
        w = rng.choice(COMMANDS + ["NUM", "NUM", "FOO"])
        words.append(w)
        if w == "NUM":
            words.append(rng.choice([0, 1, -1, 2, 3, -7, 31623, LIMIT, LIMIT + 1, 10**15]))
    return words


def random_population(rng, n):
    return [" ".join(map(str, random_words(rng))) for _ in range(n)]


# --- Op, and a Program's arrays. ------------------------------------------------------------------

def test_op_names_the_library_s_instructions():
    assert [(op.name, int(op)) for op in Op] == [(w, i) for i, w in enumerate(COMMANDS + ["NOP"])]
    for op in Op:
        text = "NUM 5" if op is Op.NUM else op.name
        p = stackrun.compile(text)
        assert p.ops.tolist() == [op] and len(p) == 1
        assert stackrun.Program.from_arrays([op], [5]) == p
    assert stackrun.compile("FOO").ops.tolist() == [Op.NOP]


def test_a_program_s_arrays():
    p = stackrun.compile("NUM 3\tMUL  bar NUM -1 ADD")
    assert p.ops.tolist() == [Op.NUM, Op.MUL, Op.NOP, Op.NUM, Op.ADD]
    assert p.operands.tolist() == [3, 0, 0, -1, 0]
    assert p.ops.dtype == np.uint8 and p.operands.dtype == np.int64
    with pytest.raises(ValueError):
        p.ops[0] = 1  # a program does not change
    q = stackrun.Program.from_arrays(p.ops, p.operands)
    assert q == p and q.text == "NUM 3 MUL NOP NUM -1 ADD" and len(q) == len(p) == 5
    assert q.run([4]).values.tolist() == p.run([4]).values.tolist() == [11]
    assert len(stackrun.compile("")) == 0 and stackrun.compile("").ops.tolist() == []


# (a, b, equal): equality is that of the instructions.
EQUALITY = [
    ("DUP MUL", "  DUP\n\tMUL ", True),
    ("NUM 3", "NUM +3", True),
    ("NUM 3", "NUM 4", False),
    ("FOO", "BAR", True),  # any other word is NOP
    ("NUM 1000000001", "NUM -5000000000", True),  # NUM does nothing outside the range
    ("NUM 1000000000", "NUM 1000000001", False),
    ("DUP", "DUP DUP", False),
    ("NUM 0", "POP", False),
]


@pytest.mark.parametrize("a,b,equal", EQUALITY, ids=repr)
def test_programs_are_equal_when_their_instructions_are(a, b, equal):
    p, q = stackrun.compile(a), stackrun.compile(b)
    assert (p == q) is equal and (p != q) is not equal
    if equal:
        assert hash(p) == hash(q) and len({p, q}) == 1


# --- Population. --------------------------------------------------------------------------------

def test_a_population_from_every_kind_of_item():
    made = stackrun.Population(iter(["DUP MUL", stackrun.compile("NUM 0 DIV"), ["NUM", 2, "MUL"],
                                     (Op.DUP, "ADD"), ["NUM", np.int64(-3), Op.SUB], []]))
    assert len(made) == 6
    assert [p.text for p in made] == ["DUP MUL", "NUM 0 DIV", "NUM 2 MUL", "DUP ADD", "NUM -3 SUB", ""]
    assert made[-1] == stackrun.compile("") and made[2] == stackrun.compile("NUM 2 MUL")
    with pytest.raises(IndexError):
        made[6]
    with pytest.raises(IndexError):
        made[-7]
    assert [p.text for p in made[1:5:2]] == ["NUM 0 DIV", "DUP ADD"]
    assert len(stackrun.Population()) == 0 and repr(made) == "<stackrun.Population of 6 programs>"
    assert list(stackrun.Population(made)) == list(made)


def test_a_population_runs_as_its_programs_do():
    rng = random.Random(3)
    texts = random_population(rng, 300)
    inputs = [rng.randint(-LIMIT, LIMIT) for _ in range(20)]
    pop = stackrun.Population(texts)
    for a, b in zip(stackrun.evaluate(pop, inputs), stackrun.evaluate(texts, inputs)):
        np.testing.assert_array_equal(a, b)
    assert [p.text for p in pop] != [] and all(p == stackrun.compile(t) for p, t in zip(pop, texts))


def test_population_arrays_round_trip():
    rng = random.Random(5)
    pop = stackrun.Population(random_population(rng, 200))
    ops, operands, offsets = pop.arrays()
    assert (ops.dtype, operands.dtype, offsets.dtype) == (np.uint8, np.int64, np.int64)
    assert offsets[0] == 0 and offsets[-1] == len(ops) == len(operands) and len(offsets) == len(pop) + 1
    for i, p in enumerate(pop):
        assert ops[offsets[i]:offsets[i + 1]].tolist() == p.ops.tolist()
        assert operands[offsets[i]:offsets[i + 1]].tolist() == p.operands.tolist()
    for again in [stackrun.Population.from_arrays(ops, operands, offsets),
                  stackrun.Population.from_arrays(ops.astype(np.int16), operands.tolist(), offsets.astype(np.int32)),
                  pickle.loads(pickle.dumps(pop))]:
        assert list(again) == list(pop)


def test_population_from_arrays_on_every_thread_count():
    rng = random.Random(6)
    pop = stackrun.Population(random_population(rng, 4000))  # enough instructions to take threads
    ops, operands, offsets = pop.arrays()
    for threads in [1, 3, 0, None]:
        assert list(stackrun.Population.from_arrays(ops, operands, offsets, threads=threads)) == list(pop)
    for threads, error in [(-1, ValueError), (4097, ValueError), ("2", TypeError)]:
        with pytest.raises(error, match="threads"):
            stackrun.Population.from_arrays(ops, operands, offsets, threads=threads)


# (ops, operands, offsets, the error, what its message says)
REFUSED_ARRAYS = {
    "an op above NOP": ([3, 7, 11], [0, 0, 0], [0, 3], ValueError, r"ops\[2\] is 11"),
    "a negative op": ([3, -1], [0, 0], [0, 2], ValueError, r"ops\[1\] is -1"),
    "an op of 255 in uint8": (np.array([255], np.uint8), [0], [0, 1], ValueError, r"ops\[0\] is 255"),
    "lengths that differ": ([3, 7], [0], [0, 2], ValueError, r"differ in length \(2 and 1\)"),
    "no offsets": ([3], [0], [], ValueError, "offsets"),
    "offsets not from 0": ([3, 7], [0, 0], [1, 2], ValueError, r"offsets\[0\] is 1, not 0"),
    "offsets that fall": ([3, 7, 3], [0, 0, 0], [0, 2, 1, 3], ValueError, r"offsets\[2\] is 1, below offsets\[1\]"),
    "offsets beyond the ops": ([3, 7], [0, 0], [0, 5, 2], ValueError, r"offsets\[1\] is 5, beyond len\(ops\)"),
    "offsets short of the ops": ([3, 7], [0, 0], [0, 1], ValueError, r"offsets\[1\] is 1, not len\(ops\) \(2\)"),
    "float ops": (np.array([3.0]), [0], [0, 1], TypeError, "ops"),
    "two-dimensional operands": ([3], np.zeros((1, 1), np.int64), [0, 1], ValueError, "operands must be one-dim"),
    "offsets of str": ([3], [0], ["0", "1"], TypeError, "offsets must be integers"),
}


@pytest.mark.parametrize("case", REFUSED_ARRAYS, ids=str)
def test_refused_arrays_name_the_first_bad_index(case):
    ops, operands, offsets, error, says = REFUSED_ARRAYS[case]
    with pytest.raises(error, match=says):
        stackrun.Population.from_arrays(ops, operands, offsets)
    if len(offsets) == 2 and offsets[0] == 0 and "offsets" not in case:
        with pytest.raises(error, match=says):
            stackrun.Program.from_arrays(ops, operands)


# (programs, the error, what its message says)
REFUSED_POPULATIONS = {
    "one str": ("DUP MUL", TypeError, "not one str"),
    "one Program": (stackrun.compile("DUP"), TypeError, "not one Program"),
    "an int": (5, TypeError, ""),
    "an int among programs": (["DUP", 5], TypeError, r"program 1"),
    "a float among words": (["DUP", ["NUM", 2.5]], TypeError, r"program 1: .* float \(item 1\)"),
    "NUM without its number": (["DUP", "DUP", ["NUM"]], stackrun.ProgramError, "program 2: "),
    "END in a text": (["END"], stackrun.ProgramError, "program 0: "),
}


@pytest.mark.parametrize("case", REFUSED_POPULATIONS, ids=str)
def test_refused_populations(case):
    programs, error, says = REFUSED_POPULATIONS[case]
    with pytest.raises(error, match=says) as e:
        stackrun.Population(programs)
    if error is stackrun.ProgramError:
        assert e.value.index == int(says.split()[1].rstrip(":"))
    with pytest.raises(error, match=says):
        stackrun.evaluate(programs, [1])


# Texts that only strict=True refuses, as the filter's --strict does: (text, what the message says, the text there)
STRICT = [
    ("DUP DUPP MUL", "not an instruction", "DUPP MUL"),
    ("DUP add", "wrong case", "add"),
    ("DUP QUIT", "QUIT", "QUIT"),
    ("DUP 2 MUL", "a number where an instruction is due", "2 MUL"),
    ("NUM 5ADD", "runs into other characters", "5ADD"),
    ("\ufeffDUP", "byte order mark", "\ufeffDUP"),
]


@pytest.mark.parametrize("text,says,at", STRICT, ids=repr)
def test_strict_refuses_what_the_filter_s_strict_refuses(text, says, at):
    assert stackrun.compile(text) == stackrun.Program(text)  # compiled without strict
    for make in [lambda: stackrun.compile(text, strict=True), lambda: stackrun.Program(text, strict=True)]:
        with pytest.raises(stackrun.ProgramError, match=says) as e:
            make()
        assert text[e.value.offset:] == at and e.value.index is None
    for call in [lambda: stackrun.Population(["DUP", text], strict=True),
                 lambda: stackrun.evaluate(["DUP", text], [1], strict=True),
                 lambda: stackrun.score(["DUP", text], [1], [1], strict=True)]:
        with pytest.raises(stackrun.ProgramError, match="program 1: .*" + says) as e:
            call()
        assert e.value.index == 1 and text[e.value.offset:] == at
    assert stackrun.evaluate([stackrun.compile(text)], [1], strict=True).values.shape == (1, 1), "a Program as it is"


# --- score. -------------------------------------------------------------------------------------

def python_score(results, targets, loss, penalty, limit):
    """score by Python's integers, from the results of evaluate."""
    out = []
    for values, kinds in zip(*results):
        ok = [(int(v), int(t)) for v, k, t in zip(values, kinds, targets) if k == Kind.RESULT]
        if loss == "hits":
            out.append(sum(v == t for v, t in ok))
            continue
        exact = sum(abs(v - t) if loss == "absolute" else (v - t) ** 2 for v, t in ok)
        failed = len(targets) - len(ok)
        s = float(exact) if failed == 0 else float(exact) + float(failed) * penalty
        out.append(math.inf if s > limit else s)
    return out


TARGETS = {
    "near the results": lambda rng, n: [rng.randint(-1000, 1000) for _ in range(n)],
    "the whole of int64": lambda rng, n: [rng.choice([2**63 - 1, -(2**63), rng.randint(-(2**63), 2**63 - 1)])
                                          for _ in range(n)],
}


@pytest.mark.parametrize("targets", TARGETS, ids=str)
@pytest.mark.parametrize("loss", ["absolute", "squared", "hits"])
@pytest.mark.parametrize("penalty,limit", [(math.inf, None), (0.0, None), (1000.5, None), (7.0, 5e6), (0.0, 0.0)],
                         ids=repr)
def test_score_is_exact_against_python_integers(targets, loss, penalty, limit):
    rng = random.Random("%s %s %s %s" % (targets, loss, penalty, limit))
    programs = random_population(rng, 150) + ["", "DUP MUL", "NUM 0 DIV"]
    inputs = [rng.choice([0, 1, -1, 7, 1000, LIMIT, LIMIT + 1]) if rng.random() < 0.3 else rng.randint(-1000, 1000)
              for _ in range(60)]
    want_targets = TARGETS[targets](rng, len(inputs))
    got = stackrun.score(programs, inputs, want_targets, loss=loss, penalty=penalty, limit=limit)
    want = python_score(stackrun.evaluate(programs, inputs), want_targets, loss, penalty,
                        math.inf if limit is None else limit)
    assert got.dtype == (np.int64 if loss == "hits" else np.float64) and got.shape == (len(programs),)
    assert got.tolist() == want


def test_score_is_the_same_for_every_thread_count_and_with_copies():
    rng = random.Random(9)
    unique = random_population(rng, 400)
    bred = [rng.choice(unique) for _ in range(3000)]  # a bred population: many copies
    inputs = [rng.randint(-100, 100) for _ in range(50)]
    targets = [x * x - 3 * x for x in inputs]
    alone = {t: stackrun.score([t], inputs, targets, loss="squared", penalty=3.0, threads=1)[0] for t in unique}
    want = [alone[t] for t in bred]
    for threads in [1, 2, 7, None]:
        for programs in [bred, stackrun.Population(bred)]:
            got = stackrun.score(programs, inputs, targets, loss="squared", penalty=3.0, threads=threads)
            assert got.tolist() == want, "threads=%s" % threads
    values = stackrun.evaluate(bred, inputs, threads=3)
    for i in range(0, len(bred), 97):
        alone_run = stackrun.compile(bred[i]).run(inputs)
        np.testing.assert_array_equal(values.values[i], alone_run.values)
        np.testing.assert_array_equal(values.kinds[i], alone_run.kinds)


# (keyword arguments, the error, what its message says)
REFUSED_SCORES = {
    "an unknown loss": ({"loss": "mean"}, ValueError, "loss must be 'absolute', 'squared' or 'hits', not 'mean'"),
    "a negative penalty": ({"penalty": -1}, ValueError, "penalty must be a number >= 0"),
    "a NaN penalty": ({"penalty": math.nan}, ValueError, "penalty"),
    "a str penalty": ({"penalty": "1"}, TypeError, "penalty must be a number"),
    "a NaN limit": ({"limit": math.nan}, ValueError, "limit"),
    "targets beyond int64": ({"targets": [2**63, 0, 0]}, ValueError, "int64, not 9223372036854775808"),
    "uint64 targets beyond int64": ({"targets": np.array([2**64 - 1, 0, 0], np.uint64)}, ValueError, "int64"),
    "targets of another length": ({"targets": [1, 2]}, ValueError, r"differ in length \(2 and 3\)"),
    "float targets": ({"targets": [1.0, 2.0, 3.0]}, TypeError, ""),
    "a bad thread count": ({"threads": -2}, ValueError, "not -2"),
}


@pytest.mark.parametrize("case", REFUSED_SCORES, ids=str)
def test_refused_scores(case):
    kwargs, error, says = REFUSED_SCORES[case]
    kwargs = {"targets": [1, 2, 3], **kwargs}
    with pytest.raises(error, match=says):
        stackrun.score(["DUP"], [1, 2, 3], **kwargs)


def test_score_of_no_programs_and_no_inputs():
    assert stackrun.score([], [1], [1]).shape == (0,)
    assert stackrun.score(["DUP MUL", "POP"], [], [], loss="hits").tolist() == [0, 0]
    assert stackrun.score(["DUP MUL", "POP"], [], []).tolist() == [0.0, 0.0]


# --- out=. --------------------------------------------------------------------------------------

def test_results_are_contiguous_and_out_is_written_in_place():
    programs = ["DUP MUL", "NUM 0 DIV", "INV"]
    fresh = stackrun.evaluate(programs, [1, 2, 3, 4])
    assert fresh.values.flags.c_contiguous and fresh.kinds.flags.c_contiguous
    assert fresh.values.strides == (16, 4) and fresh.kinds.strides == (4, 1)
    out = stackrun.Results(np.full((3, 4), 7, np.int32), np.full((3, 4), 9, np.uint8))
    for inputs in [[1, 2, 3, 4], [5, 6, 7, 8]]:
        assert stackrun.evaluate(programs, inputs, out=out) is out
        want = stackrun.evaluate(programs, inputs)
        np.testing.assert_array_equal(out.values, want.values)
        np.testing.assert_array_equal(out.kinds, want.kinds)
    plain = (np.empty((3, 4), np.int32), np.empty((3, 4), np.uint8))
    assert stackrun.evaluate(programs, [1, 2, 3, 4], out=plain) is plain


def good_out(shape=(2, 3)):
    return [np.zeros(shape, np.int32), np.zeros(shape, np.uint8)]


def overlapping():
    values = np.zeros((2, 3), np.int32)
    return values, values.view(np.uint8).reshape(-1)[:6].reshape(2, 3)


# out= that the library cannot write: (the out, the error, what its message says)
REFUSED_OUTS = {
    "int64 values": ((np.zeros((2, 3), np.int64), np.zeros((2, 3), np.uint8)), ValueError, "values must be of dtype int32"),
    "int8 kinds": ((np.zeros((2, 3), np.int32), np.zeros((2, 3), np.int8)), ValueError, "kinds must be of dtype uint8"),
    "big-endian values": ((np.zeros((2, 3), ">i4"), np.zeros((2, 3), np.uint8)), ValueError, "dtype"),
    "the wrong shape": (tuple(good_out((3, 2))), ValueError, r"must be of shape \(2, 3\), not \(3, 2\)"),
    "one dimension": (tuple(good_out((6,))), ValueError, "shape"),
    "Fortran order": ((np.zeros((2, 3), np.int32, order="F"), np.zeros((2, 3), np.uint8)), ValueError, "C-contiguous"),
    "a strided view": ((np.zeros((2, 6), np.int32)[:, ::2], np.zeros((2, 3), np.uint8)), ValueError, "C-contiguous"),
    "read-only": ((np.broadcast_to(np.int32(0), (2, 3)), np.zeros((2, 3), np.uint8)), ValueError, "read-only|contiguous"),
    "shared memory": (overlapping(), ValueError, "share memory"),
    "not a pair": (np.zeros((2, 3), np.int32), TypeError, "out must be Results"),
    "three arrays": (tuple(good_out()) + (np.zeros(1),), TypeError, "out must be Results"),
    "lists": (([[0] * 3] * 2, [[0] * 3] * 2), TypeError, "numpy array"),
}


@pytest.mark.parametrize("case", REFUSED_OUTS, ids=str)
def test_refused_outs(case):
    out, error, says = REFUSED_OUTS[case]
    with pytest.raises(error, match=says):
        stackrun.evaluate(["DUP", "POP"], [1, 2, 3], out=out)


# --- progress and Ctrl-C. ------------------------------------------------------------------------

def long_population(programs=100, words=2000):
    """Programs that each take some milliseconds on 10,000 inputs, all different."""
    body = " ".join("DUP MUL NUM %d MOD" % (7 + i % 13) for i in range(words))
    return stackrun.Population(["NUM %d ADD " % i + body for i in range(programs)])


def test_progress_is_reported_from_the_calling_thread_and_ends_at_the_total():
    calls = []
    stackrun.evaluate(["DUP MUL"] * 50, np.arange(100), progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (50, 50)
    seen = []

    def stop_at_first(done, total):
        seen.append((done, total, threading.get_ident()))
        raise LookupError("stop here")

    for call in [lambda: stackrun.evaluate(long_population(), np.arange(10_000), threads=1, progress=stop_at_first),
                 lambda: stackrun.score(long_population(), np.arange(10_000), np.arange(10_000), threads=1,
                                        progress=stop_at_first)]:
        seen.clear()
        with pytest.raises(LookupError, match="stop here"):
            call()
        (done, total, thread), = seen
        assert done < total == 100 and thread == threading.get_ident()
    assert stackrun.evaluate(["DUP MUL"], [3]).values.tolist() == [[9]], "the module works on"


def test_a_long_call_from_a_progress_callback_and_after_a_fork():
    # A long call runs on a thread kept for the calling thread's next ones:
    # a call made from its progress callback needs another, and a child of
    # fork, which has none of the parent's threads, makes its own.
    inner = []

    def nested(done, total):
        if not inner:
            inner.append(stackrun.score(long_population(programs=4, words=200), np.arange(10_000), np.arange(10_000),
                                        threads=1, progress=lambda d, t: None))

    outer = stackrun.score(long_population(programs=8, words=400), np.arange(10_000), np.arange(10_000), threads=1,
                           progress=nested)
    assert len(inner) == 1 and inner[0].shape == (4,) and outer.shape == (8,)
    pid = os.fork()
    if pid == 0:  # the child: a long call, then out without Python's clean-up
        signal.alarm(60)  # a child that hangs ends
        got = stackrun.score(long_population(programs=4, words=400), np.arange(10_000), np.arange(10_000), threads=2,
                             progress=lambda d, t: None)
        os._exit(0 if got.shape == (4,) else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_progress_true_draws_a_bar_or_says_what_it_lacks(capsys, monkeypatch):
    pytest.importorskip("tqdm")
    stackrun.score(["DUP MUL"] * 40, np.arange(10), np.arange(10), progress=True)
    assert "40/40" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm", None)  # as if it were not installed
    with pytest.raises(ImportError, match="tqdm.*python3-tqdm"):
        stackrun.evaluate(["DUP"], [1], progress=True)


@pytest.mark.parametrize("progress", ["yes", 1, object()], ids=repr)
def test_refused_progress(progress):
    with pytest.raises(TypeError, match="progress must be"):
        stackrun.evaluate(["DUP"], [1], progress=progress)


CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import stackrun
    sys.path.insert(0, sys.argv[2])
    from test_population import long_population

    programs, inputs = long_population(programs=400), np.arange(10_000)  # about half a minute on one thread
    calling = threading.Event()

    def announce():  # once the call has begun (the GIL is released during it)
        calling.wait()
        time.sleep(0.3)
        print("inside", flush=True)

    threading.Thread(target=announce, daemon=True).start()
    try:
        calling.set()
        if sys.argv[1] == "evaluate":
            stackrun.evaluate(programs, inputs, threads=1)
        else:
            stackrun.score(programs, inputs, inputs, threads=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(stackrun.evaluate(["DUP MUL"], [3]).values.tolist(), flush=True)
""")


@pytest.mark.parametrize("call", ["evaluate", "score"])
def test_ctrl_c_stops_a_long_call_and_the_module_works_on(call):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, os.path.dirname(__file__)], stdout=subprocess.PIPE,
                             text=True, env=os.environ)
    try:
        assert child.stdout.readline() == "inside\n"
        child.send_signal(signal.SIGINT)
        rest, _ = child.communicate(timeout=20)  # far less than the call would take
    finally:
        child.kill()
    assert rest == "interrupted\n[[9]]\n" and child.returncode == 0
