#!/usr/bin/env python3
"""Evolve a stackrun program that reproduces a target function on 64 points.

A compact genetic search: a population of random programs is scored with
one stackrun.evaluate per generation; the fittest survive unchanged, and
the rest of the next generation are mutated children of winners of small
tournaments. One line per generation tells how the best program does.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/evolve.py [--seed N]
"""

import argparse
import random

import numpy as np

import stackrun

POINTS = np.arange(-32, 32)
TARGET = POINTS * POINTS - 3 * POINTS + 2  # e.g. DUP NUM 3 SUB MUL NUM 2 ADD
WORDS = ["DUP", "SWP", "POP", "INV", "ADD", "SUB", "MUL", "DIV", "MOD"]
MISS = 10**6  # the cost of a point the program gets no result on


def random_word(rng):
    return "NUM %d" % rng.randint(-9, 9) if rng.random() < 0.35 else rng.choice(WORDS)


def mutate(rng, words, other):
    """A child: one word replaced, inserted or deleted, or a crossover with `other`."""
    words = list(words)
    r = rng.random()
    i = rng.randrange(len(words) + 1)
    if r < 0.3 and words:
        words[min(i, len(words) - 1)] = random_word(rng)
    elif r < 0.6:
        words.insert(i, random_word(rng))
    elif r < 0.8 and words:
        del words[min(i, len(words) - 1)]
    else:
        words = words[:i] + other[rng.randrange(len(other) + 1):]
    return words[:20]


def costs(results):
    """Per program: the summed error over the points, a miss costing MISS."""
    error = np.abs(results.values.astype(np.int64) - TARGET)
    error = np.where(results.kinds == stackrun.Kind.RESULT, np.minimum(error, MISS), MISS)
    return error.sum(axis=1)


def evolve(seed=1, size=2000, generations=100, out=print):
    rng = random.Random(seed)
    population = [[random_word(rng) for _ in range(rng.randrange(1, 6))] for _ in range(size)]
    for generation in range(generations):
        results = stackrun.evaluate([" ".join(p) for p in population], POINTS)
        cost = costs(results) + np.array([len(p) for p in population])  # shorter wins a tie
        order = np.argsort(cost, kind="stable")
        best = int(order[0])
        exact = int(((results.values[best] == TARGET) & (results.kinds[best] == stackrun.Kind.RESULT)).sum())
        error = cost[best] - len(population[best])
        out("generation %3d: %2d/%d points exact, error %d: %s"
            % (generation, exact, len(POINTS), error, " ".join(population[best])))
        if exact == len(POINTS):
            return " ".join(population[best])

        def winner():
            return population[min(rng.sample(range(size), 5), key=lambda i: cost[i])]

        elite = [population[i] for i in order[: size // 20]]
        population = elite + [mutate(rng, winner(), winner()) for _ in range(size - len(elite))]
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=1, help="seed of the search (default 1)")
    parser.add_argument("--size", type=int, default=2000, help="programs per generation (default 2000)")
    parser.add_argument("--generations", type=int, default=100, help="at most this many (default 100)")
    args = parser.parse_args()
    found = evolve(args.seed, args.size, args.generations)
    print("found: %s" % found if found else "not found")
    return 0 if found else 1


if __name__ == "__main__":
    raise SystemExit(main())
