#!/usr/bin/env bash
# Builds the Debian package, checks its contents, runs the unpacked command,
# and holds the package to lintian (no error, no warning) when it is installed.
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A real package needs a maintainer who can be written to.
maintainer="stackrun tests <tests@stackrun.example.org>"
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" -D CPACK_DEBIAN_PACKAGE_MAINTAINER="$maintainer" >/dev/null
deb=$(ls "$tmp"/out/stackrun_*.deb)
[[ $(dpkg-deb -f "$deb" Package) == stackrun ]] || { echo "wrong package name"; exit 1; }
[[ $(dpkg-deb -f "$deb" Maintainer) == "$maintainer" ]] || { echo "maintainer not set"; exit 1; }
# The dependencies come from the binary, with versions.
dpkg-deb -f "$deb" Depends | grep -q "libc6 (>= " || { echo "no versioned libc6 dependency"; exit 1; }
dpkg-deb -x "$deb" "$tmp/root"
for f in usr/bin/stackrun usr/share/man/man1/stackrun.1.gz usr/share/doc/stackrun/copyright \
         usr/share/doc/stackrun/changelog.Debian.gz usr/share/doc/stackrun/README.md; do
  [[ -f $tmp/root/$f ]] || { echo "missing from the package: $f"; exit 1; }
done
gzip -dc "$tmp/root/usr/share/man/man1/stackrun.1.gz" | cmp - "$source/docs/stackrun.1"
"$tmp/root/usr/bin/stackrun" < "$source/examples/demo.txt" | cmp - "$source/examples/demo.out"

if command -v lintian >/dev/null; then
  # lintian also warns about running as root, on its standard error.
  lintian "$deb" 2>/dev/null | tee "$tmp/lintian"
  if grep -q '^[EW]:' "$tmp/lintian"; then
    echo "lintian found errors or warnings"
    exit 1
  fi
else
  echo "lintian is not installed: the package was not checked by it"
fi
echo "package: ok"
