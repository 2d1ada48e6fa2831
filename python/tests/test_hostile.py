"""The module fed hostile values, as a fuzzer would.

Random calls of compile, Program, run, evaluate, score, Population and
pickle.loads with
values of every kind a caller may pass by mistake or on purpose: objects
whose __index__, __array__, __len__ or __class__ raise or change the
sequence being read, arrays of every dtype, shape and layout, huge
broadcast views, strings without a UTF-8 form, mutated pickles. Every
call either returns well-formed results or raises an Exception; a crash,
a hang or a sanitizer report (the suite also runs under ASan and UBSan,
with their runtimes preloaded) fails the test. Seeded: a failure replays.
"""

import array
import gc
import io
import math
import pickle
import random
import threading

import numpy as np
import pytest

import stackrun

CALLS_PER_SEED = 400
WORDS = ["NUM", "POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD", "END", "QUIT", "NOP", "num",
         "\u00e9", "\x00", "5ADD", "-", "+7", "1e5"]


def text(rng):
    """Program text, often valid, sometimes not, sometimes not even UTF-8."""
    r = rng.random()
    if r < 0.05:
        return "DUP \ud800 MUL"  # a lone surrogate: no UTF-8 form
    if r < 0.1:
        return "DUP " * rng.randrange(1, 5000)
    words = [rng.choice(WORDS) if rng.random() < 0.7 else str(rng.choice([0, 7, -3, 10**9, 10**30]))
             for _ in range(rng.randrange(0, 12))]
    return rng.choice([" ", "\t", "\n", "  "]).join(words)


class Raising:
    """An object whose every conversion raises."""

    def __index__(self):
        raise RuntimeError("no index")

    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        raise RuntimeError("no item")


class Lying:
    """A sequence that claims more items than it gives."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1


class ArrayOf:
    """An object that numpy reads through __array__, giving `a`."""

    def __init__(self, a):
        self.a = a

    def __array__(self, *args, **kwargs):
        return self.a


def mutating_list(rng, make_item):
    """A list whose items empty or grow it while they are read."""
    items = []

    class Changing(np.int64):
        def __index__(self):
            if rng.random() < 0.5:
                items.clear()
            else:
                items.extend(range(100))
            gc.collect()
            return 1

    items.extend(make_item() for _ in range(rng.randrange(0, 20)))
    items.insert(rng.randrange(len(items) + 1), Changing(1))
    return items


DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, ">i8", ">i4", np.float64,
          np.bool_, object, "U3", "m8[s]", np.complex64]


def an_array(rng):
    dtype = np.dtype(rng.choice(DTYPES))
    shape = rng.choice([(0,), (1,), (7,), (3, 2), (), (2, 0, 3)])
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        a = np.array([rng.choice([info.min, info.max, 0, 1, -1 if info.min < 0 else 2])
                      for _ in range(math.prod(shape))], dtype=dtype).reshape(shape)
    else:
        a = np.zeros(shape, dtype=dtype)
    r = rng.random()
    if r < 0.15 and a.ndim == 1:
        a = np.repeat(a, 3)[::3]
    elif r < 0.25 and a.ndim == 1 and a.size:
        a = a[::-1]
    elif r < 0.35:
        a = np.broadcast_to(np.array(1, dtype=dtype), (rng.choice([10, 10**13]),))
    elif r < 0.45:
        a = a.copy()
        a.setflags(write=False)
    return a


def a_value(rng, depth=0):
    """Anything a caller might pass as inputs, programs or threads."""
    r = rng.randrange(20)
    if r == 0:
        return rng.choice([0, -1, 1, 3, 2**63, -(2**63) - 1, 10**100, -(10**100), 4096, 4097])
    if r == 1:
        return rng.choice([1.5, math.nan, math.inf, True, None, 1j])
    if r == 2:
        return text(rng)
    if r == 3:
        return rng.choice([b"\x01\x02", bytearray(b"DUP"), memoryview(b"\x01\x02\x03")])
    if r in (4, 5):
        return an_array(rng)
    if r == 6:
        return ArrayOf(an_array(rng))
    if r == 7:
        return Raising()
    if r == 8:
        return Lying(rng.choice([5, 10**6, 2**62]))
    if r == 9:
        return mutating_list(rng, lambda: rng.randint(-5, 5))
    if r == 10:
        return mutating_list(rng, lambda: text(rng) if rng.random() < 0.5 else "DUP")
    if r == 11:
        return (x for x in range(3))
    if r == 12:
        return range(rng.choice([0, 5, 100]))
    if r == 13:
        return array.array(rng.choice("bBhHiIlLqQd"), [1, 2])
    if r == 14:
        return memoryview(np.arange(6, dtype=rng.choice([np.int16, np.int64])).reshape(2, 3))
    if r == 15:
        return a_program(rng)
    if r == 16 and depth < 2:
        return [a_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    if r == 17 and depth < 2:
        return tuple(a_value(rng, depth + 1) for _ in range(rng.randrange(0, 5)))
    if r == 18:
        return [text(rng) if rng.random() < 0.7 else a_program(rng) for _ in range(rng.randrange(0, 30))]
    return [rng.randint(-(10**10), 10**10) for _ in range(rng.randrange(0, 30))]


def a_program(rng):
    try:
        return stackrun.compile(text(rng))
    except Exception:
        return stackrun.compile("DUP MUL")


class Unpickler(pickle.Unpickler):
    """pickle.loads, but a mutated pickle may name only these globals."""

    ALLOWED = {("stackrun", "Program"), ("stackrun._stackrun", "Program"), ("stackrun", "ProgramError"),
               ("stackrun", "Population"), ("stackrun", "_population"),
               ("copyreg", "_reconstructor"), ("copyreg", "__newobj__"), ("builtins", "object")}

    def find_class(self, module, name):
        if (module, name) not in self.ALLOWED:
            raise pickle.UnpicklingError("not allowed here: %s.%s" % (module, name))
        return super().find_class(module, name)


def a_pickle(rng):
    thing = a_program(rng) if rng.random() < 0.7 else stackrun.Population([a_program(rng), a_program(rng)])
    data = bytearray(pickle.dumps(thing, rng.randrange(pickle.HIGHEST_PROTOCOL + 1)))
    for _ in range(rng.randrange(1, 4)):
        i = rng.randrange(len(data))
        r = rng.random()
        if r < 0.4:
            data[i] = rng.randrange(256)
        elif r < 0.6:
            del data[i]
        elif r < 0.8:
            data[i:i] = bytes([rng.choice(b"\x81\x92R)N(tb.")])
        else:
            data[i:i] = data[rng.randrange(len(data)):][:8]
    return bytes(data)


def check_results(r, shape=None):
    """Results that are what they say: two arrays of one shape, kinds in range, 0 where no result."""
    assert isinstance(r, stackrun.Results)
    assert r.values.shape == r.kinds.shape and (shape is None or r.values.shape == shape)
    assert r.values.dtype == np.int32 and r.kinds.dtype == np.uint8
    assert np.all(r.kinds <= max(stackrun.Kind))
    assert np.all(r.values[r.kinds != stackrun.Kind.RESULT] == 0)


def use(p):
    """Every method of what claims to be a program (or a population)."""
    if isinstance(p, stackrun.Population):
        for q in p:
            use(q)
        check_results(stackrun.evaluate(p, [1]), (len(p), 1))
        assert stackrun.Population.from_arrays(*p.arrays())[:] is not None
    if isinstance(p, stackrun.Program):
        assert len(p) == len(p.ops) == len(p.operands) and stackrun.Program.from_arrays(p.ops, p.operands) == p
        check_results(p.run([1, 2, 10**12]), (3,))
        assert isinstance(p.text, str) and isinstance(p.listing(), str) and isinstance(hash(p), int)
        assert repr(p) and p == pickle.loads(pickle.dumps(p))
        check_results(stackrun.evaluate([p, p], [3]), (2, 1))


def call_compile(rng):
    use(stackrun.compile(a_value(rng) if rng.random() < 0.3 else text(rng), strict=rng.random() < 0.3))


def call_program(rng):
    use(stackrun.Program(text=a_value(rng)) if rng.random() < 0.5 else stackrun.Program(a_value(rng)))


def call_run(rng):
    check_results(a_program(rng).run(a_value(rng)))


def some_programs(rng):
    r = rng.random()
    if r < 0.4:
        return a_value(rng)
    programs = [a_program(rng) for _ in range(rng.randrange(0, 4))]
    return stackrun.Population(programs) if r < 0.7 else programs


def an_out(rng, shape):
    r = rng.random()
    if r < 0.3:
        return a_value(rng)
    values, kinds = np.zeros(shape, np.int32), np.zeros(shape, np.uint8)
    if r < 0.5:
        values = an_array(rng)
    elif r < 0.7:
        kinds = values.view(np.uint8).reshape(-1)[:kinds.size].reshape(shape)
    return stackrun.Results(values, kinds)


def call_evaluate(rng):
    programs = some_programs(rng)
    plain = rng.random() < 0.3
    inputs = [1, 2] if plain else a_value(rng)
    threads = a_value(rng) if rng.random() < 0.3 else rng.choice([None, 0, 1, 2])
    out = an_out(rng, (len(programs), 2)) if plain and hasattr(programs, "__len__") and rng.random() < 0.5 else None
    progress = rng.choice([None, None, True, False, lambda d, t: None, lambda d, t: 1 / 0, 3])
    check_results(stackrun.evaluate(programs, inputs, threads=threads, out=out, strict=rng.random() < 0.2,
                                    progress=progress))


def call_score(rng):
    inputs = a_value(rng) if rng.random() < 0.5 else [1, 2, 3]
    targets = a_value(rng) if rng.random() < 0.5 else [rng.choice([0, 2**63 - 1, -(2**63)]) for _ in range(3)]
    loss = rng.choice(["absolute", "squared", "hits", "HITS", None, 3])
    penalty = rng.choice([0, 1.5, math.inf, -1, math.nan, "1", None, 10**400 if rng.random() < 0.1 else 2])
    limit = rng.choice([None, 0, -math.inf, math.inf, math.nan, 5.5, "x"])
    got = stackrun.score(some_programs(rng), inputs, targets, loss=loss, penalty=penalty, limit=limit,
                         threads=rng.choice([None, 1, 3, -1]))
    assert got.ndim == 1 and got.dtype in (np.float64, np.int64)


def call_population(rng):
    if rng.random() < 0.5:
        pop = stackrun.Population(a_value(rng))
    else:
        n = rng.randrange(0, 6)
        ops = a_value(rng) if rng.random() < 0.3 else [rng.choice([0, 3, 7, 10, 11, -1]) for _ in range(n)]
        operands = a_value(rng) if rng.random() < 0.3 else [rng.choice([0, 2**63 - 1, 5]) for _ in range(n)]
        offsets = a_value(rng) if rng.random() < 0.3 else sorted(rng.randrange(0, n + 2) for _ in range(3))
        pop = (stackrun.Population.from_arrays(ops, operands, offsets) if rng.random() < 0.7 else
               stackrun.Population([stackrun.Program.from_arrays(ops, operands)]))
    for p in pop:
        use(p)
    check_results(stackrun.evaluate(pop, [1, 2]), (len(pop), 2))
    assert len(pickle.loads(pickle.dumps(pop))) == len(pop)


def call_unpickle(rng):
    use(Unpickler(io.BytesIO(a_pickle(rng))).load())


CALLS = {"compile": call_compile, "Program": call_program, "run": call_run, "evaluate": call_evaluate,
         "score": call_score, "Population": call_population, "pickle.loads": call_unpickle}


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("call", CALLS, ids=str)
def test_hostile_calls_raise_or_answer(call, seed):
    rng = random.Random("%s %d" % (call, seed))
    outcomes = {"answered": 0, "raised": 0}
    for _ in range(CALLS_PER_SEED):
        try:
            CALLS[call](rng)
            outcomes["answered"] += 1
        except AssertionError:
            raise
        except Exception:
            outcomes["raised"] += 1
    assert outcomes["answered"] and outcomes["raised"], outcomes
    assert stackrun.compile("DUP MUL").run([3]).values.tolist() == [9], "the module works on"


def test_a_list_changed_by_another_thread_during_a_call():
    # The call reads the list's Programs without the GIL: another thread
    # that empties it and drops the Programs must not free them under it.

    texts = ["NUM %d ADD DUP MUL" % k for k in range(2000)]
    want = stackrun.evaluate(stackrun.Population(texts), np.arange(-5, 5)).values
    programs = [stackrun.compile(t) for t in texts]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            del programs[:]
            gc.collect()
            programs.extend(stackrun.compile(t) for t in texts[:50])

    for _ in range(5):
        held = [stackrun.compile(t) for t in texts]
        programs[:] = held
        del held
        worker = threading.Thread(target=churn)
        worker.start()
        try:
            got = [stackrun.evaluate(programs, np.arange(-5, 5), threads=1) for _ in range(3)]
        finally:
            stop.set()
            worker.join()
            stop.clear()
        for r in got:  # whatever the list held when the call began: a first part of texts
            assert (r.values == want[:len(r.values)]).all()
