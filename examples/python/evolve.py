#!/usr/bin/env python3
"""Evolve a stackrun program that reproduces a target function on 64 points.

A compact genetic search on arrays: the population is two numpy arrays,
the instructions (Op values) and operands of programs of LENGTH
instructions, shorter ones padded with NOP. Each generation is scored
with one stackrun.score call, without the table of every run; the
fittest survive unchanged, and the rest are children of winners of small
tournaments, made by crossover and point mutation on whole arrays at
once. One line per generation tells how the best program does.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/evolve.py [--seed N]
"""

import argparse

import numpy as np

import stackrun
from stackrun import Op

POINTS = np.arange(-32, 32)
TARGET = POINTS * POINTS - 3 * POINTS + 2  # e.g. DUP NUM 3 SUB MUL NUM 2 ADD
LENGTH = 12
# What a point mutation draws: NUM a third of the time, else a command, or
# NOP (which shortens the program).
CHOICES = np.array([Op.NUM] * 5 + [Op.DUP, Op.SWP, Op.POP, Op.INV, Op.ADD, Op.SUB, Op.MUL, Op.DIV, Op.MOD,
                    Op.NOP, Op.NOP, Op.NOP, Op.NOP], dtype=np.uint8)
MISS = 1e6  # the cost of a point the program gets no result on


def random_genes(rng, shape):
    return rng.choice(CHOICES, size=shape), rng.integers(-9, 10, size=shape)


def population(ops, operands):
    """The rows of ops and operands as a Population (the NOPs do nothing)."""
    offsets = np.arange(0, ops.size + 1, ops.shape[1])
    return stackrun.Population.from_arrays(ops.ravel(), operands.ravel(), offsets)


def text(ops, operands):
    """A program's text without its NOPs."""
    keep = ops != Op.NOP
    return stackrun.Program.from_arrays(ops[keep], operands[keep]).text


def evolve(seed=1, size=2000, generations=100, out=print):
    rng = np.random.default_rng(seed)
    ops, operands = random_genes(rng, (size, LENGTH))
    ops[:, rng.integers(1, 6):] = Op.NOP  # short programs to begin with
    for generation in range(generations):
        pop = population(ops, operands)
        error = stackrun.score(pop, POINTS, TARGET, penalty=MISS)
        cost = error + (ops != Op.NOP).sum(axis=1)  # shorter wins a tie
        best = int(np.argmin(cost))
        exact = int(stackrun.score(pop[best:best + 1], POINTS, TARGET, loss="hits")[0])
        out("generation %3d: %2d/%d points exact, error %d: %s"
            % (generation, exact, len(POINTS), error[best], text(ops[best], operands[best])))
        if exact == len(POINTS):
            return text(ops[best], operands[best])

        children = size - size // 20
        elite = np.argsort(cost, kind="stable")[: size - children]
        entrants = rng.integers(0, size, size=(2, children, 5))  # two tournaments of 5 per child
        a, b = np.take_along_axis(entrants, np.argmin(cost[entrants], axis=2)[..., None], axis=2)[..., 0]
        take_a = np.arange(LENGTH) < rng.integers(0, LENGTH + 1, size=(children, 1))  # one-point crossover
        child_ops = np.where(take_a, ops[a], ops[b])
        child_operands = np.where(take_a, operands[a], operands[b])
        mutated = rng.random((children, LENGTH)) < 0.08
        new_ops, new_operands = random_genes(rng, (children, LENGTH))
        child_ops[mutated], child_operands[mutated] = new_ops[mutated], new_operands[mutated]
        ops = np.concatenate([ops[elite], child_ops])
        operands = np.concatenate([operands[elite], child_operands])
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
