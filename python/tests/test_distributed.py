"""stackrun.distributed on a real cluster: a scheduler and worker processes
started here on 127.0.0.1, one of them without the package, one with
another version of it; and the README's cluster commands as written."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="Dask's distributed (Debian: python3-distributed)")

import stackrun  # noqa: E402
import stackrun.distributed  # noqa: E402
from stackrun.distributed import WorkerError  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = pathlib.Path(stackrun.__file__).resolve().parents[1]  # the directory that holds this stackrun
TIMEOUT = 60  # seconds for a process to come up


def start(*args, env, cwd):
    # In a directory of its own: python -m finds modules in the current one.
    return subprocess.Popen([sys.executable, *args], env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def stop(processes):
    for p in processes:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    for p in processes:
        try:
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def environment(pythonpath):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_PRELOAD"))}
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join(str(p) for p in pythonpath)
    return env


def wait_for_workers(client, count):
    deadline = time.monotonic() + TIMEOUT
    while len(client.scheduler_info()["workers"]) < count:
        assert time.monotonic() < deadline, "the workers did not come up"
        time.sleep(0.1)


class Cluster:
    """A scheduler on 127.0.0.1 and the workers added to it."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.file = tmp / "scheduler.json"
        self.processes = [start("-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                "--no-dashboard", "--scheduler-file", str(self.file), env=environment([]),
                                cwd=tmp)]
        self.client = distributed.Client(scheduler_file=str(self.file), timeout=TIMEOUT)

    def add_worker(self, name, pythonpath):
        before = len(self.client.scheduler_info()["workers"])
        worker = start("-m", "distributed.cli.dask_worker", "--scheduler-file", str(self.file), "--host", "127.0.0.1",
                       "--nthreads", "1", "--no-nanny", "--no-dashboard", "--name", name,
                       env=environment(pythonpath), cwd=self.tmp)
        self.processes.append(worker)
        wait_for_workers(self.client, before + 1)
        return worker

    def address(self, name):
        return next(a for a, w in self.client.scheduler_info()["workers"].items() if w["name"] == name)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        c.add_worker("first", [PACKAGE])
        c.add_worker("second", [PACKAGE])
        yield c
    finally:
        c.client.close()
        stop(c.processes)


def population(n):
    words = ["DUP MUL", "NUM 0 DIV", "INV", "SWP", "NUM 5 ADD", "NUM 3 MUL NUM 1 ADD", "DUP DUP MUL MUL"]
    return [words[i % len(words)] + " NUM %d ADD" % i for i in range(n)]


INPUTS = [3, -4, 10**12, 0, 31623, -(10**9)]


def test_the_rows_of_one_evaluate_in_order(cluster):
    programs = population(1000)
    spread = stackrun.distributed.evaluate(cluster.client, programs, INPUTS, chunk=37)
    here = stackrun.evaluate(programs, INPUTS)
    np.testing.assert_array_equal(spread.values, here.values)
    np.testing.assert_array_equal(spread.kinds, here.kinds)


@pytest.mark.parametrize("programs,chunk", [([], 10), (["ADD"], 10), (population(10), 1), (population(10), 10)],
                         ids=["none", "one", "a chunk each", "one chunk"])
def test_edges_of_chunking(cluster, programs, chunk):
    spread = stackrun.distributed.evaluate(cluster.client, programs, INPUTS, chunk=chunk)
    here = stackrun.evaluate(programs, INPUTS)
    assert spread.values.shape == (len(programs), len(INPUTS))
    np.testing.assert_array_equal(spread.kinds, here.kinds)
    with pytest.raises(ValueError, match="chunk"):
        stackrun.distributed.evaluate(cluster.client, programs, INPUTS, chunk=0)


def test_inputs_of_every_form_and_programs_compiled_or_as_a_population(cluster):
    mixed = [stackrun.compile("DUP MUL"), "NUM 2 DIV", ["NUM", 3, "ADD"]] * 5
    for programs in (lambda: mixed, lambda: stackrun.Population(mixed), lambda: iter(mixed)):
        for inputs in (INPUTS, np.array(INPUTS, dtype=np.int64), np.arange(-3, 3, dtype=np.int32)):
            spread = stackrun.distributed.evaluate(cluster.client, programs(), inputs, 1, chunk=4)
            here = stackrun.evaluate(mixed, inputs)
            np.testing.assert_array_equal(spread.values, here.values)
            np.testing.assert_array_equal(spread.kinds, here.kinds)


def test_score_gives_one_score_per_program_in_order(cluster):
    programs = population(500)
    targets = [9, 16, 0, 0, 1, 5]
    for options in ({}, {"loss": "squared"}, {"loss": "hits", "threads": 1}, {"penalty": 7.5, "limit": 1e9}):
        for chunk in (23, 500, 1000):
            spread = stackrun.distributed.score(cluster.client, programs, INPUTS, targets, chunk=chunk, **options)
            np.testing.assert_array_equal(spread, stackrun.score(programs, INPUTS, targets, **options))
            assert spread.dtype == stackrun.score(programs[:1], INPUTS, targets, **options).dtype
    assert stackrun.distributed.score(cluster.client, [], INPUTS, targets).shape == (0,)
    population_ = stackrun.Population(programs)
    np.testing.assert_array_equal(stackrun.distributed.score(cluster.client, population_, INPUTS, targets, chunk=64),
                                  stackrun.score(programs, INPUTS, targets))


def test_workers_that_cannot_run_it_are_named_with_the_cause(cluster, tmp_path):
    # A worker whose Python cannot find the package, and one that finds
    # another version of it.
    hidden = []
    if subprocess.run([sys.executable, "-c", "import stackrun"], env=environment([]), cwd=tmp_path,
                      capture_output=True).returncode == 0:
        # Installed on this machine: hidden, as if it were not.
        (tmp_path / "hide" / "stackrun").mkdir(parents=True)
        (tmp_path / "hide" / "stackrun" / "__init__.py").write_text(
            "raise ModuleNotFoundError(\"No module named 'stackrun'\", name='stackrun')\n")
        hidden = [tmp_path / "hide"]
    (tmp_path / "old" / "stackrun").mkdir(parents=True)
    (tmp_path / "old" / "stackrun" / "__init__.py").write_text("__version__ = '0.0.1'\n")
    added = [cluster.add_worker("lacking", hidden), cluster.add_worker("old", [tmp_path / "old"])]
    try:
        lacking, old = cluster.address("lacking"), cluster.address("old")
        for call in (lambda: stackrun.distributed.evaluate(cluster.client, ["DUP"], [1]),
                     lambda: stackrun.distributed.check(cluster.client)):
            with pytest.raises(WorkerError) as error:
                call()
            assert error.value.workers == {lacking: "ModuleNotFoundError: No module named 'stackrun'",
                                           old: "it imports stackrun 0.0.1"}
            message = str(error.value)
            assert message.startswith("stackrun.distributed: 2 of 4 workers cannot run stackrun %s: "
                                      % stackrun.__version__)
            assert "%s named lacking (ModuleNotFoundError: No module named 'stackrun')" % lacking in message
            assert "%s named old (it imports stackrun 0.0.1)" % old in message
            assert cluster.address("first") not in message
    finally:
        stop(added)
        deadline = time.monotonic() + TIMEOUT
        while len(cluster.client.scheduler_info()["workers"]) > 2:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    assert stackrun.distributed.evaluate(cluster.client, ["NUM 1 ADD"], [1]).values.tolist() == [[2]]


def test_a_cluster_without_workers_is_refused(tmp_path):
    c = Cluster(tmp_path)
    try:
        with pytest.raises(WorkerError, match="no workers"):
            stackrun.distributed.evaluate(c.client, ["DUP"], [1])
    finally:
        c.client.close()
        stop(c.processes)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_readme_cluster_commands_as_written(tmp_path):
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    [block] = [b for b in re.findall(r"(?s)```sh\n(.*?)```", readme) if "dask_scheduler" in b]
    commands = block.replace("\\\n", "").splitlines()
    assert all("127.0.0.1" in c for c in commands), "every command binds or names 127.0.0.1"
    port = str(free_port())
    # A scratch directory laid out as a checkout with its build.
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "python").symlink_to(PACKAGE)
    (tmp_path / "examples").symlink_to(SOURCE / "examples")
    env = environment([])
    background = []
    try:
        for command in commands:
            command = command.replace("8786", port).strip()
            if command.endswith("&"):
                background.append(subprocess.Popen(["sh", "-c", command[:-1]], cwd=tmp_path, env=env,
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                   start_new_session=True))
                continue
            done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True,
                                  timeout=300)
            assert done.returncode == 0, command + "\n" + done.stdout + done.stderr
            assert done.stdout.splitlines()[-1] == "the same as one evaluate here", done.stdout
            assert " on 1 workers: " in done.stdout
    finally:
        stop(background)
