"""The shell examples of the manual and the README, run as written.

An example is a "$ command" line and the lines it prints (standard output
and standard error together), up to the next "$" line or the end of the
block; so an empty line the command prints must be followed by a "$" line
to be part of the example. The commands of one block run in turn in one
scratch directory, with stackrun on PATH and as build/stackrun.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.abspath(os.environ.get("STACKRUN", os.path.join(SOURCE, "build", "stackrun")))

ROFF = [("\\(aq", "'"), ("\\e", "\\"), ("\\-", "-"), ("\\&", "")]


def manual_blocks(path):
    """The no-fill blocks of a manual page, unescaped."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks, block = [], None
    for line in lines:
        if line == ".nf":
            block = []
        elif line == ".fi":
            blocks.append(block)
            block = None
        elif block is not None:
            for escaped, plain in ROFF:
                line = line.replace(escaped, plain)
            block.append(line)
    return blocks


def readme_blocks(path):
    """The indented blocks of a Markdown file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [[line[4:] for line in m.group(0).split("\n")]
            for m in re.finditer(r"(?m)^(?:    .*\n|\n)*    .*", text)]


def examples(block):
    """(command, expected output) for each "$ command" of a block."""
    found = []
    for line in block:
        if line.startswith("$ "):
            found.append((line[2:], []))
        elif line == "$":
            break
        elif found:
            found[-1][1].append(line)
    return [(cmd, "".join(out + "\n" for out in lines)) for cmd, lines in found]


class DocumentedExamples(unittest.TestCase):
    def check(self, blocks):
        ran = 0
        for block in blocks:
            with tempfile.TemporaryDirectory() as scratch:
                os.mkdir(os.path.join(scratch, "build"))
                os.symlink(BINARY, os.path.join(scratch, "build", "stackrun"))
                env = dict(os.environ, PATH=os.path.dirname(BINARY) + os.pathsep + os.environ["PATH"])
                for command, expected in examples(block):
                    got = subprocess.run(["sh", "-c", command], cwd=scratch, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True).stdout
                    self.assertEqual(got, expected, command)
                    ran += 1
        self.assertGreater(ran, 0, "no examples found")

    def test_manual(self):
        self.check(manual_blocks(os.path.join(SOURCE, "docs", "stackrun.1")))

    def test_readme(self):
        self.check(readme_blocks(os.path.join(SOURCE, "README.md")))


if __name__ == "__main__":
    sys.exit(unittest.main())
