"""What the benchmark scripts share: building stackrun, generating the
workloads, timing a command, counting its instructions, and finding out
whether the binary takes a thread count."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import workloads

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
STACKRUN = os.path.join(ROOT, "build", "stackrun")
TIME = "/usr/bin/time"  # GNU time (Debian: apt-get install time)

# The slice of each shape whose instructions are counted: small enough for
# callgrind to take seconds, large enough that start-up is noise. A slice
# shortens batches and block lists, never programs, so the work per byte
# stays that of the full shape; deep and static, whose one program is most
# of their bytes, are counted whole.
SLICE = {
    "values": 0.05,
    "blocks": 0.05,
    "tiny": 0.1,
    "population": 0.05,
    "batches": 0.05,
    "cases": 0.05,
    "random-words": 0.05,
    "long": 0.02,
    "deep": 1.0,
    "static": 1.0,
}


def build():
    subprocess.run(["make", "-C", ROOT, "build"], check=True, stdout=subprocess.DEVNULL)


def cpus():
    """The CPUs this process may run on, as stackrun counts them by default."""
    return len(os.sched_getaffinity(0))


def takes_threads(stackrun):
    """Whether stackrun has the -j option: its --help succeeds and names it.
    Standard input is empty, so a binary that ignores its arguments ends."""
    try:
        p = subprocess.run([stackrun, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=10)
    except subprocess.TimeoutExpired:
        return False
    return p.returncode == 0 and "-j" in p.stdout


def _stamp(shape, scale):
    with open(workloads.__file__, "rb") as f:
        generator = hashlib.sha256(f.read()).hexdigest()[:16]
    return {"shape": shape, "scale": scale, "generator": generator}


def paths(work, shape):
    p = {"in": os.path.join(work, shape + ".in"), "meta": os.path.join(work, shape + ".json")}
    if shape in workloads.SINGLE:
        p["fs"] = os.path.join(work, shape + ".fs")
    if shape == "static":
        p["empty"] = os.path.join(work, "static-empty.in")
    return p


def generate(work, shapes, scale=1.0, forth=True):
    """Writes each shape's files into work unless they are there from the
    same generator at the same scale; returns {shape: metadata}."""
    os.makedirs(work, exist_ok=True)
    metas = {}
    for shape in shapes:
        p = paths(work, shape)
        if not forth:
            p.pop("fs", None)
        stamp = _stamp(shape, scale)
        try:
            with open(p["meta"]) as f:
                meta = json.load(f)
            if all(meta.get(k) == v for k, v in stamp.items()) and all(map(os.path.exists, p.values())):
                metas[shape] = meta
                continue
        except (OSError, ValueError):
            pass
        blocks = workloads.blocks_for(shape, scale)
        with open(p["in"], "w") as f:
            f.write(workloads.stackrun_text(blocks))
        if "fs" in p:
            with open(p["fs"], "w") as f:
                f.write(workloads.forth_text(blocks))
        if "empty" in p:
            with open(p["empty"], "w") as f:
                f.write(workloads.empty_program_text(blocks))
        meta = dict(stamp, blocks=len(blocks), values=sum(len(v) for _, v in blocks),
                    bytes=os.path.getsize(p["in"]))
        with open(p["meta"], "w") as f:
            json.dump(meta, f)
        metas[shape] = meta
        print("wrote %s (%.1f MB)" % (p["in"], meta["bytes"] / 1e6), file=sys.stderr)
    return metas


def measure_together(commands, runs):
    """Best wall time (s) and peak resident memory (KiB) over runs, for each
    (argv, stdin_path, env) of commands; a run of over 5 seconds is not
    repeated. The runs are taken in turn (one run of each command, then the
    next round), so that a change in the load of a shared machine falls on
    all of them alike. Linux counts the memory of the process that started
    a child in the child's peak, so the child is started by GNU time, which
    is small, and time reports the peak."""
    results = [[None, 0] for _ in commands]
    with tempfile.NamedTemporaryFile("r", prefix="peak-") as report:
        for _ in range(runs):
            for result, (argv, stdin_path, env) in zip(results, commands):
                if result[0] is not None and result[0] > 5:
                    continue
                timed = [TIME, "-f", "%M", "-o", report.name] + argv
                actions = [
                    (os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
                ]
                start = time.perf_counter()
                pid = os.posix_spawn(timed[0], timed, env or os.environ, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                wall = time.perf_counter() - start
                if status != 0:
                    raise SystemExit("%s failed on %s (status %d)" % (" ".join(argv), stdin_path, status))
                result[0] = wall if result[0] is None else min(result[0], wall)
                report.seek(0)
                result[1] = max(result[1], int(report.read().split()[-1]))
    return [tuple(r) for r in results]


def instructions(argv, stdin_path):
    """Instructions the process executes, all threads, counted by callgrind."""
    with tempfile.TemporaryDirectory(prefix="ipb-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        with open(stdin_path, "rb") as stdin:
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                           stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1])
    raise SystemExit("callgrind wrote no summary for " + " ".join(argv))


def per_byte(stackrun, work, shapes, threads_flag):
    """Instructions per input byte (and per block) of one thread on a slice
    of each shape: the count of the whole process less that of an input of
    QUIT alone (start-up and exit)."""
    argv = [stackrun] + (["-j", "1"] if threads_flag else [])
    os.makedirs(work, exist_ok=True)
    quit_only = os.path.join(work, "quit.in")
    with open(quit_only, "w") as f:
        f.write("QUIT\n")
    base = instructions(argv, quit_only)
    rows = []
    for shape in shapes:
        meta = generate(work, [shape], SLICE.get(shape, 0.02), forth=False)[shape]
        n = instructions(argv, paths(work, shape)["in"]) - base
        rows.append({"shape": shape, "bytes": meta["bytes"], "blocks": meta["blocks"],
                     "values": meta["values"], "instructions": n})
        print("counted", shape, file=sys.stderr)
    return rows


def per_byte_table(rows):
    lines = ["| workload | slice | instructions per byte | per block | per value |",
             "|---|---|---|---|---|"]
    for r in rows:
        per_block = "%.0f" % (r["instructions"] / r["blocks"]) if r["blocks"] > 1 else ""
        lines.append("| %s | %.2f MB | %.1f | %s | %.0f |" %
                     (r["shape"], r["bytes"] / 1e6, r["instructions"] / r["bytes"], per_block,
                      r["instructions"] / max(1, r["values"])))
    return lines
