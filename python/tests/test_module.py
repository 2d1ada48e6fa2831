"""The stackrun Python module: outcomes, inputs, refusals, threads, pickling.

Outcomes are checked against the stackrun filter (the binary named by
$STACKRUN), which the rest of the suite checks against the model of the
rules.
"""

import array
import ast
import copy
import doctest
import importlib
import os
import pickle
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import stackrun
from stackrun import Kind

BINARY = os.environ.get("STACKRUN", "build/stackrun")
LIMIT = 10**9

WORDS = ["NUM", "NUM", "NUM", "DUP", "DUP", "POP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD",
         "FOO", "num", "QUIT"]
OPERANDS = [0, 1, -1, 2, 3, -7, 10, 1000, 65536, 31623, LIMIT, -LIMIT, LIMIT + 1, -(LIMIT + 1), 10**30]


def random_program(rng):
    words = []
    for _ in range(rng.randrange(0, 13)):
        w = rng.choice(WORDS)
        words.append(w)
        if w == "NUM":
            words.append(str(rng.choice(OPERANDS)))
    if words[:1] == ["QUIT"]:
        words.insert(0, "DUP")  # in the stream, QUIT where a program begins ends the input
    return " ".join(words)


def random_inputs(rng, n):
    pool = [0, 1, -1, 2, -3, 7, 1000, 31622, 31623, -65536, LIMIT, -LIMIT, LIMIT + 1, -(LIMIT + 1),
            2**31, 2**63, -(2**64), 10**40]
    return [rng.choice(pool) if rng.random() < 0.4 else rng.randint(-LIMIT, LIMIT) for _ in range(n)]


def filter_answers(programs, inputs):
    """The filter's lines for every program on every input: int, or None for ERROR."""
    text = "".join("%s END %d %s\n" % (p, len(inputs), " ".join(map(str, inputs))) for p in programs)
    out = subprocess.run([BINARY], input=text + "QUIT\n", capture_output=True, text=True, check=True).stdout
    lines = iter(out.split("\n"))
    answers = []
    for _ in programs:
        row = [None if line == "ERROR" else int(line) for line in (next(lines) for _ in inputs)]
        assert next(lines) == "", "a batch closes with an empty line"
        answers.append(row)
    return answers


def as_answers(results):
    """Results as the filter writes them: the value, or None where the kind is not RESULT."""
    values, kinds = results
    return [[int(v) if k == Kind.RESULT else None for v, k in zip(vs, ks)] for vs, ks in zip(values, kinds)]


@pytest.mark.parametrize("seed", range(4))
def test_evaluate_answers_as_the_filter_does(seed):
    rng = random.Random(seed)
    programs = [random_program(rng) for _ in range(300)]
    inputs = random_inputs(rng, 40)
    results = stackrun.evaluate(programs, inputs)
    assert results.values.shape == results.kinds.shape == (300, 40)
    assert results.values.dtype == np.int32 and results.kinds.dtype == np.uint8
    assert as_answers(results) == filter_answers(programs, inputs)
    assert np.all(results.values[results.kinds != Kind.RESULT] == 0)
    assert set(np.unique(results.kinds)) <= set(Kind)


@pytest.mark.parametrize("seed", range(3))
def test_kinds_agree_with_the_numpy_evaluator_of_the_benchmark(seed):
    # The filter answers every kind but RESULT with ERROR; the benchmark's
    # numpy evaluator, a plain model of the rules, tells the kinds apart.
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
    try:
        from python_bench import numpy_evaluate
    finally:
        sys.path.pop(0)
    rng = random.Random(seed)
    programs = [random_program(rng) for _ in range(300)]
    inputs = [max(min(v, 2**63 - 1), -(2**63)) for v in random_inputs(rng, 40)]
    got, want = stackrun.evaluate(programs, inputs), numpy_evaluate(programs, inputs)
    np.testing.assert_array_equal(got.kinds, want.kinds)
    np.testing.assert_array_equal(got.values, want.values)
    assert set(np.unique(got.kinds)) == set(Kind), "every kind is met"


def test_run_is_one_row_of_evaluate():
    rng = random.Random(7)
    programs = [random_program(rng) for _ in range(50)]
    inputs = random_inputs(rng, 30)
    together = stackrun.evaluate(programs, inputs)
    for i, text in enumerate(programs):
        alone = stackrun.compile(text).run(inputs)
        np.testing.assert_array_equal(alone.values, together.values[i], err_msg=text)
        np.testing.assert_array_equal(alone.kinds, together.kinds[i], err_msg=text)


# Each kind, with the value it leaves: (program, input, kind, value).
KIND_CASES = [
    ("", 5, Kind.RESULT, 5),
    ("NUM 3 MUL NUM 1 ADD", 14, Kind.RESULT, 43),
    ("NUM 3 MOD", -7, Kind.RESULT, -1),
    ("NUM -1 DIV", -LIMIT, Kind.RESULT, LIMIT),
    ("NUM 1000000001", 4, Kind.RESULT, 4),
    ("POP POP", 5, Kind.UNDERFLOW, 0),
    ("SWP", 5, Kind.UNDERFLOW, 0),
    ("NUM 0 DIV", 5, Kind.VALUE_ERROR, 0),
    ("NUM 65536 MUL", 65536, Kind.VALUE_ERROR, 0),
    ("NUM 1 ADD", LIMIT, Kind.VALUE_ERROR, 0),
    ("POP", 5, Kind.DEPTH_ERROR, 0),
    ("NUM 7", 3, Kind.DEPTH_ERROR, 0),
    ("", LIMIT + 1, Kind.INPUT_ERROR, 0),
    ("", -(2**200), Kind.INPUT_ERROR, 0),
    ("NUM 0 DIV", 2**64, Kind.INPUT_ERROR, 0),
]


@pytest.mark.parametrize("text,value,kind,result", KIND_CASES, ids=lambda c: repr(c))
def test_each_kind_and_its_value(text, value, kind, result):
    r = stackrun.compile(text).run([value])
    assert (Kind(r.kinds[0]), int(r.values[0])) == (kind, result)


def test_kind_is_an_int_enum_with_fixed_values():
    assert [(k.name, int(k)) for k in Kind] == [
        ("RESULT", 0), ("UNDERFLOW", 1), ("VALUE_ERROR", 2), ("DEPTH_ERROR", 3), ("INPUT_ERROR", 4)]


# Inputs of every integer layout give the outcomes of the same values as Python ints.
INPUT_VALUES = [0, 5, -5, 127, -128, 255, 32767, 65535, LIMIT, -LIMIT]
def of_dtype(t):
    """The values that dtype t holds, as an array of t."""
    return lambda v: np.array([x for x in v if np.iinfo(t).min <= x <= np.iinfo(t).max], dtype=t)


INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
INPUT_LAYOUTS = {
    **{np.dtype(t).name: of_dtype(t) for t in INTEGER_DTYPES},
    "big-endian int64": lambda v: np.array(v, dtype=">i8"),
    "big-endian int32": lambda v: np.array(v, dtype=">i4"),
    "every other int64": lambda v: np.repeat(np.array(v, dtype=np.int64), 2)[::2],
    "every other int32": lambda v: np.repeat(np.array(v, dtype=np.int32), 2)[::2],
    "read-only": lambda v: np.frombuffer(np.array(v, dtype=np.int64).tobytes(), dtype=np.int64),
    "tuple": tuple,
    "numpy scalars in a list": lambda v: [np.int64(x) for x in v],
    "array.array": lambda v: array.array("q", v),
    "memoryview": lambda v: memoryview(array.array("l", v)),
    "range": lambda v: range(-3, 4),
}


@pytest.mark.parametrize("layout", INPUT_LAYOUTS, ids=str)
def test_every_integer_layout(layout):
    inputs = INPUT_LAYOUTS[layout](INPUT_VALUES)
    p = stackrun.compile("DUP MUL NUM 7 SUB")
    got = p.run(inputs)
    want = p.run([int(x) for x in inputs])
    assert len(got.values) == len(inputs) > 0
    np.testing.assert_array_equal(got.values, want.values)
    np.testing.assert_array_equal(got.kinds, want.kinds)
    batch = stackrun.evaluate([p, "INV"], inputs)
    np.testing.assert_array_equal(batch.values[0], want.values)


OUTSIDE = [LIMIT + 1, 2**31, 2**32 + 5, 2**63 - 1, 2**64 - 5, 2**64, 10**100, -(10**100)]


@pytest.mark.parametrize("value", OUTSIDE, ids=str)
def test_values_outside_the_range_are_input_errors_however_large(value):
    p = stackrun.compile("NUM 0 ADD")
    assert p.run([value, 1]).kinds.tolist() == [Kind.INPUT_ERROR, Kind.RESULT]
    if 0 <= value < 2**64:
        assert p.run(np.array([value, 1], dtype=np.uint64)).kinds.tolist() == [Kind.INPUT_ERROR, Kind.RESULT]


def test_empty_populations_and_batches():
    assert stackrun.compile("DUP").run([]).values.shape == (0,)
    assert stackrun.evaluate([], [1, 2]).values.shape == (0, 2)
    assert stackrun.evaluate(["DUP"], np.array([], dtype=np.int64)).kinds.shape == (1, 0)


def test_results_is_a_named_tuple_of_arrays():
    r = stackrun.compile("NUM 2 DIV").run(np.arange(4))
    values, kinds = r
    assert r.values is values and r.kinds is kinds
    assert r._fields == ("values", "kinds")
    assert values.tolist() == [0, 0, 1, 1] and kinds.tolist() == [0, 0, 0, 0]


# --- Refusals: nothing is silently truncated. --------------------------------------------------------

BAD_INPUTS = {
    "float in a list": ([1, 2.0], TypeError),
    "bool in a list": ([1, True], TypeError),
    "numpy bool in a list": ([np.bool_(True)], TypeError),
    "str in a list": (["1"], TypeError),
    "None in a list": ([None], TypeError),
    "nested list": ([[1, 2]], TypeError),
    "float array": (np.array([1.0, 2.0]), TypeError),
    "float32 array": (np.zeros(3, dtype=np.float32), TypeError),
    "bool array": (np.array([True, False]), TypeError),
    "object array": (np.array([1, 2], dtype=object), TypeError),
    "str array": (np.array(["1"]), TypeError),
    "complex array": (np.array([1j]), TypeError),
    "timedelta array": (np.array([1], dtype="m8[s]"), TypeError),
    "a str": ("123", TypeError),
    "bytes": (b"\x01\x02", TypeError),
    "bytearray": (bytearray(b"\x01\x02"), TypeError),
    "memoryview of bytes": (memoryview(b"\x01\x02"), TypeError),
    "array.array of signed bytes": (array.array("b", [1, 2]), TypeError),
    "an int": (5, TypeError),
    "None": (None, TypeError),
    "a generator": ((x for x in [1, 2]), TypeError),
    "array.array of doubles": (array.array("d", [1.0]), TypeError),
    "two-dimensional array": (np.zeros((2, 2), dtype=np.int64), ValueError),
    "zero-dimensional array": (np.array(3), ValueError),
}


@pytest.mark.parametrize("case", BAD_INPUTS, ids=str)
def test_refused_inputs(case):
    inputs, error = BAD_INPUTS[case]
    with pytest.raises(error):
        stackrun.compile("DUP").run(inputs)
    with pytest.raises(error):
        stackrun.evaluate(["DUP"], inputs)


BAD_PROGRAMS = {
    "one str, not a sequence of them": ("DUP MUL", TypeError),
    "one Program": (stackrun.compile("DUP"), TypeError),
    "an int in the sequence": (["DUP", 3], TypeError),
    "bytes in the sequence": ([b"DUP"], TypeError),
    "not a sequence": (42, TypeError),
    "text that is not a program": (["DUP", "NUM"], stackrun.ProgramError),
}


@pytest.mark.parametrize("case", BAD_PROGRAMS, ids=str)
def test_refused_programs(case):
    programs, error = BAD_PROGRAMS[case]
    with pytest.raises(error):
        stackrun.evaluate(programs, [1])


@pytest.mark.parametrize("text", [b"DUP", 5, None, ["DUP"]], ids=repr)
def test_program_text_is_a_str(text):
    with pytest.raises(TypeError):
        stackrun.compile(text)
    with pytest.raises(TypeError):
        stackrun.Program(text)


# (threads, error, what the message says)
REFUSED_THREADS = [
    (-1, ValueError, "not -1$"),
    (4097, ValueError, "not 4097$"),
    (10**30, ValueError, "not 1000000000000000000000000000000$"),
    (-10**100, ValueError, "not -1" + "0" * 100 + "$"),
    (np.uint64(2**64 - 1), ValueError, "not 18446744073709551615$"),
    (1.5, TypeError, "not float"),
    ("2", TypeError, "not str"),
    (True, TypeError, "not bool"),
]


@pytest.mark.parametrize("threads,error,says", REFUSED_THREADS, ids=repr)
def test_refused_thread_counts_are_named_as_given(threads, error, says):
    with pytest.raises(error, match=says):
        stackrun.evaluate(["DUP"], [1], threads=threads)


@pytest.mark.parametrize("threads", [None, 0, 1, np.int64(3), 4096], ids=repr)
def test_thread_counts_none_zero_and_one_to_4096(threads):
    assert stackrun.evaluate(["DUP MUL"], [3], threads=threads).values.tolist() == [[9]]


# (text, what the message says, the text at the offset)
SYNTAX_ERRORS = [
    ("END", "END", "END"),
    ("DUP END MUL", "END", "END MUL"),
    ("NUM", "NUM", ""),
    ("NUM x", "NUM", "x"),
    ("NUM 1 NUM -", "NUM", "-"),
    ("\u00e9t\u00e9 NUM", "NUM", ""),
    ("\u00e9t\u00e9 END", "END", "END"),
]


@pytest.mark.parametrize("text,says,at", SYNTAX_ERRORS, ids=repr)
def test_program_error_says_what_and_where(text, says, at):
    with pytest.raises(stackrun.ProgramError, match=says) as e:
        stackrun.compile(text)
    assert isinstance(e.value, ValueError)
    assert text[e.value.offset:] == at and e.value.index is None
    with pytest.raises(stackrun.ProgramError, match="program 1: .*" + says) as e:
        stackrun.evaluate(["DUP", text], [1])
    assert text[e.value.offset:] == at and e.value.index == 1


def test_program_error_pickles():
    for index in [None, 7]:
        e = pickle.loads(pickle.dumps(stackrun.ProgramError("NUM is not followed by a number", 3, index)))
        assert (str(e), e.offset, e.index) == ("NUM is not followed by a number", 3, index)


# --- Threads and the GIL. ----------------------------------------------------------------------------

def test_the_same_results_for_every_thread_count():
    rng = random.Random(11)
    programs = [random_program(rng) for _ in range(2000)]
    inputs = random_inputs(rng, 100)
    one = stackrun.evaluate(programs, inputs, threads=1)
    for threads in [2, 3, 8, 64, None]:
        other = stackrun.evaluate(programs, inputs, threads=threads)
        np.testing.assert_array_equal(other.values, one.values, err_msg="threads=%s" % threads)
        np.testing.assert_array_equal(other.kinds, one.kinds, err_msg="threads=%s" % threads)


def test_the_gil_is_released_while_programs_run():
    # With a switch interval far longer than the test, a thread that waits
    # for the GIL gets it only when the holder lets go of it: the ticker
    # moves during a call only if the call lets go. A few tries allow for
    # a busy machine that is slow to schedule the ticker.
    programs = ["DUP MUL NUM 7 ADD DUP NUM 3 MOD SWP NUM 2 DIV SUB"] * 200
    inputs = np.arange(-25_000, 25_000)
    ticks = 0
    done = threading.Event()

    def ticker():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0)  # lets go of the GIL

    def others_ran_during(call):
        for _ in range(10):
            before = ticks
            call()
            if ticks != before:
                return True
        return False

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    t = threading.Thread(target=ticker)
    try:
        t.start()
        while ticks == 0:
            time.sleep(0)
        during_evaluate = others_ran_during(lambda: stackrun.evaluate(programs, inputs, threads=1))
        during_run = others_ran_during(lambda: stackrun.compile(programs[0]).run(np.tile(inputs, 200)))
    finally:
        done.set()
        t.join()
        sys.setswitchinterval(interval)
    assert during_evaluate, "no other thread ran during evaluate"
    assert during_run, "no other thread ran during Program.run"


def test_programs_run_from_many_python_threads_at_once():
    p = stackrun.compile("DUP MUL NUM 1 SUB")
    inputs = np.arange(-5000, 5000)
    want = p.run(inputs)
    outs = [None] * 8

    def work(i):
        outs[i] = stackrun.evaluate([p] * 50, inputs, threads=2)

    ts = [threading.Thread(target=work, args=(i,)) for i in range(len(outs))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for out in outs:
        assert (out.values == want.values).all() and (out.kinds == want.kinds).all()


# --- Programs as objects. ----------------------------------------------------------------------------

def test_program_pickles_and_copies_as_its_text():
    p = stackrun.compile("NUM 3 MUL NUM 1 ADD")
    for q in [pickle.loads(pickle.dumps(p, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)] + [
            copy.copy(p), copy.deepcopy(p)]:
        assert type(q) is stackrun.Program and q == p and hash(q) == hash(p)
        assert q.text == p.text and q.listing() == p.listing()
        assert q.run([14]).values.tolist() == [43]


def test_program_is_immutable():
    p = stackrun.compile("DUP")
    with pytest.raises(AttributeError):
        p.text = "POP"
    with pytest.raises(AttributeError):
        p.anything = 1
    assert p.text == "DUP"


def test_program_repr_and_listing():
    p = stackrun.compile("NUM 3 MUL NUM 1 ADD")
    assert repr(p) == "stackrun.Program('NUM 3 MUL NUM 1 ADD')"
    assert eval(repr(p), {"stackrun": stackrun}) == p
    assert stackrun.Program("NUM 3 MUL NUM 1 ADD") == p != stackrun.Program()
    assert "*" in p.listing() and "+" in p.listing()
    assert stackrun.compile("DUP POP SWP").listing() != stackrun.compile("DUP POP").listing()
    long = stackrun.compile("DUP POP " * 100)
    assert repr(long).startswith("<stackrun.Program 'DUP POP") and "800 characters" in repr(long)


def test_the_package_docstring_example_holds():
    assert doctest.testmod(stackrun, raise_on_error=True).attempted > 0


def test_every_name_has_a_docstring():
    names = [stackrun, stackrun.Kind, stackrun.Op, stackrun.Results, stackrun.ProgramError, stackrun.Program,
             stackrun.Population, stackrun.compile, stackrun.evaluate, stackrun.score, stackrun.Program.run,
             stackrun.Program.listing, stackrun.Program.text, stackrun.Program.ops, stackrun.Program.operands,
             stackrun.Program.from_arrays, stackrun.Population.from_arrays, stackrun.Population.arrays,
             stackrun.Coprocess, stackrun.CoprocessError, stackrun.Program.trace, stackrun.Trace, stackrun.Step,
             stackrun.Outcome]
    assert [n for n in names if not (n.__doc__ or "").strip()] == []
    assert stackrun.__version__.count(".") == 2
    assert sorted(stackrun.__all__) == sorted(
        ["Kind", "Op", "Results", "ProgramError", "Program", "Population", "compile", "evaluate", "score",
         "__version__", "Coprocess", "CoprocessError", "Trace", "Step", "Outcome"])


def test_the_stub_declares_the_compiled_api():
    compiled = importlib.import_module("stackrun._stackrun")
    with open(os.path.join(os.path.dirname(compiled.__file__), "_stackrun.pyi")) as f:
        stub = ast.parse(f.read())
    declared = {n.name if hasattr(n, "name") else getattr(getattr(n, "target", None), "id", None)
                for n in stub.body}
    program = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "Program")
    methods = {n.name for n in program.body if isinstance(n, ast.FunctionDef)}
    assert {name for name in vars(compiled) if not name.startswith("__")} - declared == set()
    assert {name for name in vars(stackrun.Program) if not name.startswith("__")} - methods == set()


def test_the_stub_agrees_with_the_module(tmp_path):
    # mypy's stubtest compares every name, signature and default of the
    # stub with the module as it runs. The allowlist holds what a stub
    # cannot say: the classes' metaclass (pybind11's, not importable).
    if "mypy" not in sys.modules and importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy not installed (Debian: mypy)")
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("mypy is not run under the sanitizers: the stub has no binding code")
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("stackrun._stackrun.Program\nstackrun._stackrun.Population\n")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "stackrun._stackrun", "--allowlist", str(allowlist)],
                          capture_output=True, text=True, cwd=tmp_path, env=os.environ)
    assert done.returncode == 0, done.stdout + done.stderr


# Every callable shows its real signature, in help() as in inspect.
SIGNATURES = {
    "compile": "(text, *, strict=False)",
    "evaluate": "(programs, inputs, threads=None, *, out=None, strict=False, progress=None)",
    "score": "(programs, inputs, targets, loss='absolute', penalty=inf, limit=None, threads=None, *, strict=False, "
             "progress=None)",
    "Population": "(programs=(), *, strict=False)",
    "Population.from_arrays": "(ops, operands, offsets, *, threads=None)",
    "Population.arrays": "(self, /)",
    "Program.from_arrays": "(ops, operands)",
    "Program": "(text='', *, strict=False)",
    "Program.run": "(self, /, inputs)",
    "Program.listing": "(self, /)",
}


@pytest.mark.parametrize("name", SIGNATURES, ids=str)
def test_signatures(name):
    import inspect
    obj = stackrun
    for part in name.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == SIGNATURES[name]
    assert not (obj.__doc__ or "").startswith(name.split(".")[-1] + "("), "the signature line is not in __doc__"


def test_a_program_is_never_equal_to_its_text():
    p = stackrun.compile("DUP")
    assert (p == "DUP") is False and (p != "DUP") is True and ("DUP" == p) is False
    assert p not in ["DUP"] and p in ["DUP", stackrun.compile("DUP")]
    assert {p: 1, "DUP": 2} == {"DUP": 2, stackrun.compile("DUP"): 1}


# --- Callers that do what they should not: every one is an exception, never a crash. ---------------

def clearing_list(n, base):
    """A list of n items of which the first, when read, empties the list and
    fills the memory it freed with other objects; `base` is the first item's type."""
    items, junk = [], []

    class Clearing(base):
        def __index__(self):
            clear()
            return 3

        @property
        def __class__(self):
            clear()
            return base

    def clear():
        items.clear()
        junk.extend([[None] * n for _ in range(64)])  # takes the freed item array back

    items.extend([Clearing(3 if base is np.int64 else "DUP MUL")] + [i for i in range(n - 1)])
    return items


def test_a_list_changed_while_it_is_read_is_read_as_it_was():
    squares = [9] + [i * i for i in range(999)]
    p = stackrun.compile("DUP MUL")
    assert p.run(clearing_list(1000, np.int64)).values.tolist() == squares
    assert stackrun.evaluate([p], clearing_list(1000, np.int64)).values.tolist() == [squares]
    programs = clearing_list(1000, str)
    programs[1:] = ["NUM %d MUL" % i for i in range(999)]
    got = stackrun.evaluate(programs, [2])
    assert got.values[:, 0].tolist() == [4] + [2 * i for i in range(999)]


# Pickles made by hand: each gives a valid program or fails at once.
CRAFTED_PICKLES = {
    "NEWOBJ with no arguments": (b"\x80\x02cstackrun\nProgram\n)\x81.", ""),
    "NEWOBJ with the text": (b"\x80\x02cstackrun\nProgram\nX\x07\x00\x00\x00DUP MUL\x85\x81.", "DUP MUL"),
    "NEWOBJ with a bad text": (b"\x80\x02cstackrun\nProgram\nX\x03\x00\x00\x00END\x85\x81.", stackrun.ProgramError),
    "NEWOBJ with an int": (b"\x80\x02cstackrun\nProgram\nK\x05\x85\x81.", TypeError),
    "REDUCE with no arguments": (b"\x80\x02cstackrun\nProgram\n)R.", ""),
    "object.__new__ by copyreg": (b"\x80\x02ccopyreg\n_reconstructor\ncstackrun\nProgram\ncbuiltins\nobject\nN\x87R.",
                                   TypeError),
    "BUILD with a state": (b"\x80\x02cstackrun\nProgram\n)\x81}X\x01\x00\x00\x00aK\x01sb.", AttributeError),
}


@pytest.mark.parametrize("case", CRAFTED_PICKLES, ids=str)
def test_crafted_pickles_give_a_valid_program_or_fail_at_once(case):
    data, want = CRAFTED_PICKLES[case]
    if isinstance(want, type):
        with pytest.raises(want):
            pickle.loads(data)
        return
    p = pickle.loads(data)
    assert p == stackrun.compile(want) and p.text == want and repr(p) == "stackrun.Program(%r)" % want
    assert p.run([3]).kinds.tolist() == stackrun.compile(want).run([3]).kinds.tolist()
    assert p.listing() == stackrun.compile(want).listing() and hash(p) == hash(stackrun.compile(want))
    stackrun.evaluate([p], [1, 2])


def test_no_program_without_its_value():
    Program = stackrun.Program
    assert Program.__new__(Program, "DUP MUL").run([3]).values.tolist() == [9]
    for make in [lambda: object.__new__(Program), lambda: Program.__mro__[1].__new__(Program),
                 lambda: Program.__new__(int)]:
        with pytest.raises(TypeError):
            make()
    with pytest.raises(TypeError):
        type("Sub", (Program,), {})
    p = Program("DUP")
    p.__init__("POP")  # does nothing: a program does not change
    assert p.text == "DUP"


def test_a_conversion_numpy_cannot_make_is_a_memory_error():
    huge = np.broadcast_to(np.int16(3), (10**13,))
    p = stackrun.compile("DUP MUL")
    with pytest.raises(MemoryError):
        p.run(huge)
    with pytest.raises(MemoryError):
        stackrun.evaluate([p], huge)
    assert p.run(huge[:3]).values.tolist() == [9, 9, 9]


def test_byte_buffers_are_refused_and_numpy_bytes_read():
    p = stackrun.compile("NUM 1 ADD")
    for data in [b"\x01\x02", bytearray(b"\x01\x02"), memoryview(b"\x01\x02")]:
        with pytest.raises(TypeError, match="numpy.frombuffer"):
            p.run(data)
        assert p.run(np.frombuffer(data, dtype=np.uint8)).values.tolist() == [2, 3]
