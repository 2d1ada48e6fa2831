"""Drive one stackrun filter process from Python, block by block.

    from stackrun import Coprocess
    with Coprocess("build/stackrun") as c:
        c.evaluate("DUP MUL", [3, -4, 31623])          # [9, 16, None]

Each call writes one block (the program, the count, the values) and reads
its lines: an answer per value, the lines beginning with '#' that --trace
and --list write before the answers they explain, and the empty line that
closes the batch. The process stays open between calls, so that a search
can evaluate many programs cheaply; a block of any size goes through, as
the answers are read while the block is written.

A program is read with the filter's own rules before anything is sent,
and one that would not stay a single block (END inside it, QUIT as its
first word, NUM without a number, a number glued to END as in "NUM 5END")
is refused with ValueError: the process lives on. Values must be
integers. Once the process has ended, or after close(), every call raises
CoprocessError.
"""

import operator
import os
import re
import select
import subprocess
from typing import Iterable, List, NamedTuple, Optional, Sequence, Union

from . import Kind

__all__ = ["Coprocess", "CoprocessError", "Reply", "tokens"]

# Where a number is due it ends at the first byte that cannot continue it,
# and that byte starts the next word.
_NUMBER = re.compile(rb"[+-]?[0-9]+")
# The answers --explain writes in place of ERROR.
_EXPLAINED = {b"ERROR underflow": Kind.UNDERFLOW, b"ERROR value": Kind.VALUE_ERROR,
              b"ERROR depth": Kind.DEPTH_ERROR, b"ERROR input": Kind.INPUT_ERROR}
# The options whose output the client reads (the flags), and the one that
# takes a number.
_FLAGS = {"--explain", "--strict", "--trace", "--list"}
_THREADS = re.compile(r"-j(.*)|--threads=(.*)")


class CoprocessError(RuntimeError):
    """The stackrun process has ended, was closed, or answered out of turn."""


class Reply(NamedTuple):
    """What the filter wrote for one block.

    `values` holds an int per input value, or None where the run gave no
    result; `kinds` the Kind of each run, known for an ERROR only with
    --explain (None otherwise); `notes[i]` the '#' lines written before
    answer i (with --trace, that value's run; with --list, the program's
    steps come before the first answer), without their '# ', and
    `notes[len(values)]` those before the empty line that closes the batch.
    """

    values: List[Optional[int]]
    kinds: List[Optional[Kind]]
    notes: List[List[str]]


def tokens(program: Union[str, bytes]) -> List[bytes]:
    """The tokens of a program as the filter reads them; ValueError when the
    text would not be one whole program before END."""
    text = program.encode() if isinstance(program, str) else bytes(program)
    out = []
    operand_due = False
    # bytes.split() splits at exactly the filter's white space.
    for word in text.split():
        while word:
            if operand_due:
                m = _NUMBER.match(word)
                if m is None:
                    raise ValueError("NUM is not followed by a number: %r" % word[:32])
                out.append(m.group())
                word = word[m.end():]  # what follows the digits is the next word
                operand_due = False
                continue
            if word == b"END":
                raise ValueError("a program cannot hold the word END")
            if word == b"QUIT" and not out:
                raise ValueError("a program cannot begin with QUIT: it would end stackrun")
            out.append(word)
            operand_due = word == b"NUM"
            word = b""
    if operand_due:
        raise ValueError("the program ends with NUM, which needs a number")
    return out


def _integer(v) -> int:
    if isinstance(v, bool):
        raise TypeError("a value must be an integer, not a bool: %r" % (v,))
    try:
        return operator.index(v)
    except TypeError:
        raise TypeError("a value must be an integer, not %s: %r" % (type(v).__name__, v)) from None


def _check_options(args: Sequence[str]) -> None:
    """Refuses, before starting, the options whose output the client cannot
    read (and FILE arguments: the blocks go to standard input)."""
    args = list(args)
    i = 0
    while i < len(args):
        a = args[i]
        m = _THREADS.fullmatch(a)
        if a in _FLAGS:
            pass
        elif a in ("-j", "--threads"):
            i += 1
            if i == len(args):
                raise ValueError("option %r needs a thread count" % a)
        elif m is None:
            raise ValueError("stackrun.Coprocess cannot read the output of %r: it reads the answers of "
                             "--explain, --strict, --trace, --list and -j/--threads only" % a)
        i += 1


class Coprocess:
    """One stackrun process, answering block by block.

    binary: the stackrun command (by default the first on PATH).
    args: options for it, such as ["--explain"] or ["-j", "4"]; only those
    whose output the client reads are accepted (ValueError otherwise).
    The filter itself refuses a bad thread count: the first call then
    raises CoprocessError with its message.
    """

    def __init__(self, binary: str = "stackrun", args: Iterable[str] = ()) -> None:
        args = [str(a) for a in args]
        _check_options(args)
        # --strict judges the words as written: they are sent unsplit.
        self._strict = "--strict" in args
        self._p = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, bufsize=0)
        self._in = self._p.stdin.fileno()
        self._out = self._p.stdout.fileno()
        # Writes never block: the answers are read while the block goes out.
        os.set_blocking(self._in, False)
        self._poller = select.poll()
        self._poller.register(self._out, select.POLLIN)
        self._ended: Optional[str] = None  # why calls are refused, once they are
        self._status: Optional[int] = None

    def evaluate(self, program: Union[str, bytes], values: Iterable[int]) -> List[Optional[int]]:
        """Runs program (text without END) on each of values (ints): an int
        per value, or None for ERROR."""
        return self.run(program, values).values

    def run(self, program: Union[str, bytes], values: Iterable[int]) -> Reply:
        """Runs program on each of values: every line the filter wrote for
        the block, as a Reply."""
        if self._ended is not None:
            raise CoprocessError(self._ended)
        words = tokens(program)
        if self._strict:
            words = (program.encode() if isinstance(program, str) else bytes(program)).split()
        values = [_integer(v) for v in values]
        block = b" ".join(words) + (" END %d %s\n" % (len(values), " ".join(map(str, values)))).encode()
        lines = self._exchange(block, len(values) + 1).split(b"\n")
        # The last line feed leaves an empty piece after it.
        if lines.pop() != b"":
            raise self._fail("an answer cut short")
        return self._reply(lines, len(values))

    def _reply(self, lines: List[bytes], count: int) -> Reply:
        values: List[Optional[int]] = []
        kinds: List[Optional[Kind]] = []
        notes: List[List[str]] = [[]]
        for line in lines:
            if line.startswith(b"#"):
                notes[-1].append(line[2:].decode(errors="replace") if line.startswith(b"# ") else
                                 line[1:].decode(errors="replace"))
                continue
            if len(values) == count:
                if line != b"":
                    raise self._fail("expected the empty line that closes the batch, got %r" % line[:64])
                continue
            if line == b"ERROR":
                values.append(None)
                kinds.append(None)
            elif line in _EXPLAINED:
                values.append(None)
                kinds.append(_EXPLAINED[line])
            else:
                try:
                    values.append(int(line))
                except ValueError:
                    raise self._fail("unexpected answer %r" % line[:64]) from None
                kinds.append(Kind.RESULT)
            notes.append([])
        if len(values) != count:
            raise self._fail("expected %d answers, got %d" % (count, len(values)))
        return Reply(values, kinds, notes)

    def _exchange(self, block: bytes, lines: int) -> bytes:
        """Writes block while reading until `lines` lines that are not '#'
        notes have come; returns what was read."""
        got = bytearray()
        seen = 0
        line_start = 0  # where the line being read begins in got
        pending = memoryview(block)
        while seen < lines:
            if pending:
                try:
                    pending = pending[os.write(self._in, pending):]
                except BlockingIOError:
                    pass
                except BrokenPipeError:
                    raise self._fail(None) from None
            # Until the whole block is out, wait for either pipe; then
            # only the answers are left to read.
            if pending:
                self._poller.register(self._in, select.POLLOUT)
                ready = [fd for fd, _ in self._poller.poll()]
                self._poller.unregister(self._in)
                if self._out not in ready:
                    continue
            chunk = os.read(self._out, 1 << 16)
            if not chunk:
                raise self._fail(None)
            got += chunk
            if b"#" not in chunk and not got.startswith(b"#", line_start):
                # No note in it: every line feed ends an answer.
                n = chunk.count(b"\n")
                if n:
                    seen += n
                    line_start = got.rindex(b"\n") + 1
            else:
                end = got.find(b"\n", line_start)
                while end != -1:
                    if not got.startswith(b"#", line_start):
                        seen += 1
                    line_start = end + 1
                    end = got.find(b"\n", line_start)
        if line_start != len(got):
            raise self._fail("output after the block's answers: %r" % bytes(got[line_start:line_start + 64]))
        return bytes(got)

    def _fail(self, what: Optional[str]) -> CoprocessError:
        """Ends the process and refuses every later call."""
        if what is None:
            self._p.wait()
            what = "stackrun ended (status %s): %s" % (self._p.returncode,
                                                      self._p.stderr.read().decode(errors="replace").strip())
        else:
            self._p.kill()
        self._finish()
        self._ended = what
        return CoprocessError(what)

    def _finish(self) -> None:
        for f in (self._p.stdin, self._p.stdout, self._p.stderr):
            try:
                f.close()
            except BrokenPipeError:
                pass
        self._status = self._p.wait()

    def close(self) -> int:
        """Ends the process with QUIT; returns its exit status. Closing
        again returns the same status."""
        if self._status is None:
            if self._p.poll() is None:
                os.set_blocking(self._in, True)
                try:
                    self._p.stdin.write(b"QUIT\n")
                except BrokenPipeError:
                    pass
            self._finish()
            self._ended = "the stackrun process was closed"
        return self._status

    def __enter__(self) -> "Coprocess":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
