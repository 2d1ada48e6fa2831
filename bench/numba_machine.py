"""The machine as a numba-compiled evaluator: what a Python user would write instead of stackrun.

Programs come as arrays (ops, operands, offsets), as stackrun.Population
gives them; the programs run in parallel (prange), and each instruction
runs over all the cases in the innermost loop, which numba vectorises. A
program's stack depth after each instruction does not depend on the input
(so an underflow is met by every case at once): one depth for all the cases,
and a kind per case for those that meet a value error or an input outside
the range. Needs Debian's python3-numba; bench/gp_bench.py uses it only when
it imports.
"""

import numba
import numpy as np

LIMIT = 10**9
RESULT, UNDERFLOW, VALUE_ERROR, DEPTH_ERROR, INPUT_ERROR = range(5)
NUM, POP, INV, DUP, SWP, ADD, SUB, MUL, DIV, MOD, NOP = range(11)
TAKES = np.array([0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 0], dtype=np.int64)


@numba.njit(parallel=True, nogil=True)
def _evaluate(ops, operands, offsets, inputs, values, kinds, takes):
    cases = inputs.shape[0]
    for p in numba.prange(offsets.shape[0] - 1):
        first, last = offsets[p], offsets[p + 1]
        stack = np.empty((last - first + 1, cases), dtype=np.int64)
        kind = kinds[p]
        for j in range(cases):
            x = inputs[j]
            kind[j] = INPUT_ERROR if x < -LIMIT or x > LIMIT else RESULT
            stack[0, j] = x
        depth = 1
        for i in range(first, last):
            op = ops[i]
            if depth < takes[op]:
                for j in range(cases):
                    if kind[j] == RESULT:
                        kind[j] = UNDERFLOW
                depth = -1
                break
            if op == NUM:
                k = operands[i]
                if -LIMIT <= k <= LIMIT:
                    for j in range(cases):
                        stack[depth, j] = k
                    depth += 1
            elif op == POP:
                depth -= 1
            elif op == INV:
                for j in range(cases):
                    stack[depth - 1, j] = -stack[depth - 1, j]
            elif op == DUP:
                for j in range(cases):
                    stack[depth, j] = stack[depth - 1, j]
                depth += 1
            elif op == SWP:
                for j in range(cases):
                    a = stack[depth - 2, j]
                    stack[depth - 2, j] = stack[depth - 1, j]
                    stack[depth - 1, j] = a
            elif op != NOP:
                for j in range(cases):
                    a = stack[depth - 2, j]
                    b = stack[depth - 1, j]
                    if op == ADD:
                        r = a + b
                    elif op == SUB:
                        r = a - b
                    elif op == MUL:
                        r = a * b
                    elif b == 0:
                        r = LIMIT + 1  # a zero divisor: a value error
                    else:
                        q = abs(a) // abs(b)  # division toward zero
                        if (a < 0) != (b < 0):
                            q = -q
                        r = q if op == DIV else a - b * q
                    if (r < -LIMIT or r > LIMIT) and kind[j] == RESULT:
                        kind[j] = VALUE_ERROR
                    stack[depth - 2, j] = r
                depth -= 1
        for j in range(cases):
            if kind[j] == RESULT and depth != 1:
                kind[j] = DEPTH_ERROR
            values[p, j] = stack[0, j] if kind[j] == RESULT else 0


def evaluate(ops, operands, offsets, inputs):
    """(values, kinds) of every program on every input, as stackrun.evaluate gives them."""
    inputs = np.ascontiguousarray(inputs, dtype=np.int64)
    values = np.empty((len(offsets) - 1, len(inputs)), dtype=np.int32)
    kinds = np.empty(values.shape, dtype=np.uint8)
    _evaluate(np.ascontiguousarray(ops, dtype=np.uint8), np.ascontiguousarray(operands, dtype=np.int64),
              np.ascontiguousarray(offsets, dtype=np.int64), inputs, values, kinds, TAKES)
    return values, kinds


def threads(n):
    """Runs numba's parallel loops on n threads (None: all of them)."""
    numba.set_num_threads(numba.config.NUMBA_NUM_THREADS if n is None else n)
