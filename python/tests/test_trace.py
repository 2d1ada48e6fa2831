"""Program.trace: the words carried out, the stack after each, the failing
word, and an outcome that is always the one run gives."""

import random

import pytest

import stackrun
from stackrun import Kind, Outcome, Step, Trace

LIMIT = 10**9


@pytest.mark.parametrize("text, x, steps, outcome", [
    ("DUP MUL NUM 1 ADD", 3,
     [(0, "DUP", [3, 3]), (1, "MUL", [9]), (2, "NUM 1", [9, 1]), (3, "ADD", [10])], (10, Kind.RESULT)),
    ("", -4, [], (-4, Kind.RESULT)),
    ("FOO NUM +2", 1, [(0, "FOO", [1]), (1, "NUM 2", [1, 2])], (0, Kind.DEPTH_ERROR)),
    ("POP ADD NUM 1", 1, [(0, "POP", []), (1, "ADD", [])], (0, Kind.UNDERFLOW)),
    ("NUM 0 DIV", 8, [(0, "NUM 0", [8, 0]), (1, "DIV", [8, 0])], (0, Kind.VALUE_ERROR)),
    ("DUP", LIMIT + 1, [], (0, Kind.INPUT_ERROR)),
    ("DUP", 10**40, [], (0, Kind.INPUT_ERROR)),
])
def test_trace_shows_every_word(text, x, steps, outcome):
    t = stackrun.Program(text).trace(x)
    assert isinstance(t, Trace) and isinstance(t.outcome, Outcome)
    assert [tuple(s) for s in t.steps] == steps
    assert all(isinstance(s, Step) for s in t.steps)
    assert (t.outcome.value, t.outcome.kind) == outcome
    assert type(t.outcome.kind) is Kind


def test_outcome_is_runs_on_random_programs():
    rng = random.Random(18)
    words = ["NUM", "NUM", "DUP", "POP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD", "FOO"]
    seen = set()
    for _ in range(500):
        text = " ".join(w + (" " + str(rng.choice([0, 1, -2, 31623, LIMIT, LIMIT + 1])) if w == "NUM" else "")
                        for w in rng.choices(words, k=rng.randrange(0, 10)))
        x = rng.choice([0, 1, -1, 7, 31623, LIMIT, -LIMIT, LIMIT + 1])
        p = stackrun.Program(text)
        t = p.trace(x)
        r = p.run([x])
        assert (t.outcome.value, t.outcome.kind) == (r.values[0], r.kinds[0]), text
        seen.add(t.outcome.kind)
    assert seen == set(Kind)


@pytest.mark.parametrize("x", [1.0, True, "1", None])
def test_an_input_that_is_no_integer_is_refused(x):
    with pytest.raises(TypeError):
        stackrun.Program("DUP").trace(x)
