#!/usr/bin/env bash
# Builds the three Debian packages, checks what each holds and depends on,
# holds each to lintian (no error, no warning) when it is installed, then
# unpacks all three into a scratch root and uses them from there: the
# command, the Python package, and the embed example built against the
# CMake package and against pkg-config.
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")

# Without a maintainer, cpack says that the packages name a placeholder.
cpack --config "$build/CPackConfig.cmake" -B "$tmp/unsigned" -D CPACK_COMPONENTS_ALL=runtime >"$tmp/unsigned.log" 2>&1
grep -q "stackrun: no maintainer set" "$tmp/unsigned.log" || { cat "$tmp/unsigned.log"; exit 1; }

# A real package needs a maintainer who can be written to.
maintainer="stackrun tests <tests@stackrun.example.org>"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" -D CPACK_DEBIAN_PACKAGE_MAINTAINER="$maintainer" >"$tmp/signed.log" 2>&1 ||
  { cat "$tmp/signed.log"; exit 1; }
if grep -q "no maintainer set" "$tmp/signed.log"; then echo "warned with a maintainer set"; exit 1; fi

# package: the files it must hold (beside its copyright and changelog), and a
# dependency it must have.
declare -A files=(
  [stackrun]="usr/bin/stackrun usr/share/man/man1/stackrun.1.gz usr/share/doc/stackrun/README.md
              usr/share/bash-completion/completions/stackrun"
  [libstackrun-dev]="usr/include/stackrun/stackrun.hpp usr/$libdir/libstackrun.a usr/$libdir/pkgconfig/stackrun.pc
                     usr/$libdir/cmake/stackrun/stackrunConfig.cmake usr/$libdir/cmake/stackrun/stackrunConfigVersion.cmake
                     usr/$libdir/cmake/stackrun/stackrunTargets.cmake"
  [python3-stackrun]="usr/lib/python3/dist-packages/stackrun/__init__.py usr/lib/python3/dist-packages/stackrun/py.typed
                      usr/lib/python3/dist-packages/stackrun/_stackrun.pyi
                      usr/lib/python3/dist-packages/stackrun/coprocess.py
                      usr/lib/python3/dist-packages/stackrun/distributed.py"
)
declare -A depends=([stackrun]="libc6 (>= " [libstackrun-dev]="libtbb-dev" [python3-stackrun]="python3-numpy")
for package in stackrun libstackrun-dev python3-stackrun; do
  deb=$(ls "$tmp"/out/"${package}"_*.deb)
  for field in Package:$package Source:stackrun "Maintainer:$maintainer"; do
    [[ $(dpkg-deb -f "$deb" "${field%%:*}") == "${field#*:}" ]] || { echo "$package: not $field"; exit 1; }
  done
  [[ $(dpkg-deb -f "$deb" Depends) == *"${depends[$package]}"* ]] ||
    { echo "$package: no dependency on ${depends[$package]}: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
  dpkg-deb -x "$deb" "$tmp/root"
  dpkg-deb -c "$deb" > "$tmp/$package.contents"
  for f in ${files[$package]} usr/share/doc/$package/copyright usr/share/doc/$package/changelog.Debian.gz; do
    grep -q " \./$f$" "$tmp/$package.contents" || { echo "$package lacks $f"; exit 1; }
  done
  if command -v lintian >/dev/null; then
    # lintian also warns about running as root, on its standard error.
    lintian "$deb" 2>/dev/null | tee "$tmp/lintian"
    if grep -q '^[EW]:' "$tmp/lintian"; then
      echo "lintian found errors or warnings in $package"
      exit 1
    fi
  else
    echo "lintian is not installed: $package was not checked by it"
  fi
done
# The extension module, and nothing of the library's build beside it.
compgen -G "$tmp/root/usr/lib/python3/dist-packages/stackrun/_stackrun.*.so" >/dev/null || { echo "no module"; exit 1; }
gzip -dc "$tmp/root/usr/share/man/man1/stackrun.1.gz" | cmp - "$source/docs/stackrun.1"
empty=$(find "$tmp/root" -type d -empty)
[[ -z $empty ]] || { echo "empty directories in the packages: $empty"; exit 1; }

root=$tmp/root/usr
"$root/bin/stackrun" < "$source/examples/demo.txt" | cmp - "$source/examples/demo.out"
PYTHONPATH=$root/lib/python3/dist-packages "$python" - "$root" <<'PY'
import sys, stackrun
assert stackrun.__file__.startswith(sys.argv[1]), stackrun.__file__
assert stackrun.evaluate(["DUP MUL", "ADD"], [3, -4]).values.tolist() == [[9, 16], [0, 0]]
import stackrun.distributed
with stackrun.Coprocess(sys.argv[1] + "/bin/stackrun", ["--explain"]) as c:
    assert c.run("NUM 0 DIV", [1]).kinds == [stackrun.Kind.VALUE_ERROR]
PY

cat > "$tmp/expected" <<'OUT'
DUP MUL NUM 1 ADD      5/6 right, 1 errors
NUM 2 MUL NUM 1 ADD    2/6 right, 0 errors
DUP ADD                1/6 right, 0 errors
NUM 1 ADD DUP MUL      1/6 right, 1 errors
OUT
cmake -S "$source/examples/embed" -B "$tmp/embed" -DCMAKE_PREFIX_PATH="$root" >/dev/null
cmake --build "$tmp/embed" >/dev/null
"$tmp/embed/embed" | diff - "$tmp/expected"
grep -q "$tmp/root/usr/include" "$tmp/embed/CMakeFiles/embed.dir/flags.make" || { echo "embed did not use the unpacked header"; exit 1; }
flags=$(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" pkg-config --cflags --libs stackrun)
read -r include _ <<<"$(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" pkg-config --cflags-only-I stackrun)"
[[ $(realpath "${include#-I}") == "$(realpath "$root/include")" ]] || { echo "pkg-config points elsewhere: $flags"; exit 1; }
# shellcheck disable=SC2086
c++ -std=c++20 "$source/examples/embed/embed.cpp" $flags -o "$tmp/embed-pc"
"$tmp/embed-pc" | diff - "$tmp/expected"
echo "package: ok"
