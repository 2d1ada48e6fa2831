"""Drive one stackrun process from Python, block by block.

    from coprocess import Stackrun
    with Stackrun() as s:
        s.evaluate("DUP MUL", [3, -4, 31623])   # [9, 16, None]

Each call writes one block (the program, the count, the values) and reads
its answers: an int per value, None for ERROR. The process stays open
between calls, so a search can evaluate many programs cheaply.
Standard library only.
"""

import subprocess

__all__ = ["Stackrun", "StackrunError"]

LIMIT = 10**9


class StackrunError(RuntimeError):
    """stackrun ended or answered out of turn."""


class Stackrun:
    def __init__(self, binary="stackrun"):
        self._p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, bufsize=1)

    def evaluate(self, program, values):
        """Runs program (text, without END) on each of values (ints)."""
        words = program.split()
        if any(w == "END" for w in words):
            raise ValueError("a program cannot hold the word END")
        values = [int(v) for v in values]
        block = "%s END %d %s\n" % (" ".join(words), len(values), " ".join(map(str, values)))
        try:
            self._p.stdin.write(block)
            self._p.stdin.flush()
        except BrokenPipeError:
            raise StackrunError(self._failure()) from None
        answers = []
        for _ in values:
            answers.append(self._answer(self._line()))
        if self._line() != "":
            raise StackrunError("expected the empty line that closes a batch")
        return answers

    def _line(self):
        line = self._p.stdout.readline()
        if not line:
            raise StackrunError(self._failure())
        return line.rstrip("\n")

    @staticmethod
    def _answer(line):
        if line == "ERROR":
            return None
        try:
            return int(line)
        except ValueError:
            raise StackrunError("unexpected answer %r" % line) from None

    def _failure(self):
        self._p.wait()
        return "stackrun ended (status %s): %s" % (self._p.returncode, self._p.stderr.read().strip())

    def close(self):
        """Ends the process with QUIT; returns its exit status."""
        if self._p.poll() is None:
            try:
                self._p.stdin.write("QUIT\n")
                self._p.stdin.close()
            except BrokenPipeError:
                pass
        self._p.stdout.close()
        status = self._p.wait()
        self._p.stderr.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
