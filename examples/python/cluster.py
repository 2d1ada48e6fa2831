#!/usr/bin/env python3
"""Evaluate a large population of programs across a Dask cluster.

stackrun.distributed.evaluate cuts the population into chunks of
programs, sends the inputs to every worker once, runs stackrun.evaluate
on each chunk on the workers (on all their cores, with the GIL released),
and joins the rows in population order, after it has checked that every
worker imports this stackrun. The result is then checked against one
stackrun.evaluate on this machine.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/cluster.py   # a local cluster
    PYTHONPATH=build/python /usr/bin/python3 examples/python/cluster.py --scheduler tcp://127.0.0.1:8786

Every worker needs the stackrun package (installed, or on its PYTHONPATH).
"""

import argparse
import logging
import random
import time

import numpy as np
from distributed import Client, LocalCluster

import stackrun
import stackrun.distributed

WORDS = ["NUM", "NUM", "DUP", "DUP", "POP", "INV", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"]


def population(rng, size):
    """Random programs of 1 to 12 words, compiled once here."""
    def text():
        words = [rng.choice(WORDS) for _ in range(rng.randrange(1, 13))]
        return " ".join("NUM %d" % rng.randint(-100, 100) if w == "NUM" else w for w in words)

    return [stackrun.compile(text()) for _ in range(size)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="workers of the local cluster (default 2)")
    parser.add_argument("--threads", type=int, default=None, help="threads per evaluate (default: every CPU)")
    parser.add_argument("--programs", type=int, default=200_000, help="population size (default 200000)")
    parser.add_argument("--inputs", type=int, default=64, help="inputs per program (default 64)")
    parser.add_argument("--chunk", type=int, default=10_000, help="programs per task (default 10000)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    programs = population(rng, args.programs)
    inputs = np.array([rng.randint(-1000, 1000) for _ in range(args.inputs)], dtype=np.int64)
    if args.scheduler:
        client = Client(args.scheduler)
        client.wait_for_workers(1, timeout=60)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None,
                               silence_logs=logging.ERROR)
        client = Client(cluster)
    with client:
        workers = len(client.scheduler_info()["workers"])
        start = time.perf_counter()
        results = stackrun.distributed.evaluate(client, programs, inputs, args.threads, chunk=args.chunk)
        seconds = time.perf_counter() - start
    here = stackrun.evaluate(programs, inputs, threads=args.threads)
    same = np.array_equal(results.values, here.values) and np.array_equal(results.kinds, here.kinds)
    runs = results.kinds.size
    print("%d programs x %d inputs on %d workers: %d runs, %d results, %.2f s"
          % (len(programs), len(inputs), workers, runs, int((results.kinds == stackrun.Kind.RESULT).sum()),
             seconds))
    print("the same as one evaluate here" if same else "DIFFERENT from one evaluate here")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
