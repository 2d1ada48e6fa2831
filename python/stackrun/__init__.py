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
by default; its results do not depend on the number of threads.
"""

import enum
from typing import NamedTuple, Optional

import numpy

from . import _stackrun
from ._stackrun import Program, __version__, compile, evaluate

__all__ = ["Kind", "Results", "ProgramError", "Program", "compile", "evaluate", "__version__"]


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


class Results(NamedTuple):
    """The outcomes of a batch: two numpy arrays of the same shape.

    `values` (int32) holds each result, and 0 wherever the run did not end
    in a result; `kinds` (uint8) holds each run's `Kind`. For `evaluate`
    the shape is (programs, inputs): row i is program i on every input.
    """

    values: numpy.ndarray
    kinds: numpy.ndarray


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


_stackrun._bind(Results, ProgramError)

# Last: the coprocess client reads its kinds into Kind.
from .coprocess import Coprocess, CoprocessError  # noqa: E402

__all__ += ["Coprocess", "CoprocessError"]
del _stackrun, enum, NamedTuple, Optional
