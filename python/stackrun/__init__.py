"""Run stack-machine programs on numpy arrays of values, on every core.

A program is compiled once and run on a batch of input values; each run
ends in one of the outcome kinds of `Kind`. Runs never raise: a zero
divisor, an overflow or a stack that runs short is an outcome, reported
per value in the `kinds` array of the `Results`.

    >>> import stackrun
    >>> p = stackrun.compile("NUM 3 MUL NUM 1 ADD")
    >>> p.run([14, 1_000_000_000]).values.tolist()
    [43, 0]
    >>> R = stackrun.evaluate(["DUP MUL", "NUM 0 DIV"], [3, -4])
    >>> R.values.tolist(), R.kinds.tolist()
    ([[9, 16], [0, 0]], [[0, 0], [2, 2]])

`evaluate` runs a whole population with the GIL released, on every CPU
by default; its results do not depend on the number of threads. A search
keeps its population as a `Population` (arrays of `Op` values, no Python
object per program) and `score`s it against targets in the same pass,
without the table of every run:

    >>> pop = stackrun.Population(["DUP MUL", "DUP ADD", ["NUM", 2, "MUL"]])
    >>> stackrun.score(pop, [1, 2, 3], [2, 4, 6]).tolist()
    [4.0, 0.0, 0.0]
    >>> stackrun.score(pop, [1, 2, 3], [2, 4, 6], loss="hits").tolist()
    [1, 3, 3]
"""

import enum
from typing import NamedTuple, Optional

import numpy

from . import _stackrun
from ._stackrun import Population, Program, __version__, compile, evaluate, score

__all__ = ["Kind", "Op", "Results", "ProgramError", "Program", "Population", "compile", "evaluate", "score",
           "Trace", "Step", "Outcome",
           "__version__"]


class Kind(enum.IntEnum):
    """How a run ended: the values of a `Results.kinds` array."""

    RESULT = 0
    """One value was left at the end: it is the result."""
    UNDERFLOW = 1
    """An instruction found fewer values on the stack than it takes."""
    VALUE_ERROR = 2
    """A zero divisor, or an arithmetic result outside -1e9..1e9."""
    DEPTH_ERROR = 3
    """The end was reached with no value, or with two or more."""
    INPUT_ERROR = 4
    """The input value lies outside -1e9..1e9; the program was not run."""


class Op(enum.IntEnum):
    """The instructions as numbers: the values of `Program.ops` and of the
    ops array of `Population.from_arrays`."""

    NUM = 0
    """Pushes its operand (nothing when the operand lies outside -1e9..1e9)."""
    POP = 1
    """Drops the top value."""
    INV = 2
    """Negates the top value."""
    DUP = 3
    """Pushes a copy of the top value."""
    SWP = 4
    """Swaps the two top values."""
    ADD = 5
    """Replaces the two top values with their sum."""
    SUB = 6
    """Replaces the two top values with the lower minus the top."""
    MUL = 7
    """Replaces the two top values with their product."""
    DIV = 8
    """Replaces the two top values with the lower divided by the top, rounded toward zero."""
    MOD = 9
    """Replaces the two top values with the remainder of that division (the sign of the lower)."""
    NOP = 10
    """Any other word: does nothing."""


class Results(NamedTuple):
    """The outcomes of a batch: two numpy arrays of the same shape.

    `values` (int32) holds each result, and 0 wherever the run did not end
    in a result; `kinds` (uint8) holds each run's `Kind`. For `evaluate`
    the shape is (programs, inputs): row i is program i on every input.
    Each is C-contiguous; `evaluate(..., out=results)` writes into them
    again.
    """

    values: numpy.ndarray
    kinds: numpy.ndarray


class Step(NamedTuple):
    """One word carried out in a `Program.trace`."""

    index: int
    """The word's place in the program, from 0."""
    word: str
    """The word as written; NUM with its operand, as "NUM 5"."""
    stack: list[int]
    """The stack after the word, bottom first (for a failing word, the stack it found)."""


class Outcome(NamedTuple):
    """How one run ended: its value (0 unless kind is RESULT) and its `Kind`."""

    value: int
    kind: Kind


class Trace(NamedTuple):
    """A run word by word: the `Step` of every word carried out, and the `Outcome`."""

    steps: list[Step]
    outcome: Outcome


class ProgramError(ValueError):
    """Program text that cannot be compiled.

    `offset` is the index in the text (a str) where the fault lies: the
    word END, or where the number after NUM was due; text[offset:] starts
    there. `index` is the program's place in the population given to
    `evaluate` (its message then begins "program INDEX: "), or None for
    `compile` and `Program`.
    """

    def __init__(self, message: str, offset: int, index: Optional[int] = None) -> None:
        super().__init__(message)
        self.offset = offset
        self.index = index

    def __reduce__(self) -> tuple:
        return (type(self), (self.args[0], self.offset, self.index))


def _population(ops: numpy.ndarray, operands: numpy.ndarray, offsets: numpy.ndarray) -> Population:
    """Population.from_arrays under a name that pickle finds (a compiled one it cannot)."""
    return Population.from_arrays(ops, operands, offsets)


_stackrun._bind(Results, ProgramError, Op)

# Last: the coprocess client reads its kinds into Kind.
from .coprocess import Coprocess, CoprocessError  # noqa: E402

__all__ += ["Coprocess", "CoprocessError"]
del _stackrun, enum, NamedTuple, Optional
