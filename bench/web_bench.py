#!/usr/bin/env python3
"""What the playground's WebAssembly costs: its size, and answers per
second against the native build on the same programs and inputs.

Every round times, in turn (so that a change in the machine's load falls
on all of them alike):
  - wasm: the page's own call (build/web/stackrun.js under node, the
    engine of Chromium): program text and input text in, the answer
    lines out, as the page does on every keystroke;
  - filter: the native filter, `stackrun --explain -j 1`, on the same
    programs and inputs as one stream: text in, the same lines out;
  - library: the native library alone, Program.run on an int64 array
    (no reading, no writing).
The answers of wasm and the filter must be the same bytes. The best of
--runs rounds is printed, with the ratios to wasm.

    make web python
    PYTHONPATH=build/python /usr/bin/python3 bench/web_bench.py [--runs 3] [--inputs 100000]
"""

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

import numpy as np

import stackrun

ROOT = pathlib.Path(__file__).resolve().parents[1]
TAKES = {"POP": 1, "INV": 1, "DUP": 1, "SWP": 2, "ADD": 2, "SUB": 2, "MUL": 2, "DIV": 2, "MOD": 2}
LIMIT = 10**9

# Loads the module once, then answers each program on the inputs as the
# page does, and prints the seconds and the answers.
NODE = r"""
const fs = require("fs");
const [module, work] = process.argv.slice(-2);
const { programs, inputs } = JSON.parse(fs.readFileSync(work, "utf8"));
require(module)().then((m) => {
  const call = (name, ...texts) => {
    const ps = texts.map((t) => { const n = m.lengthBytesUTF8(t) + 1; const p = m._malloc(n); m.stringToUTF8(t, p, n); return p; });
    const r = m.UTF8ToString(m["_" + name](...ps));
    ps.forEach((p) => m._free(p));
    return JSON.parse(r);
  };
  const start = process.hrtime.bigint();
  const answers = programs.map((p) => {
    call("playground_answers", p, inputs);
    return m.UTF8ToString(m._playground_lines()).slice(0, -1);
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ seconds, answers }));
});
"""


def random_program(rng):
    """2 to 14 words that never find too few values, and end with one
    (those of bench/python_bench.py)."""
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--programs", type=int, default=20)
    ap.add_argument("--inputs", type=int, default=100_000)
    ap.add_argument("--module", default=str(ROOT / "build" / "web" / "stackrun.js"))
    ap.add_argument("--page", default=str(ROOT / "build" / "web" / "index.html"))
    ap.add_argument("--binary", default=str(ROOT / "build" / "stackrun"))
    args = ap.parse_args()

    rng = random.Random(18)
    programs = [random_program(rng) for _ in range(args.programs)]
    values = [rng.randrange(-3000, 3000) if rng.random() < 0.8 else rng.randrange(-LIMIT, LIMIT + 1)
              for _ in range(args.inputs)]
    inputs = " ".join(map(str, values))
    array = np.array(values, dtype=np.int64)
    compiled = [stackrun.Program(p) for p in programs]
    stream = "".join(f"{p} END {len(values)} {inputs}\n" for p in programs) + "QUIT\n"
    answers = len(programs) * len(values)

    best = {"wasm": float("inf"), "filter": float("inf"), "library": float("inf")}
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "work.json")
        with open(work, "w") as f:
            json.dump({"programs": programs, "inputs": inputs}, f)
        env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
        for _ in range(args.runs):
            out = subprocess.run(["node", "-e", NODE, os.path.abspath(args.module), work], capture_output=True,
                                 check=True, env=env).stdout
            wasm = json.loads(out)
            best["wasm"] = min(best["wasm"], wasm["seconds"])

            start = time.perf_counter()
            filtered = subprocess.run([args.binary, "--explain", "-j", "1"], input=stream.encode(),
                                      capture_output=True, check=True).stdout
            best["filter"] = min(best["filter"], time.perf_counter() - start)
            if filtered.decode() != "".join(a + "\n\n" for a in wasm["answers"]):
                sys.exit("web_bench: the page's answers differ from the filter's")

            start = time.perf_counter()
            for p in compiled:
                p.run(array)
            best["library"] = min(best["library"], time.perf_counter() - start)

    print(f"page: {os.path.getsize(args.page):,} bytes (module {os.path.getsize(args.module):,}, "
          "the WebAssembly inside it as base64)")
    print(f"{args.programs} programs x {args.inputs:,} inputs, best of {args.runs}:")
    for name, seconds in best.items():
        print(f"  {name:8} {answers / seconds / 1e6:8.2f} million answers/s  "
              f"{best['wasm'] / seconds:6.2f} x wasm")


if __name__ == "__main__":
    main()
