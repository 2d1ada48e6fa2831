"""stackrun.Coprocess against the built filter ($STACKRUN), on one thread,
several and the default: answers, every kind of line the filter writes,
refused programs, values and options, and the end of the process."""

import os
import random
import time

import pytest

import stackrun
from stackrun import Coprocess, CoprocessError, Kind
from stackrun.coprocess import tokens

BINARY = os.environ.get("STACKRUN", "build/stackrun")


@pytest.fixture(params=[[], ["-j", "1"], ["-j", "4"]], ids=["default", "j1", "j4"])
def threads(request):
    return request.param


def test_answers_in_order_with_none_for_error(threads):
    with Coprocess(BINARY, threads) as s:
        assert s.evaluate("DUP MUL", [3, -4, 31623]) == [9, 16, None]
        assert s.evaluate("NUM 1 ADD", [1, 2, -5, 1000000000]) == [2, 3, -4, None]
        assert s.evaluate("ADD", [1, 2]) == [None, None]
        assert s.evaluate("", []) == []
        assert s.evaluate("NUM 7 SWP MOD", [-2, 3, 10**12]) == [1, 1, None]


def test_many_programs_through_one_process(threads):
    with Coprocess(BINARY, threads) as s:
        for k in range(500):
            assert s.evaluate("NUM %d MUL" % k, [k, -1]) == [k * k, -k]


def test_blocks_of_any_size_do_not_deadlock(threads):
    # Far more answers than a pipe holds: written and read at once.
    with Coprocess(BINARY, threads) as s:
        for n in (1, 24000, 100000):
            values = list(range(-n // 2, n - n // 2))
            assert s.evaluate("DUP ADD", values) == [2 * v for v in values], n
        assert s.evaluate("INV", [4]) == [-4]


# (program, values, answers): the text is sent as the filter tokenizes it.
AS_THE_FILTER_READS = [
    ("NUM 5ADD", [1], [6]),                   # a number ends where a digit does
    ("NUM 2NUM 3 MUL MUL", [4], [24]),
    ("NUM\t2\vMUL\fNUM\r1\nADD", [3], [7]),   # every white space byte of the filter
    ("NUM +4 ADD", [1], [5]),
    ("DUP\x1cMUL", [3], [3]),                 # \x1c is no white space: one word
    ("DUP\xa0MUL", [3], [3]),                 # nor is a no-break space
    ("NUM 7 QUIT", [1], [None]),              # QUIT inside a program does nothing
    ("DUPP end 5 quit", [2], [2]),
]


@pytest.mark.parametrize("program,values,answers", AS_THE_FILTER_READS, ids=[c[0] for c in AS_THE_FILTER_READS])
def test_programs_as_the_filter_reads_them(program, values, answers):
    with Coprocess(BINARY) as s:
        assert s.evaluate(program, values) == answers


def test_refused_programs_leave_the_process_alive():
    refused = ["NUM 1 END", "END", "NUM 5END", "NUM 5END 3", "NUM", "DUP NUM", "NUM END",
               "NUM ADD", "NUM -", "NUM x5", "QUIT", "  QUIT DUP", "\nQUIT"]
    with Coprocess(BINARY) as s:
        for program in refused:
            with pytest.raises(ValueError):
                s.evaluate(program, [1])
            assert s.evaluate("NUM 1 ADD", [1]) == [2], program


def test_values_must_be_integers():
    with Coprocess(BINARY) as s:
        for bad in (1.0, 2.5, True, False, "3", None, b"4"):
            with pytest.raises(TypeError):
                s.evaluate("DUP", [1, bad])
        assert s.evaluate("DUP MUL", [7, -10**30]) == [49, None]


def test_tokens():
    assert tokens("NUM -5DUP  SWP") == [b"NUM", b"-5", b"DUP", b"SWP"]
    assert tokens(b"") == []


def test_explained_kinds_are_the_modules():
    # With --explain every line has its kind: those of Program.run, on
    # random programs that end in every kind.
    rng = random.Random(7)
    words = ["NUM 0", "NUM 3", "NUM -7", "NUM 1000000000", "DUP", "POP", "INV", "SWP", "ADD", "SUB", "MUL",
             "DIV", "MOD", "FOO"]
    inputs = [0, 1, -2, 31623, 10**9, -10**9, 10**9 + 1, -(10**12)]
    with Coprocess(BINARY, ["--explain"]) as s:
        for _ in range(300):
            text = " ".join(rng.choice(words) for _ in range(rng.randrange(0, 8)))
            reply = s.run(text, inputs)
            want = stackrun.compile(text).run(inputs)
            assert reply.kinds == [Kind(k) for k in want.kinds], text
            assert reply.values == [int(v) if k == Kind.RESULT else None for v, k in zip(want.values, want.kinds)]
            assert reply.notes == [[] for _ in range(len(inputs) + 1)]


def test_plain_errors_have_no_kind():
    with Coprocess(BINARY) as s:
        assert s.run("DUP MUL", [2, 10**6]).kinds == [Kind.RESULT, None]


def test_trace_lines_go_with_the_answer_after_them():
    with Coprocess(BINARY, ["--trace", "--explain"]) as s:
        reply = s.run("DUP MUL", [3, 40000, 10**10])
        assert reply.values == [9, None, None]
        assert reply.kinds == [Kind.RESULT, Kind.VALUE_ERROR, Kind.INPUT_ERROR]
        assert reply.notes[0] == ["input [3]", "0 DUP [3 3]", "1 MUL [9]"]
        assert reply.notes[1][-1].endswith("ERROR value")
        assert reply.notes[2] == ["input outside the range ERROR input"]
        assert reply.notes[3] == []
        # A long trace of many values still ends on the block's answers.
        values = list(range(20000))
        assert s.evaluate("DUP ADD " * 20, values) == [v * 2**20 if abs(v) * 2**20 <= 10**9 else None
                                                       for v in values]


def test_listing_lines_come_before_the_first_answer():
    with Coprocess(BINARY, ["--list"]) as s:
        reply = s.run("NUM 3 MUL NUM 1 ADD", [14, 1])
        assert reply.values == [43, 4]
        assert reply.notes[0] == stackrun.compile("NUM 3 MUL NUM 1 ADD").listing().splitlines()
        assert reply.notes[1:] == [[], []]
        # A batch of no values: the steps come before the empty line.
        assert s.run("DUP", []).notes == [stackrun.compile("DUP").listing().splitlines()]


OPTIONS = [
    (["--explain", "--strict"], None),
    (["-j4"], None),
    (["--threads=2"], None),
    (["--threads", "2", "--explain"], None),
    (["--help"], "--help"),
    (["--version"], "--version"),
    (["input.txt"], "input.txt"),
    (["-"], "'-'"),
    (["--"], "'--'"),
    (["--explain", "--thread=2"], "--thread=2"),
    (["-j"], "thread count"),
]


@pytest.mark.parametrize("args,refused", OPTIONS, ids=[" ".join(a) for a, _ in OPTIONS])
def test_options_it_cannot_read_are_refused_before_starting(args, refused):
    if refused is None:
        with Coprocess(BINARY, args) as s:
            assert s.evaluate("DUP MUL", [5]) == [25]
    else:
        with pytest.raises(ValueError, match=refused):
            Coprocess(BINARY, args)


def test_the_filters_own_refusal_is_the_error():
    s = Coprocess(BINARY, ["-j", "0"])
    with pytest.raises(CoprocessError, match="stackrun ended \\(status 2\\): stackrun: .*thread"):
        s.evaluate("DUP", [1])
    with Coprocess(BINARY, ["--strict"]) as s:
        assert s.evaluate("DUP MUL", [3]) == [9]
        with pytest.raises(CoprocessError, match="not an instruction: 'DUPP'"):
            s.evaluate("DUPP", [1])
    # What --strict refuses reaches it as written, not as the client splits it.
    with Coprocess(BINARY, ["--strict"]) as s:
        with pytest.raises(CoprocessError, match="the number after NUM runs into other characters: '5ADD'"):
            s.evaluate("NUM 5ADD", [1])
    with Coprocess(BINARY) as s:
        assert s.evaluate("NUM 5ADD", [1]) == [6]


def test_close_ends_cleanly_and_refuses_later_calls():
    s = Coprocess(BINARY)
    s.evaluate("INV", [5])
    assert s.close() == 0
    assert s.close() == 0
    for program, values in (("INV", [5]), ("END", [1.5])):
        with pytest.raises(CoprocessError):
            s.evaluate(program, values)


def test_a_dead_process_is_reported_on_every_call():
    s = Coprocess(BINARY)
    s._p.kill()
    s._p.wait()
    for _ in range(2):
        with pytest.raises(CoprocessError):
            s.evaluate("INV", [5])
    s.close()


def test_round_trips(threads, capsys):
    # 100,000 one-value round trips; their median time (the figure in
    # docs/performance.md) is printed, not asserted.
    with Coprocess(BINARY, threads) as s:
        times = []
        for k in range(100000):
            start = time.perf_counter()
            answer = s.evaluate("NUM 1 ADD", [k])
            times.append(time.perf_counter() - start)
            assert answer == [k + 1]
    times.sort()
    with capsys.disabled():
        print("\nmedian round trip through the client%s: %.1f us" % (" " + " ".join(threads) if threads else "",
                                                                 times[len(times) // 2] * 1e6))
