"""The Python examples run as a user would run them, and say what they should."""

import os
import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


def run(script, *args):
    return subprocess.run([sys.executable, str(EXAMPLES / script), *args], capture_output=True, text=True,
                          env=os.environ, timeout=300)


def test_evolve_finds_the_target_printing_one_line_per_generation():
    done = run("evolve.py", "--seed", "2")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1].startswith("found: ")
    progress = lines[:-1]
    numbers = [int(re.match(r"generation +(\d+): ", line).group(1)) for line in progress]
    assert numbers == list(range(len(progress)))
    assert progress[-1].startswith("generation %3d: 64/64 points exact, error 0: " % (len(progress) - 1))


def test_the_deap_search_scores_each_generation_in_one_call():
    generations = 4
    done = run("deap_search.py", "--size", "300", "--generations", str(generations))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    calls = re.fullmatch(r"scored (\d+) programs in (\d+) calls of stackrun.score", lines[-2])
    assert calls and int(calls.group(2)) == generations + 1  # the first population, then one a generation
    assert re.fullmatch(r"best: \d+/64 points exact, cost \d+: [A-Z0-9 -]*", lines[-1]), lines[-1]


def test_cluster_gives_the_rows_of_one_evaluate():
    done = run("cluster.py", "--programs", "3000", "--inputs", "16", "--chunk", "400", "--workers", "2",
               "--threads", "2")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3000 programs x 16 inputs on 2 workers: 48000 runs" in done.stdout
    assert done.stdout.splitlines()[-1] == "the same as one evaluate here"


def test_the_readme_python_examples_run():
    readme = (EXAMPLES.parents[1] / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert blocks
    for block in blocks:
        if "import stackrun" in block:
            exec(compile(block, "README.md", "exec"), {})
