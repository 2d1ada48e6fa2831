# Type stub of the stackrun package: the signatures of its Python API.
import enum
from typing import NamedTuple, Optional, Sequence, Union

import numpy
import numpy.typing

__version__: str

class Kind(enum.IntEnum):
    RESULT = 0
    UNDERFLOW = 1
    VALUE_ERROR = 2
    DEPTH_ERROR = 3
    INPUT_ERROR = 4

class Results(NamedTuple):
    values: numpy.ndarray
    kinds: numpy.ndarray

class ProgramError(ValueError):
    offset: int
    def __init__(self, message: str, offset: int) -> None: ...

Inputs = Union[numpy.typing.NDArray[numpy.integer], Sequence[int]]

class Program:
    def __init__(self, text: str = "") -> None: ...
    @property
    def text(self) -> str: ...
    def listing(self) -> str: ...
    def run(self, inputs: Inputs) -> Results: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def compile(text: str) -> Program: ...
def evaluate(
    programs: Sequence[Union[str, Program]], inputs: Inputs, threads: Optional[int] = None
) -> Results: ...
