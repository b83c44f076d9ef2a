#!/bin/sh
# Builds the library of an earlier commit from its own sources, and copies it
# under another name: the readers' tests load it in a host, as a pump that
# publishes without the signal of later libraries.
#   previous_release.sh GIT SOURCE COMMIT WORK BUILD_TYPE GOOGLETEST OUTPUT
set -eu
git=$1 source=$2 commit=$3 work=$4 type=$5 googletest=$6 output=$7
rm -rf "$work"
mkdir -p "$work/src"
"$git" -C "$source" archive "$commit" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE="$type" -DQUARN_GOOGLETEST_SOURCE="$googletest" \
  -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/toolchain-i686-w64-mingw32.cmake" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; exit 1; }
cmake --build "$work/build" --target quarn >>"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
cp "$work/build/bin/quarn.dll" "$output"
