"""Deterministic benchmark workloads for stackrun, and Forth twins of the
single-program ones.

Each shape stresses one cost:

  values        parsing and formatting numbers: one program, one large batch
  blocks        reading, compiling and running many small programs that run
                to their end
  random-words  many small programs of words drawn without regard to depth:
                most underflow at once and their batches go unrun
  tiny          many tiny programs with few values, some with none
  population    a population of programs, each on the same 64 inputs
  batches       search-like programs, each on its own batch of 100,000 values
  cases         search-like programs, each on its own batch of 1,000 values
  long          one long program run to its end on two million values
  deep          a program that grows the stack to 50,001 values
  static        a program that can never end in a result

Every shape takes a scale, which multiplies its number of blocks (or of
values, for a single-program shape) and never the length of a program: a
smaller slice does the same work per byte.
"""

import random

LIMIT = 10**9

# Each instruction in Forth, with truncating division and remainder.
FORTH = {
    "POP": "drop",
    "INV": "negate",
    "DUP": "dup",
    "SWP": "swap",
    "ADD": "+",
    "SUB": "-",
    "MUL": "*",
    "DIV": ">r s>d r> sm/rem nip",
    "MOD": ">r s>d r> sm/rem drop",
}


def forth_words(program):
    out = []
    words = program.split()
    i = 0
    while i < len(words):
        w = words[i]
        if w == "NUM":
            out.append(words[i + 1])
            i += 2
            continue
        out.append(FORTH.get(w, ""))
        i += 1
    return " ".join(x for x in out if x)


def _values(rng, n, lo=-LIMIT, hi=LIMIT):
    return [str(rng.randint(lo, hi)) for _ in range(n)]


def _count(n, scale):
    return max(1, round(n * scale))


# Instructions of a depth-aware program: (word, values taken, values left,
# weight). Arithmetic of every kind is mixed in; constants are small.
_STEPS = [
    ("NUM", 0, 1, 6),
    ("DUP", 1, 2, 1),
    ("SWP", 2, 2, 1),
    ("POP", 1, 0, 1),
    ("INV", 1, 1, 1),
    ("ADD", 2, 1, 3),
    ("SUB", 2, 1, 3),
    ("MUL", 2, 1, 3),
    ("DIV", 2, 1, 1),
    ("MOD", 2, 1, 1),
]


def _fits(depth, left, steer):
    """The steps allowed with `depth` values held and `left` words to go,
    as (word, depth after, words used) and their cumulative weights."""
    fits, weights, total = [], [], 0
    for word, takes, leaves, weight in _STEPS:
        cost = 2 if word == "NUM" else 1
        after = depth - takes + leaves
        if depth < takes or cost > left or after < 1:
            continue
        if steer and after - 1 > left - cost:
            continue
        total += weight
        fits.append((word, after, cost))
        weights.append(total)
    return fits, weights


_FITS = {}


def running_program(rng, words, steer=True):
    """A random program of exactly `words` words (NUM and its operand are
    two) that never underflows. Steered, it also ends with one value: no
    step leaves more values than the words left can take away. INV fits
    everywhere, so a step always exists."""
    depth, left, out = 1, words, []
    while left > 0:
        key = (depth, left, steer)
        if key not in _FITS:
            _FITS[key] = _fits(*key)
        fits, weights = _FITS[key]
        word, depth, cost = rng.choices(fits, cum_weights=weights)[0]
        left -= cost
        out.append("NUM %d" % rng.randint(-99, 99) if word == "NUM" else word)
    return " ".join(out)


def _running_blocks(rng, count, words, values, steered=0.9):
    """count blocks of depth-aware programs, nine in ten steered to one
    value; words and values are (lo, hi) ranges, values are small."""
    blocks = []
    for _ in range(count):
        program = running_program(rng, rng.randint(*words), rng.random() < steered)
        blocks.append((program, _values(rng, rng.randint(*values), -1000, 1000)))
    return blocks


def values_shape(rng, scale):
    program = "DUP NUM 7 MOD SWP NUM 3 DIV ADD NUM 2 SUB"
    return [(program, _values(rng, _count(10_000_000, scale)))]


def blocks_shape(rng, scale):
    return _running_blocks(rng, _count(1_000_000, scale), (2, 20), (1, 4))


def tiny_shape(rng, scale):
    return _running_blocks(rng, _count(300_000, scale), (0, 14), (0, 4))


def population_shape(rng, scale):
    inputs = _values(rng, 64, -1000, 1000)
    return [(running_program(rng, rng.randint(8, 12), rng.random() < 0.9), inputs)
            for _ in range(_count(100_000, scale))]


def _search_blocks(rng, count, values):
    """count search-like programs of 8 to 12 words, nine in ten steered to
    one value, each on `values` small values of its own."""
    return [(running_program(rng, rng.randint(8, 12), rng.random() < 0.9), _values(rng, values, -1000, 1000))
            for _ in range(count)]


def batches_shape(rng, scale):
    return _search_blocks(rng, _count(100, scale), 100_000)


def cases_shape(rng, scale):
    return _search_blocks(rng, _count(10_000, scale), 1_000)


def random_words_shape(rng, scale):
    ops = ["NUM", "NUM", "POP", "INV", "DUP", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"]
    blocks = []
    for _ in range(_count(1_000_000, scale)):
        words = []
        for _ in range(rng.randint(0, 12)):
            w = rng.choice(ops)
            words.append("NUM %d" % rng.randint(-99, 99) if w == "NUM" else w)
        blocks.append((" ".join(words), _values(rng, rng.randint(0, 4), -1000, 1000)))
    return blocks


def long_program(rng, pieces=800):
    """About 5,000 instructions over every instruction. Each piece maps the
    value one to one (mod a prime) and keeps it below 30000 in magnitude,
    dividing only by non-zero constants: every input runs to the end, and
    the result keeps depending on the input."""
    p = 29989
    words = ["NUM %d MOD" % p]
    for _ in range(pieces):
        c = rng.randint(2, p - 1)
        k = rng.randint(2, 30)
        words.append(rng.choice([
            "NUM %d MUL NUM %d ADD NUM %d MOD" % (k, c, p),
            "DUP NUM %d DIV ADD NUM %d MOD" % (k, p),
            "INV NUM %d SUB NUM %d MOD" % (c, p),
            "DUP NUM %d MOD SWP NUM %d DIV NUM %d MUL ADD" % (k, k, k),
            "DUP DUP MUL POP",
            "NUM %d SWP SUB NUM %d MOD" % (c, p),
        ]))
    return " ".join(words)


def long_shape(rng, scale):
    return [(long_program(rng), _values(rng, _count(2_000_000, scale)))]


def deep_shape(rng, scale):
    program = " ".join(["DUP"] * 50_000 + ["ADD"] * 50_000)
    # 50,001 * x stays in range for |x| <= 19999: most runs give a result.
    return [(program, _values(rng, _count(2_000, scale), -20_000, 20_000))]


def static_shape(rng, scale):
    words = ["NUM %d" % rng.randint(-LIMIT, LIMIT) if i % 2 else rng.choice(["ADD", "SUB"])
             for i in range(9_999)]
    # NUM, op pairs keep one value; the final NUM leaves two.
    program = " ".join(["NUM 1"] + words[1:] + ["NUM 5"])
    return [(program, _values(rng, _count(20_000, scale)))]


SHAPES = {
    "values": values_shape,
    "blocks": blocks_shape,
    "tiny": tiny_shape,
    "population": population_shape,
    "batches": batches_shape,
    "cases": cases_shape,
    "random-words": random_words_shape,
    "long": long_shape,
    "deep": deep_shape,
    "static": static_shape,
}

# The shapes of one program, which have a Forth twin.
SINGLE = {"values", "long", "deep", "static"}


def blocks_for(shape, scale=1.0, seed=1):
    return SHAPES[shape](random.Random(seed), scale)


def _block(program, values):
    return "%s END %d\n%s\n" % (program, len(values), "\n".join(values))


def stackrun_text(blocks):
    return "".join(_block(p, v) for p, v in blocks) + "QUIT\n"


def empty_program_text(blocks):
    return "".join(_block("", v) for _, v in blocks) + "QUIT\n"


def forth_text(blocks):
    """One colon definition, then one line per value."""
    out = []
    for i, (program, values) in enumerate(blocks):
        out.append(": p%d %s ;\n" % (i, forth_words(program)))
        out.extend("%s p%d . clearstack\n" % (v, i) for v in values)
    out.append("bye\n")
    return "".join(out)
