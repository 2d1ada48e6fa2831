"""Deterministic benchmark workloads for stackrun, and their Forth twins.

Each shape stresses one cost: `values` parsing and formatting numbers,
`blocks` reading and compiling many tiny programs, `long` and `deep` running
long programs, `static` a program that can never end in a result.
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


def _block(program, values):
    return "%s END %d\n%s\n" % (program, len(values), "\n".join(values))


def values_shape(rng):
    program = "DUP NUM 7 MOD SWP NUM 3 DIV ADD NUM 2 SUB"
    return [(program, _values(rng, 10_000_000))]


def blocks_shape(rng):
    ops = ["NUM", "NUM", "POP", "INV", "DUP", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"]
    blocks = []
    for _ in range(1_000_000):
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


def long_shape(rng):
    return [(long_program(rng), _values(rng, 50_000))]


def deep_shape(rng):
    program = " ".join(["DUP"] * 50_000 + ["ADD"] * 50_000)
    # 50,001 * x stays in range for |x| <= 19999: most runs give a result.
    return [(program, _values(rng, 2_000, -20_000, 20_000))]


def static_shape(rng):
    words = ["NUM %d" % rng.randint(-LIMIT, LIMIT) if i % 2 else rng.choice(["ADD", "SUB"])
             for i in range(9_999)]
    # NUM, op pairs keep one value; the final NUM leaves two.
    program = " ".join(["NUM 1"] + words[1:] + ["NUM 5"])
    return [(program, _values(rng, 20_000))]


SHAPES = {
    "values": values_shape,
    "blocks": blocks_shape,
    "long": long_shape,
    "deep": deep_shape,
    "static": static_shape,
}


def blocks_for(shape, seed=1):
    return SHAPES[shape](random.Random(seed))


def stackrun_text(blocks):
    return "".join(_block(p, v) for p, v in blocks) + "QUIT\n"


def empty_program_text(blocks):
    return "".join(_block("", v) for _, v in blocks) + "QUIT\n"


def forth_text(blocks):
    """One colon definition per block, then one line per value. For many
    random blocks, padding below the input keeps a short stack from reading
    past its bottom, and `catch` keeps a zero divisor from ending the file."""
    out = []
    guarded = len(blocks) > 1
    for i, (program, values) in enumerate(blocks):
        out.append(": p%d %s ;\n" % (i, forth_words(program)))
        for v in values:
            if guarded:
                out.append("0 0 0 0 0 0 0 0 0 0 0 0 0 %s ' p%d catch drop . clearstack\n" % (v, i))
            else:
                out.append("%s p%d . clearstack\n" % (v, i))
    out.append("bye\n")
    return "".join(out)
