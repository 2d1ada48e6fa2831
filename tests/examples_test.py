"""The shell examples of the manual, the README and docs/, run as written.

An example is a "$ command" line and the lines it prints (standard output
and standard error together), up to the next "$" line or the end of the
block; so an empty line the command prints must be followed by a "$" line
to be part of the example. The commands of one block run in turn in one
scratch directory, with stackrun on PATH and as build/stackrun, the Python
package as build/python and the examples as examples/.

The first python3 on PATH is an interpreter without numpy, as on many a
user's machine, so a command that names no interpreter fails. Examples
that run Python, and the README's shell lines that run the Python
examples, need the package: $STACKRUN_PYTHONPATH names it, and without it
they are skipped (a build under sanitizers cannot load the module).
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.abspath(os.environ.get("STACKRUN", os.path.join(SOURCE, "build", "stackrun")))
PACKAGE = os.environ.get("STACKRUN_PYTHONPATH")
DOCS = ["README.md", "docs/filter.md", "docs/performance.md", "docs/python.md"]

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


def shell_lines(path):
    """The commands of the fenced sh blocks of a Markdown file, with their
    continuation lines joined."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    commands = []
    for block in re.findall(r"(?s)```sh\n(.*?)```", text):
        for line in block.replace("\\\n", "").splitlines():
            command = line.split("  #")[0].strip()
            if command:
                commands.append(command)
    return commands


def runs_python(command):
    return "python3" in command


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
    @classmethod
    def setUpClass(cls):
        cls.tools = tempfile.TemporaryDirectory()
        # A python3 without numpy first on PATH (a venv without the
        # system's packages), then stackrun.
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", cls.tools.name], check=True)
        path = os.path.join(cls.tools.name, "bin") + os.pathsep + os.path.dirname(BINARY)
        cls.env = dict(os.environ, PATH=path + os.pathsep + os.environ["PATH"])
        cls.env.pop("PYTHONPATH", None)

    @classmethod
    def tearDownClass(cls):
        cls.tools.cleanup()

    def scratch(self):
        """A directory laid out as a checkout with its build."""
        scratch = tempfile.TemporaryDirectory()
        os.mkdir(os.path.join(scratch.name, "build"))
        os.symlink(BINARY, os.path.join(scratch.name, "build", "stackrun"))
        if PACKAGE:
            os.symlink(os.path.abspath(PACKAGE), os.path.join(scratch.name, "build", "python"))
        os.symlink(os.path.join(SOURCE, "examples"), os.path.join(scratch.name, "examples"))
        return scratch

    def check(self, blocks):
        ran = 0
        for block in blocks:
            if not PACKAGE and any(runs_python(command) for command, _ in examples(block)):
                continue
            with self.scratch() as scratch:
                for command, expected in examples(block):
                    got = subprocess.run(["sh", "-c", command], cwd=scratch, env=self.env, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True).stdout
                    self.assertEqual(got, expected, command)
                    ran += 1
        return ran

    def test_manual(self):
        self.assertGreater(self.check(manual_blocks(os.path.join(SOURCE, "docs", "stackrun.1"))), 0)

    def test_readme_and_docs(self):
        ran = 0
        for doc in DOCS:
            with self.subTest(doc):
                ran += self.check(readme_blocks(os.path.join(SOURCE, doc)))
        self.assertGreater(ran, 0, "no examples found")

    def test_the_first_python3_on_path_lacks_numpy(self):
        # Else the test of the commands that name their interpreter proves nothing.
        done = subprocess.run(["sh", "-c", "python3 -c 'import numpy'"], env=self.env, capture_output=True)
        self.assertNotEqual(done.returncode, 0)

    def test_python_examples_of_the_readme(self):
        """Each shell line of the README that runs a Python example, as written."""
        if not PACKAGE:
            self.skipTest("no Python package to run the examples with")
        commands = [c for c in shell_lines(os.path.join(SOURCE, "README.md"))
                    if runs_python(c) and "examples/python/" in c and "--scheduler" not in c]
        self.assertTrue(commands, "no Python example in the README")
        for command in commands:
            with self.scratch() as scratch:
                done = subprocess.run(["sh", "-c", command], cwd=scratch, env=self.env, capture_output=True,
                                      text=True, timeout=300)
                self.assertEqual(done.returncode, 0, command + "\n" + done.stderr)


if __name__ == "__main__":
    sys.exit(unittest.main())
