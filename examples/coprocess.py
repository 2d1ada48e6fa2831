"""Drive one stackrun process from Python, block by block.

    from coprocess import Stackrun
    with Stackrun() as s:
        s.evaluate("DUP MUL", [3, -4, 31623])   # [9, 16, None]

Each call writes one block (the program, the count, the values) and reads
its answers: an int per value, None for ERROR. The process stays open
between calls, so a search can evaluate many programs cheaply.

A program is read with stackrun's own rules before anything is sent, and
one that would not stay a single block (END inside it, QUIT as its first
word, NUM without a number, a number glued to END as in "NUM 5END") is
refused with ValueError: the process lives on. Values must be integers.
Once the process has ended, or after close(), every call raises
StackrunError. Standard library only.
"""

import operator
import os
import re
import select
import subprocess

__all__ = ["Stackrun", "StackrunError"]

# Where a number is due it ends at the first byte that cannot continue it,
# and that byte starts the next word.
_NUMBER = re.compile(rb"[+-]?[0-9]+")


class StackrunError(RuntimeError):
    """stackrun has ended, was closed, or answered out of turn."""


def tokens(program):
    """The tokens of a program as stackrun reads them; ValueError when the
    text would not be one whole program before END."""
    text = program.encode() if isinstance(program, str) else bytes(program)
    out = []
    operand_due = False
    # bytes.split() splits at exactly stackrun's white space.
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


def _integer(v):
    if isinstance(v, bool):
        raise TypeError("a value must be an integer, not a bool: %r" % (v,))
    try:
        return operator.index(v)
    except TypeError:
        raise TypeError("a value must be an integer, not %s: %r" % (type(v).__name__, v)) from None


class Stackrun:
    def __init__(self, binary="stackrun", args=()):
        """args: more arguments for stackrun, such as ["-j", "4"]."""
        self._p = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, bufsize=0)
        self._in = self._p.stdin.fileno()
        self._out = self._p.stdout.fileno()
        # Writes never block: the answers are read while the block goes out.
        os.set_blocking(self._in, False)
        self._poller = select.poll()
        self._poller.register(self._out, select.POLLIN)
        self._ended = None  # why calls are refused, once they are
        self._status = None

    def evaluate(self, program, values):
        """Runs program (text without END) on each of values (ints)."""
        if self._ended is not None:
            raise StackrunError(self._ended)
        words = tokens(program)
        values = [_integer(v) for v in values]
        block = b" ".join(words) + (" END %d %s\n" % (len(values), " ".join(map(str, values)))).encode()
        lines = self._exchange(block, len(values) + 1).split(b"\n")
        if len(lines) != len(values) + 2 or lines[-2] != b"":
            raise self._fail("expected one answer per value and an empty line, got %r" % lines[-3:])
        return [self._answer(line) for line in lines[:-2]]

    def _exchange(self, block, lines):
        """Writes block while reading until `lines` line feeds have come."""
        got = bytearray()
        seen = 0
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
            seen += chunk.count(b"\n")
        return bytes(got)

    def _answer(self, line):
        if line == b"ERROR":
            return None
        try:
            return int(line)
        except ValueError:
            raise self._fail("unexpected answer %r" % line) from None

    def _fail(self, what):
        """Ends the process and refuses every later call."""
        if what is None:
            self._p.wait()
            what = "stackrun ended (status %s): %s" % (self._p.returncode,
                                                      self._p.stderr.read().decode(errors="replace").strip())
        else:
            self._p.kill()
        self._finish()
        self._ended = what
        return StackrunError(what)

    def _finish(self):
        for f in (self._p.stdin, self._p.stdout, self._p.stderr):
            try:
                f.close()
            except BrokenPipeError:
                pass
        self._status = self._p.wait()

    def close(self):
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
