#!/usr/bin/env bash
# pip and the wheel, without the network: a copy of the source installed by
# `pip install --no-build-isolation .` into a venv of the system's
# interpreter, then imported and its tests run from outside the source;
# a source distribution made by `python3 -m build --sdist`, and from it a
# wheel by `python3 -m build --wheel`, installed into another venv.
set -euo pipefail
source=$1
binary=$2  # the filter, which the module's tests compare against
python=${3:-/usr/bin/python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 CMAKE_BUILD_PARALLEL_LEVEL=2
unset PYTHONPATH

# What a checkout holds, without its builds.
copy() {
  mkdir "$1"
  tar -C "$source" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='*.egg-info' -cf - . |
    tar -C "$1" -xf -
}

# Whichever interpreter runs pip gets the package: here the venv's.
copy "$tmp/src"
"$python" -m venv --system-site-packages "$tmp/venv"
(cd "$tmp/src" && "$tmp/venv/bin/pip" install -q --no-build-isolation .)
cd "$tmp"
"$tmp/venv/bin/python" - "$tmp/venv" <<'PY'
import sys, stackrun
assert stackrun.__file__.startswith(sys.argv[1]), stackrun.__file__
assert stackrun.compile("DUP MUL").run([7]).values.tolist() == [49]
PY
STACKRUN=$binary PATH=$(dirname "$binary"):$PATH "$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider "$tmp/src/python/tests"
# The installed files alone, not the copy they were built from.
rm -rf "$tmp/src"
"$tmp/venv/bin/python" -c 'import stackrun; stackrun.compile("INV")'

# The wheel built from the source distribution, which must hold all that
# the build needs.
copy "$tmp/src2"
"$python" -m build --sdist --no-isolation --outdir "$tmp/dist" "$tmp/src2" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; exit 1; }
mkdir "$tmp/unpacked"
tar -xzf "$tmp"/dist/stackrun-*.tar.gz -C "$tmp/unpacked"
"$python" -m build --wheel --no-isolation --outdir "$tmp/dist" "$tmp"/unpacked/stackrun-* >>"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; exit 1; }
wheel=$(ls "$tmp"/dist/stackrun-*.whl)
"$python" -m zipfile -l "$wheel" > "$tmp/wheel.contents"
grep -q '^stackrun/_stackrun\..*\.so ' "$tmp/wheel.contents" || { echo "no extension module in $wheel"; exit 1; }
"$python" -m venv --system-site-packages "$tmp/venv2"
"$tmp/venv2/bin/pip" install -q "$wheel"
"$tmp/venv2/bin/python" -c 'import stackrun; assert stackrun.evaluate(["ADD"], [1]).kinds.tolist() == [[1]]'
echo "pip: ok"
