#!/usr/bin/env python3
"""Writes the playground as one self-contained page: web/index.html with
its style, the library compiled to WebAssembly (the script Emscripten made,
with the module inside it) and the page's script put in place.

    bundle.py INDEX.html STYLE.css MODULE.js SCRIPT.js OUT.html
"""
import sys


def main(index, style, module, script, out):
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    page = read(index)
    parts = {"/* @STYLE@ */": read(style), "/* @MODULE@ */": read(module), "/* @SCRIPT@ */": read(script)}
    for mark, text in parts.items():
        # Inside <script> and <style>, only this sequence ends the element.
        if "</" in text and ("</script" in text.lower() or "</style" in text.lower()):
            sys.exit(f"bundle.py: {mark} holds a closing tag")
        if page.count(mark) != 1:
            sys.exit(f"bundle.py: {index} must hold {mark} once")
        page = page.replace(mark, text)
    with open(out, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main(*sys.argv[1:])
