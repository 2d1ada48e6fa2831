#!/usr/bin/env python3
"""What a genetic search costs in stackrun, side by side with what a user would write instead.

Four tables, each measured side by side in one run (best of --runs):
  1. the cost of a (program, input) pair at 10, 100, 1,000 and 10,000
     inputs, with instruction evaluations per second, for evaluate and
     score, one thread and all, and for a numba evaluator of the machine
     (bench/numba_machine.py, when Debian's python3-numba imports);
  2. a whole evolve-like search (5,000 programs x 200 inputs, 30
     generations) timed end to end two ways: texts + evaluate + numpy
     fitness, and arrays + score, with the share of its time spent inside
     stackrun;
  3. the gain from running each distinct program once, on bred populations
     with a share of copies, against as many distinct programs;
  4. what progress=callable costs against no progress;
  5. each lane road (STACKRUN_ROAD, one process each, taken in turn) on one
     thread: evaluate and score at 10, 100, 1,000 and 10,000 cases, for a
     GP-like population and a random one, ns a pair and program words x
     cases a second;
  6. with --against DIR (an earlier build's Python package), score on one
     thread side by side with that build's evaluate plus the numpy loss a
     user would write, at 1,000 cases, their answers checked equal first;
     and evaluate against that build's at each size of table 1, with a
     pair's cost over that build's at the most inputs (the fixed cost of
     a program).
Programs are about 10 words that run to their end (a few value errors).
numba's answers are checked against evaluate's before it is timed.

    PYTHONPATH=build/python /usr/bin/python3 bench/gp_bench.py [--runs 5] [--pairs 2000000] [--programs 10000]
    ... bench/gp_bench.py --smoke      # every table on tiny sizes (make bench-smoke)
    ... bench/gp_bench.py --only roads,against --against /tmp/base/build-bench/python
"""

import argparse
import importlib.machinery
import json
import os
import random
import subprocess
import sys
import time
import types

import numpy as np

import stackrun
from stackrun import Op

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numba_machine
except ImportError:  # numba is optional: its rows are left out
    numba_machine = None

TAKES = {"POP": 1, "INV": 1, "DUP": 1, "SWP": 2, "ADD": 2, "SUB": 2, "MUL": 2, "DIV": 2, "MOD": 2}
CPUS = len(os.sched_getaffinity(0))


def random_program(rng, words=10):
    """About `words` words that never find too few values, and end with one."""
    out, depth = [], 1
    while len(out) < words - depth:
        w = rng.choice(["NUM", "DUP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD", "ADD", "SUB"])
        if w == "NUM" or (w != "DUP" and TAKES[w] > depth):
            out += ["NUM", str(rng.randint(-9, 9))]
            depth += 1
        else:
            out.append(w)
            depth += {"DUP": 1, "INV": 0, "SWP": 0}.get(w, -1)
    while depth > 1:
        out.append(rng.choice(["ADD", "SUB", "MUL"]))
        depth -= 1
    return " ".join(out)


def distinct_programs(rng, n):
    seen = set()
    while len(seen) < n:
        seen.add(random_program(rng))
    return sorted(seen, key=lambda _: rng.random())


def best(runs, call):
    """The least wall time of `runs` calls (the first, warming up, not counted)."""
    call()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return min(times)


def interleaved(runs, calls, burst=1):
    """The least wall time of each call, run in turns (so that a change in the machine's load falls on all).

    With burst > 1, each turn makes that many calls in a row, so that each finds its own memory in the
    caches as a loop of its calls would, not the memory of the call before it."""
    times = [[] for _ in calls]
    for _ in range(runs + 1):
        for call, spent in zip(calls, times):
            for _ in range(burst):
                t = time.perf_counter()
                call()
                spent.append(time.perf_counter() - t)
    return [min(spent[burst:]) for spent in times]


def table(title, header, rows):
    print("\n" + title + "\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


# --- 1. The cost of a pair. -----------------------------------------------------------------------

def pair_costs(args, rng):
    rows = []
    for n in args.inputs:
        programs = stackrun.Population(distinct_programs(rng, max(1, min(args.programs, args.pairs // n))))
        inputs = np.arange(-(n // 2), n - n // 2, dtype=np.int64)
        targets = inputs * inputs - 3 * inputs
        pairs = len(programs) * n
        instructions = sum(len(p) for p in programs) * n
        out = stackrun.Results(np.empty((len(programs), n), np.int32), np.empty((len(programs), n), np.uint8))
        roads = []
        for threads, name in [(1, "1 thread"), (None, "%d threads" % CPUS)]:
            roads.append(("evaluate, " + name,
                          lambda t=threads: stackrun.evaluate(programs, inputs, threads=t, out=out)))
            roads.append(("score, " + name, lambda t=threads: stackrun.score(programs, inputs, targets, threads=t)))
        if numba_machine is not None:
            arrays = programs.arrays()
            values, kinds = numba_machine.evaluate(*arrays, inputs)
            want = stackrun.evaluate(programs, inputs)
            assert (values == want.values).all() and (kinds == want.kinds).all(), "numba disagrees with evaluate"
            for threads, name in [(1, "1 thread"), (None, "%d threads" % CPUS)]:
                def numba_road(t=threads):
                    numba_machine.threads(t)
                    numba_machine.evaluate(*arrays, inputs)
                roads.append(("numba, " + name, numba_road))
        times = {name: best(args.runs, call) for name, call in roads}
        if numba_machine is not None:
            numba_machine.threads(None)
        base = times["evaluate, 1 thread"] / pairs
        for name, t in times.items():
            rows.append(["%d x %d" % (len(programs), n), name, "%.2f" % (t / pairs * 1e9),
                         "%.2f" % (instructions / t / 1e9), "%.2f" % (t / pairs / base)])
    table("Cost of a (program, input) pair, programs of about 10 words (%.1f instructions on average)"
          % (sum(len(stackrun.compile(random_program(rng))) for _ in range(1000)) / 1000),
          ["programs x inputs", "road", "ns a pair", "instructions a ns (1e9/s)", "over evaluate, 1 thread"], rows)


# --- 2. A whole search, two ways. ------------------------------------------------------------------

MISS = 10**6
WORDS = ["DUP", "SWP", "POP", "INV", "ADD", "SUB", "MUL", "DIV", "MOD"]


class Inside:
    """The wall time spent in stackrun's calls."""

    def __init__(self):
        self.seconds = 0.0

    def __call__(self, f, *args, **kwargs):
        t = time.perf_counter()
        try:
            return f(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - t


def search_texts(size, generations, x, target, inside, seed=1):
    """Programs as lists of words, mutated in Python, run as texts, scored by numpy."""
    rng = random.Random(seed)

    def word():
        return "NUM %d" % rng.randint(-9, 9) if rng.random() < 0.35 else rng.choice(WORDS)

    def child(a, b):
        words = list(a)
        i = rng.randrange(len(words) + 1)
        r = rng.random()
        if r < 0.3 and words:
            words[min(i, len(words) - 1)] = word()
        elif r < 0.6:
            words.insert(i, word())
        elif r < 0.8 and words:
            del words[min(i, len(words) - 1)]
        else:
            words = words[:i] + b[rng.randrange(len(b) + 1):]
        return words[:12]

    population = [[word() for _ in range(rng.randrange(1, 6))] for _ in range(size)]
    for _ in range(generations):
        results = inside(stackrun.evaluate, [" ".join(p) for p in population], x)
        error = np.abs(results.values.astype(np.int64) - target)
        error = np.where(results.kinds == stackrun.Kind.RESULT, error, MISS).sum(axis=1)
        cost = error + np.array([len(p) for p in population])
        order = np.argsort(cost, kind="stable")

        def winner():
            return population[min(rng.sample(range(size), 5), key=lambda i: cost[i])]

        elite = [population[i] for i in order[: size // 20]]
        population = elite + [child(winner(), winner()) for _ in range(size - len(elite))]
    return population


def search_arrays(size, generations, x, target, inside, seed=1, length=12):
    """Programs as two arrays bred on whole arrays, scored by one score a generation."""
    rng = np.random.default_rng(seed)
    choices = np.array([Op.NUM] * 5 + [Op.DUP, Op.SWP, Op.POP, Op.INV, Op.ADD, Op.SUB, Op.MUL, Op.DIV, Op.MOD]
                       + [Op.NOP] * 4, dtype=np.uint8)

    def genes(shape):
        return rng.choice(choices, size=shape), rng.integers(-9, 10, size=shape)

    ops, operands = genes((size, length))
    ops[:, 5:] = Op.NOP
    offsets = np.arange(0, size * length + 1, length)
    for _ in range(generations):
        pop = inside(stackrun.Population.from_arrays, ops.ravel(), operands.ravel(), offsets)
        cost = inside(stackrun.score, pop, x, target, penalty=MISS) + (ops != Op.NOP).sum(axis=1)
        children = size - size // 20
        elite = np.argsort(cost, kind="stable")[: size - children]
        entrants = rng.integers(0, size, size=(2, children, 5))
        a, b = np.take_along_axis(entrants, np.argmin(cost[entrants], axis=2)[..., None], axis=2)[..., 0]
        take_a = np.arange(length) < rng.integers(0, length + 1, size=(children, 1))
        child_ops, child_operands = np.where(take_a, ops[a], ops[b]), np.where(take_a, operands[a], operands[b])
        mutated = rng.random((children, length)) < 0.08
        new_ops, new_operands = genes((children, length))
        child_ops[mutated], child_operands[mutated] = new_ops[mutated], new_operands[mutated]
        ops = np.concatenate([ops[elite], child_ops])
        operands = np.concatenate([operands[elite], child_operands])
    return stackrun.Population.from_arrays(ops.ravel(), operands.ravel(), offsets)


def whole_search(args):
    x = np.arange(-(args.search_inputs // 2), args.search_inputs - args.search_inputs // 2)
    target = x * x - 3 * x + 2
    rows = []
    totals = {}
    bred = None
    for name, search in [("texts + evaluate + numpy fitness", search_texts), ("arrays + score", search_arrays)]:
        runs = []
        for _ in range(max(1, args.runs // 2)):
            inside = Inside()
            t = time.perf_counter()
            last = search(args.search_size, args.generations, x, target, inside)
            runs.append((time.perf_counter() - t, inside.seconds))
            bred = last if name == "arrays + score" else bred
        total, inner = min(runs)
        totals[name] = total
        rows.append([name, "%.3f s" % total, "%.3f s" % inner, "%.0f%%" % (100 * inner / total),
                     "%.1f ms" % (1000 * total / args.generations)])
    first = totals["texts + evaluate + numpy fitness"]
    for row, t in zip(rows, totals.values()):
        row.append("%.2fx" % (first / t))
    table("A whole search: %d programs x %d inputs, %d generations, every thread"
          % (args.search_size, len(x), args.generations),
          ["way", "end to end", "inside stackrun", "share", "a generation", "speed-up"], rows)
    return bred


# --- 3. Each distinct program once. ----------------------------------------------------------------

def distinct_once(args, rng, bred):
    """score of populations with copies against as many distinct programs (for the population the
    search bred, its distinct programs once, the time scaled to its size)."""
    n = args.search_inputs
    inputs = np.arange(-(n // 2), n - n // 2)
    targets = inputs * inputs
    size = args.search_size
    pool = stackrun.Population(distinct_programs(rng, size))
    rows = []
    for share in (50, 80, 95):
        unique = int(size * (1 - share / 100))
        copies = stackrun.Population([pool[rng.randrange(unique)] for _ in range(size)])
        rows.append(("%d%% copies" % share, copies, pool, 1.0))
    if bred is not None:
        unique = list(dict.fromkeys(bred))  # equal instructions: the share of copies is at least this
        rows.append(("bred by the search: %.0f%% copies" % (100 * (1 - len(unique) / len(bred))), bred,
                     stackrun.Population(unique), len(bred) / len(unique)))
    out = []
    for name, copies, distinct, scale in rows:
        for threads, label in [(1, "1 thread"), (None, "%d threads" % CPUS)]:
            t_copies = best(args.runs, lambda: stackrun.score(copies, inputs, targets, threads=threads))
            t_distinct = scale * best(args.runs, lambda: stackrun.score(distinct, inputs, targets, threads=threads))
            out.append([name, label, "%.2f ms" % (1000 * t_copies), "%.2f ms" % (1000 * t_distinct),
                        "%.2fx" % (t_distinct / t_copies)])
    table("Each distinct program once: score of %d programs x %d inputs with copies, against as many distinct ones"
          % (size, n), ["population", "threads", "with copies", "all distinct", "gain"], out)


# --- 4. What progress costs. -----------------------------------------------------------------------

def progress_cost(args, rng):
    programs = stackrun.Population(distinct_programs(rng, args.search_size))
    inputs = np.arange(args.search_inputs)
    targets = inputs * 2
    rows = []
    for threads, label in [(1, "1 thread"), (None, "%d threads" % CPUS)]:
        none, calls = interleaved(args.runs, [
            lambda: stackrun.score(programs, inputs, targets, threads=threads),
            lambda: stackrun.score(programs, inputs, targets, threads=threads, progress=lambda done, total: None)])
        rows.append([label, "%.2f ms" % (1000 * none), "%.2f ms" % (1000 * calls), "%.2fx" % (calls / none)])
    table("What progress=callable costs: score of %d programs x %d inputs" % (len(programs), len(inputs)),
          ["threads", "progress=None", "progress=callable", "ratio"], rows)


# --- 5. Each lane road. ----------------------------------------------------------------------------

ALL_WORDS = ["NUM", "POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"]


def random_words(rng, words=10):
    """`words` words drawn alike from every command: most such programs underflow or end with other than one value."""
    out = []
    for _ in range(words):
        w = rng.choice(ALL_WORDS)
        out += [w, str(rng.randint(-99, 99))] if w == "NUM" else [w]
    return " ".join(out)


def processor_roads():
    """The lane roads this processor has, widest first (what STACKRUN_ROAD may force)."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    roads = []
    if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
        roads.append("avx512")
    if "avx2" in flags:
        roads.append("avx2")
    return roads + ["portable"]


def road_population(kind, cases, pairs, most):
    """A population of about `pairs` / `cases` distinct programs (100 to `most`) and its inputs in -100..100."""
    rng = random.Random(1 if kind == "GP-like" else 2)
    n = max(100, min(most, pairs // cases))
    make = random_program if kind == "GP-like" else random_words
    texts = set()
    while len(texts) < n:
        texts.add(make(rng))
    programs = stackrun.Population(sorted(texts, key=lambda _: rng.random()))
    inputs = np.array([rng.randint(-100, 100) for _ in range(cases)], dtype=np.int64)
    return programs, inputs, inputs * inputs - 3


def road_child(args):
    """Run in a child whose STACKRUN_ROAD is set: time evaluate and score there, print them as JSON."""
    kind, cases = args.road_child[0], int(args.road_child[1])
    programs, inputs, targets = road_population(kind, cases, args.pairs, args.programs)
    out = stackrun.Results(np.empty((len(programs), cases), np.int32), np.empty((len(programs), cases), np.uint8))
    spent = interleaved(args.runs, [lambda: stackrun.evaluate(programs, inputs, threads=1, out=out),
                                    lambda: stackrun.score(programs, inputs, targets, threads=1)])
    print(json.dumps({"pairs": len(programs) * cases, "words": sum(len(p) for p in programs) * cases,
                      "evaluate": spent[0], "score": spent[1]}))


def lane_roads(args):
    roads = processor_roads()
    rows = []
    for kind in ("GP-like", "random"):
        for cases in args.inputs:
            got = {}
            # The roads in turn, each in its own process (the road is chosen once, at the first run).
            for road in roads:
                env = dict(os.environ, STACKRUN_ROAD=road)
                child = subprocess.run([sys.executable, os.path.abspath(__file__), "--road-child", kind, str(cases),
                                        "--runs", str(args.runs), "--pairs", str(args.pairs),
                                        "--programs", str(args.programs)],
                                       env=env, check=True, capture_output=True, text=True)
                got[road] = json.loads(child.stdout)
            for call in ("evaluate", "score"):
                row = [kind, "{:,}".format(cases), call]
                for road in roads:
                    g = got[road]
                    row.append("%.2f (%.1e)" % (g[call] / g["pairs"] * 1e9, g["words"] / g[call]))
                rows.append(row)
    table("Each lane road, one thread: ns a pair (program words x cases a second); about %d pairs a call, "
          "at most %d programs" % (args.pairs, args.programs), ["population", "cases", "call"] + roads, rows)


# --- 6. score against an earlier build's evaluate and a numpy loss. --------------------------------

def load_against(path):
    """The stackrun package under `path`, imported as stackrun_against beside this one."""
    where = os.path.join(path, "stackrun")
    init = os.path.join(where, "__init__.py")
    module = types.ModuleType("stackrun_against")
    module.__file__, module.__path__, module.__package__ = init, [where], "stackrun_against"
    sys.modules["stackrun_against"] = module  # its own imports of ._stackrun find it here
    loader = importlib.machinery.SourceFileLoader("stackrun_against", init)
    exec(loader.get_code("stackrun_against"), module.__dict__)
    return module


def against(args, rng):
    other = load_against(args.against)
    n = 1000
    texts = distinct_programs(rng, max(1, min(args.programs, args.pairs // n)))
    programs = stackrun.Population(texts)
    theirs = [other.compile(t) for t in texts]
    inputs = np.arange(-(n // 2), n - n // 2, dtype=np.int64)
    targets = inputs * inputs - 3 * inputs
    pairs = len(texts) * n
    words = sum(len(p) for p in programs) * n

    def numpy_loss():
        r = other.evaluate(theirs, inputs, threads=1)
        error = np.abs(r.values.astype(np.int64) - targets)
        return np.where(r.kinds == 0, error, MISS).sum(axis=1)

    def ours():
        return stackrun.score(programs, inputs, targets, penalty=MISS, threads=1)

    assert (numpy_loss() == ours()).all(), "score disagrees with evaluate + the numpy loss"
    before, now = interleaved(args.runs, [numpy_loss, ours])
    rows = [["%s: evaluate + numpy loss" % args.against_name, "%.3f ms" % (before * 1e3),
             "%.2f" % (before / pairs * 1e9), "%.1e" % (words / before), "1.00x"],
            ["score", "%.3f ms" % (now * 1e3), "%.2f" % (now / pairs * 1e9), "%.1e" % (words / now),
             "%.2fx" % (before / now)]]
    table("score against the evaluate of %s + a numpy loss (absolute, penalty %d): %d programs x %d cases, one thread"
          % (args.against_name, MISS, len(texts), n),
          ["way", "time", "ns a pair", "words x cases a second", "speed-up"], rows)
    evaluate_against(args, rng, other)


def evaluate_against(args, rng, other):
    """evaluate on a Population into out= against the earlier build's evaluate of a list of Programs.

    One thread, side by side in bursts of three calls; the answers checked equal first. The last
    column is a pair's cost at these inputs over the earlier build's at the most inputs measured."""
    measured = []
    for n in args.inputs:
        texts = distinct_programs(rng, max(1, min(args.programs, args.pairs // n)))
        programs = stackrun.Population(texts)
        theirs = [other.compile(t) for t in texts]
        inputs = np.arange(-(n // 2), n - n // 2, dtype=np.int64)
        out = stackrun.Results(np.empty((len(texts), n), np.int32), np.empty((len(texts), n), np.uint8))
        then = other.evaluate(theirs, inputs, threads=1)
        stackrun.evaluate(programs, inputs, threads=1, out=out)
        assert (np.asarray(then.kinds) == out.kinds).all() and (np.asarray(then.values) == out.values).all(), \
            "evaluate disagrees with the earlier build's"
        before, now = interleaved(args.runs, [lambda: other.evaluate(theirs, inputs, threads=1),
                                              lambda: stackrun.evaluate(programs, inputs, threads=1, out=out)],
                                  burst=3)
        pairs = len(texts) * n
        measured.append((len(texts), n, before / pairs * 1e9, now / pairs * 1e9))
    last_then = measured[-1][2]
    rows = [["%d x %d" % (p, n), "%.2f" % then, "%.2f" % now, "%.2fx" % (then / now), "%.2f" % (now / last_then)]
            for p, n, then, now in measured]
    table("evaluate against the evaluate of %s: ns a pair, one thread" % args.against_name,
          ["programs x inputs", args.against_name, "now", "speed-up",
           "now over %s at %d inputs" % (args.against_name, measured[-1][1])], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timings of each, the best kept (default 5)")
    parser.add_argument("--pairs", type=int, default=2_000_000, help="pairs of each size of table 1 (default 2e6)")
    parser.add_argument("--inputs", type=int, nargs="+", default=[10, 100, 1000, 10000], help="sizes of table 1")
    parser.add_argument("--programs", type=int, default=10000,
                        help="programs of table 1 at the most (default 10,000, a generation; more are bound by memory)")
    parser.add_argument("--search-size", type=int, default=5000, help="programs of the search (default 5000)")
    parser.add_argument("--search-inputs", type=int, default=200, help="inputs of the search (default 200)")
    parser.add_argument("--generations", type=int, default=30, help="generations of the search (default 30)")
    parser.add_argument("--smoke", action="store_true", help="every table on tiny sizes, one run")
    parser.add_argument("--only", default="pairs,search,distinct,progress,roads,against",
                        help="the tables to measure, of pairs,search,distinct,progress,roads,against")
    parser.add_argument("--against", metavar="DIR",
                        help="an earlier build's Python package directory (holding stackrun/), for table 6")
    parser.add_argument("--against-name", default="the earlier build", help="what table 6 calls that build")
    parser.add_argument("--road-child", nargs=2, metavar=("POPULATION", "CASES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.pairs, args.inputs = 1, 2000, [10, 100]
        args.search_size, args.search_inputs, args.generations = 200, 20, 2
    if args.road_child:
        road_child(args)
        return
    only = set(args.only.split(","))
    rng = random.Random(1)
    print("stackrun %s, %d CPUs, numba %s" % (stackrun.__version__, CPUS,
                                             "not installed" if numba_machine is None else
                                             numba_machine.numba.__version__))
    if "pairs" in only:
        pair_costs(args, rng)
    bred = whole_search(args) if "search" in only else None
    if "distinct" in only:
        distinct_once(args, rng, bred)
    if "progress" in only:
        progress_cost(args, rng)
    if "roads" in only:
        lane_roads(args)
    if "against" in only and args.against:
        against(args, rng)


if __name__ == "__main__":
    main()
