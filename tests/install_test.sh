#!/usr/bin/env bash
# Installs the build to a fresh prefix, checks that it holds only the
# public header, imports the Python package from it, builds the embed
# example against that install twice (CMake package, pkg-config) and runs
# both, checks a consumer's outcomes against the reference model; then
# uninstalls another install.
set -euo pipefail
build=$1
source=$2
model=$3  # reference-outcomes: the reference model's answers to cases
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/stackrun share/man/man1/stackrun.1.gz share/doc/stackrun/copyright include/stackrun/stackrun.hpp \
         share/bash-completion/completions/stackrun \
         "$libdir/cmake/stackrun/stackrunConfig.cmake" "$libdir/cmake/stackrun/stackrunConfigVersion.cmake" \
         "$libdir/pkgconfig/stackrun.pc"; do
  [[ -e $tmp/prefix/$f ]] || { echo "missing after install: $f"; exit 1; }
done
"$tmp/prefix/bin/stackrun" < "$source/examples/demo.txt" | cmp - "$source/examples/demo.out"

# The one public header, and no internal one beside it.
headers=$(cd "$tmp/prefix" && find include -type f | sort)
[[ $headers == include/stackrun/stackrun.hpp ]] || { echo "installed headers: $headers"; exit 1; }
# It stands alone, warning-free, as C++20; pkg-config leaves the standard
# to the consumer, and the header says what it needs.
printf '#include <stackrun/stackrun.hpp>\nint main() { return stackrun::run(stackrun::compile("NUM 2 MUL"), 21).value == 42 ? 0 : 1; }\n' \
  > "$tmp/alone.cpp"
alone_flags=$(PKG_CONFIG_PATH="$tmp/prefix/$libdir/pkgconfig" pkg-config --cflags --libs stackrun)
[[ $alone_flags != *-std=* ]] || { echo "pkg-config sets the language standard: $alone_flags"; exit 1; }
# shellcheck disable=SC2086
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$tmp/alone.cpp" $alone_flags -o "$tmp/alone"
"$tmp/alone"
# shellcheck disable=SC2086
if c++ -std=c++17 -c "$tmp/alone.cpp" $alone_flags -o "$tmp/alone17.o" 2>"$tmp/alone17.err"; then
  echo "the header compiled as C++17"; exit 1
fi
grep -q 'needs C++20 or later' "$tmp/alone17.err" || { cat "$tmp/alone17.err"; exit 1; }

# The Python package, when the build has it: importable from the prefix alone.
if compgen -G "$build/python/stackrun/_stackrun*.so" >/dev/null; then
  site=$tmp/prefix/$(sed -n 's/^STACKRUN_PYTHON_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")
  for f in __init__.py _stackrun.pyi py.typed; do
    [[ -e $site/stackrun/$f ]] || { echo "missing after install: $site/stackrun/$f"; exit 1; }
  done
  python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
  # A sanitized module loads only with the sanitizer runtimes preloaded, as its own suite does.
  grep -q '^STACKRUN_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
    PYTHONPATH=$site "$python" -c '
import sys, stackrun
assert stackrun.__file__.startswith(sys.argv[1]), stackrun.__file__
assert stackrun.compile("DUP MUL").run([7]).values.tolist() == [49]' "$site"
fi

expected="$tmp/expected"
cat > "$expected" <<'OUT'
DUP MUL NUM 1 ADD      5/6 right, 1 errors
NUM 2 MUL NUM 1 ADD    2/6 right, 0 errors
DUP ADD                1/6 right, 0 errors
NUM 1 ADD DUP MUL      1/6 right, 1 errors
OUT

cmake -S "$source/examples/embed" -B "$tmp/embed" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/embed" >/dev/null
"$tmp/embed/embed" | diff - "$expected"

# A consumer of its own, through find_package and stackrun::stackrun: the
# outcomes of random programs and inputs, as the reference model gives them.
cmake -S "$source/tests/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
"$model" cases 5000 1 > "$tmp/cases"
"$model" < "$tmp/cases" > "$tmp/model-outcomes"
"$tmp/consumer/consumer" < "$tmp/cases" | diff - "$tmp/model-outcomes"

# The same program through pkg-config, from a moved copy of the install.
mv "$tmp/prefix" "$tmp/moved"
flags=$(PKG_CONFIG_PATH="$tmp/moved/$libdir/pkgconfig" pkg-config --cflags --libs stackrun)
# shellcheck disable=SC2086
c++ -std=c++20 "$source/examples/embed/embed.cpp" $flags -o "$tmp/embed-pc"
"$tmp/embed-pc" | diff - "$expected"
# Uninstalling takes away every file and stackrun's own directories.
cmake --install "$build" --prefix "$tmp/again" >/dev/null
cp "$build/install_manifest.txt" "$tmp/manifest"
"$source/packaging/uninstall.sh" "$tmp/manifest"
left=$(find "$tmp/again" -type f -o -type d -name stackrun)
[[ -z $left ]] || { echo "left after uninstall: $left"; exit 1; }
echo "install: ok"
