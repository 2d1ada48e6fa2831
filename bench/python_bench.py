#!/usr/bin/env python3
"""stackrun.evaluate against the other roads from Python, side by side.

One population of 1,000 programs (2 to 14 words that run to their end,
with some value errors) on 1,000 inputs, evaluated by
  - stackrun.evaluate, with one thread, 2, 4, 8 and every CPU;
  - the numpy evaluator a user would otherwise write: one array per stack
    slot, masks for the errors;
  - the coprocess client (stackrun.Coprocess): one block per program
    through a stackrun process.
All three must give the same answers; then the best of --runs timings of
each is printed, and the ratios to stackrun.evaluate with one thread.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--runs 5] [--binary build/stackrun]
"""

import argparse
import os
import random
import time

import numpy as np

import stackrun

LIMIT = 10**9
TAKES = {"POP": 1, "INV": 1, "DUP": 1, "SWP": 2, "ADD": 2, "SUB": 2, "MUL": 2, "DIV": 2, "MOD": 2}


def random_program(rng):
    """2 to 14 words that never find too few values, and end with one."""
    words, depth = [], 1
    for _ in range(rng.randrange(1, 8)):
        w = rng.choice(["NUM", "DUP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD", "ADD", "MUL"])
        if w == "NUM" or (w != "DUP" and TAKES[w] > depth):
            words.append("NUM %d" % rng.choice([rng.randint(-9, 9), rng.randint(-999, 999)]))
            depth += 1
        else:
            words.append(w)
            depth += {"DUP": 1, "INV": 0, "SWP": 0}.get(w, -1)
    while depth > 1:
        words.append(rng.choice(["ADD", "SUB", "MUL", "DIV"]))
        depth -= 1
    return " ".join(words)


# --- The numpy evaluator a user would write. ---------------------------------------------------------

def numpy_run(text, x):
    """One program on an int64 array: (values, kinds), by the rules of the machine."""
    stack = [x]
    failed = np.zeros(x.shape, dtype=bool)  # lanes that met a value error
    kind = stackrun.Kind.RESULT
    words = iter(text.split())
    for w in words:
        if w == "NUM":
            k = int(next(words))
            if -LIMIT <= k <= LIMIT:
                stack.append(np.full(x.shape, k, dtype=np.int64))
            continue
        if w not in TAKES:
            continue
        if len(stack) < TAKES[w]:
            kind = stackrun.Kind.UNDERFLOW
            break
        if w == "POP":
            stack.pop()
        elif w == "INV":
            stack[-1] = -stack[-1]
        elif w == "DUP":
            stack.append(stack[-1])
        elif w == "SWP":
            stack[-1], stack[-2] = stack[-2], stack[-1]
        else:
            b, a = stack.pop(), stack.pop()
            if w in ("DIV", "MOD"):
                zero = b == 0
                failed |= zero
                b = np.where(zero, 1, b)
                q = a // b
                q += (q < 0) & (q * b != a)  # toward zero, not down
                r = q if w == "DIV" else a - b * q
            else:
                r = a + b if w == "ADD" else a - b if w == "SUB" else a * b
                failed |= (r < -LIMIT) | (r > LIMIT)
            stack.append(r)
    if kind == stackrun.Kind.RESULT and len(stack) != 1:
        kind = stackrun.Kind.DEPTH_ERROR
    kinds = np.where(failed, stackrun.Kind.VALUE_ERROR, kind).astype(np.uint8)
    kinds[(x < -LIMIT) | (x > LIMIT)] = stackrun.Kind.INPUT_ERROR
    values = np.where(kinds == stackrun.Kind.RESULT, stack[-1] if stack else 0, 0).astype(np.int32)
    return values, kinds


def numpy_evaluate(programs, inputs):
    x = np.asarray(inputs, dtype=np.int64)
    rows = [numpy_run(text, x) for text in programs]
    return stackrun.Results(np.array([v for v, _ in rows]), np.array([k for _, k in rows]))


# --- The coprocess client. ---------------------------------------------------------------------------

def coprocess_evaluate(client, programs, inputs):
    inputs = [int(v) for v in inputs]
    return [client.evaluate(text, inputs) for text in programs]


def as_answers(results):
    values, kinds = results
    return [[int(v) if k == stackrun.Kind.RESULT else None for v, k in zip(vs, ks)]
            for vs, ks in zip(values, kinds)]


def best(runs, f):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5,
                        help="timings of each road; the best counts (default 5)")
    parser.add_argument("--programs", type=int, default=1000)
    parser.add_argument("--inputs", type=int, default=1000)
    parser.add_argument("--binary", default="build/stackrun", help="the stackrun binary for the coprocess")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    programs = [random_program(rng) for _ in range(args.programs)]
    inputs = np.array([rng.randint(-50_000, 50_000) for _ in range(args.inputs)], dtype=np.int64)
    compiled = [stackrun.compile(p) for p in programs]
    cpus = len(os.sched_getaffinity(0))

    want = stackrun.evaluate(compiled, inputs, threads=1)
    got = numpy_evaluate(programs, inputs)
    assert np.array_equal(got.values, want.values) and np.array_equal(got.kinds, want.kinds), "numpy differs"
    with stackrun.Coprocess(args.binary) as client:
        assert coprocess_evaluate(client, programs, inputs) == as_answers(want), "the coprocess differs"
        coprocess = best(args.runs, lambda: coprocess_evaluate(client, programs, inputs))
    numpy_time = best(args.runs, lambda: numpy_evaluate(programs, inputs))
    threads = sorted({t for t in (1, 2, 4, 8) if t <= cpus} | {cpus})
    evaluate = {t: best(args.runs, lambda: stackrun.evaluate(compiled, inputs, threads=t)) for t in threads}
    from_text = best(args.runs, lambda: stackrun.evaluate(programs, inputs, threads=1))

    one = evaluate[1]
    runs = args.programs * args.inputs
    print("%d programs x %d inputs (%d results), best of %d, %d CPUs"
          % (args.programs, args.inputs, int((want.kinds == 0).sum()), args.runs, cpus))
    print()
    print("| road | time | ns per run | over evaluate, one thread |")
    print("|---|---|---|---|")
    rows = [("numpy evaluator", numpy_time), ("coprocess client", coprocess),
            ("evaluate of text, one thread", from_text)]
    rows += [("evaluate, %d thread%s" % (t, "s" if t > 1 else ""), evaluate[t]) for t in threads]
    for name, seconds in rows:
        print("| %s | %.4f s | %.1f | %.2fx |" % (name, seconds, seconds * 1e9 / runs, seconds / one))
    print()
    print("all %d threads over one: %.2fx (target 0.6 x min(cores, 8) = %.1fx)"
          % (cpus, one / evaluate[cpus], 0.6 * min(cpus, 8)))
    print("numpy evaluator over evaluate, one thread: %.1fx (target 30x)" % (numpy_time / one))


if __name__ == "__main__":
    main()
