#!/usr/bin/env python3
"""A DEAP search whose whole population is scored by one stackrun.score call.

DEAP (Debian python3-deap) runs one of its usual loops,
algorithms.eaMuPlusLambda, with its own selection, crossover and mutation
over individuals that are lists of (Op, operand) genes. The loop scores
the individuals it has changed
with toolbox.map(toolbox.evaluate, individuals), one call of evaluate per
individual; here map is replaced by a function that scores all of them
in one stackrun.score call, which runs them on every core in the same
pass as the fitness, without the table of every run.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/deap_search.py [--seed N]
"""

import argparse
import random

import numpy as np
from deap import algorithms, base, creator, tools

import stackrun
from stackrun import Op

POINTS = np.arange(-32, 32)
TARGET = POINTS * POINTS - 3 * POINTS + 2
LENGTH = 12
OPS = [Op.NUM] * 5 + [Op.DUP, Op.SWP, Op.POP, Op.INV, Op.ADD, Op.SUB, Op.MUL, Op.DIV, Op.MOD] + [Op.NOP] * 4
MISS = 1e6  # the cost of a point the program gets no result on

creator.create("Cost", base.Fitness, weights=(-1.0,))
creator.create("Individual", list, fitness=creator.Cost)


def gene(rng):
    return (int(rng.choice(OPS)), rng.randint(-9, 9))


def mutate(individual, rng, indpb):
    for i in range(len(individual)):
        if rng.random() < indpb:
            individual[i] = gene(rng)
    return (individual,)


def population(individuals):
    """The individuals as one stackrun.Population (the NOPs do nothing)."""
    genes = np.array([ind for ind in individuals], dtype=np.int64).reshape(-1, 2)
    offsets = np.arange(0, len(genes) + 1, LENGTH)
    return stackrun.Population.from_arrays(genes[:, 0], genes[:, 1], offsets)


class ScoreAll:
    """toolbox.map for evaluate: every individual scored by one stackrun.score call."""

    def __init__(self):
        self.calls = self.scored = 0

    def __call__(self, evaluate, individuals):
        individuals = list(individuals)
        self.calls += 1
        self.scored += len(individuals)
        error = stackrun.score(population(individuals), POINTS, TARGET, penalty=MISS)
        size = np.array([sum(op != Op.NOP for op, _ in ind) for ind in individuals])
        return [(cost,) for cost in (error + size).tolist()]  # shorter wins a tie


def text(individual):
    genes = [(op, k) for op, k in individual if op != Op.NOP]
    return stackrun.Program.from_arrays([op for op, _ in genes], [k for _, k in genes]).text


def search(seed=1, size=2000, generations=40, verbose=True):
    rng = random.Random(seed)
    random.seed(seed)  # DEAP's loop and operators draw from the random module
    score_all = ScoreAll()
    toolbox = base.Toolbox()
    toolbox.register("individual", tools.initRepeat, creator.Individual, lambda: gene(rng), LENGTH)
    toolbox.register("population", tools.initRepeat, list, toolbox.individual)
    toolbox.register("evaluate", lambda individual: None)  # never called: map scores them all at once
    toolbox.register("map", score_all)
    toolbox.register("mate", tools.cxOnePoint)
    toolbox.register("mutate", mutate, rng=rng, indpb=0.08)
    toolbox.register("select", tools.selTournament, tournsize=5)
    best = tools.HallOfFame(1)
    stats = tools.Statistics(lambda ind: ind.fitness.values[0])
    stats.register("min", np.min)
    algorithms.eaMuPlusLambda(toolbox.population(n=size), toolbox, mu=size, lambda_=size, cxpb=0.6, mutpb=0.4,
                              ngen=generations, stats=stats, halloffame=best, verbose=verbose)
    found = best[0]
    hits = int(stackrun.score(population([found]), POINTS, TARGET, loss="hits")[0])
    print("scored %d programs in %d calls of stackrun.score" % (score_all.scored, score_all.calls))
    print("best: %d/%d points exact, cost %d: %s" % (hits, len(POINTS), found.fitness.values[0], text(found)))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=1, help="seed of the search (default 1)")
    parser.add_argument("--size", type=int, default=2000, help="individuals per generation (default 2000)")
    parser.add_argument("--generations", type=int, default=40, help="generations (default 40)")
    args = parser.parse_args()
    search(args.seed, args.size, args.generations)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
