#!/usr/bin/env bash
# Builds the Debian package, unpacks it and runs the unpacked command.
set -euo pipefail
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >/dev/null
deb=$(ls "$tmp"/out/stackrun_*.deb)
dpkg-deb -f "$deb" Package Version Maintainer Description | grep -q "^Package: stackrun$"
dpkg-deb -x "$deb" "$tmp/root"
[[ -f $tmp/root/usr/share/man/man1/stackrun.1 ]] || { echo "no man page in the package"; exit 1; }
"$tmp/root/usr/bin/stackrun" < "$source/examples/demo.txt" | cmp - "$source/examples/demo.out"
echo "package: ok"
