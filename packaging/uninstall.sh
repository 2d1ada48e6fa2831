#!/bin/sh
# Removes the files listed in an install manifest (one path a line), then
# the directories that only stackrun uses (.../stackrun) once they are empty.
set -eu
manifest=$1
xargs -d '\n' rm -f < "$manifest"
sed -n 's|/stackrun/[^/]*$|/stackrun|p' "$manifest" | sort -ur | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty
