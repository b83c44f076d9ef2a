#!/usr/bin/env bash
# ./run dist fails when the build fails or when the zip cannot be made, and
# never takes a zip left from an earlier run for this one's. It runs the
# project's own ./run against small stand-in builds (QUARN_BUILD_DIR), each
# a CMake project of a few lines whose build or dist target fails, with an
# old zip where the zip would go.
#   run_dist_test.sh ROOT WORK
set -euo pipefail
ROOT=$1 WORK=$2

fail() { printf 'run_dist_test: %s\n' "$*" >&2; exit 1; }

rm -rf "$WORK"
trap 'rm -rf "$WORK"' EXIT

# A stand-in build in WORK/NAME: its ALL target runs BUILD_COMMAND, its dist
# target DIST_COMMAND; an old zip waits in its dist folder.
stand_in() {
  local name=$1 build_command=$2 dist_command=$3
  local src=$WORK/$name/src out=$WORK/$name/out
  mkdir -p "$src" "$out"
  cat >"$src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(quarn VERSION 9.8.7 LANGUAGES NONE)
set(QUARN_DIST_DIR $out CACHE PATH "")
add_custom_target(everything ALL COMMAND $build_command)
add_custom_target(dist COMMAND $dist_command)
CMAKE
  cmake -S "$src" -B "$WORK/$name/build" >/dev/null
  echo "an old zip" >"$out/quarn-9.8.7.zip"
}

# Runs ./run dist on stand-in NAME; its exit code.
run_dist() {
  local status=0
  QUARN_BUILD_DIR=$WORK/$1/build bash "$ROOT/run" dist </dev/null >"$WORK/$1/run.log" 2>&1 || status=$?
  return $status
}

stand_in broken_build false "\${CMAKE_COMMAND} -E touch $WORK/broken_build/out/quarn-9.8.7.zip"
if run_dist broken_build; then
  fail "./run dist succeeded after a failed build: $(cat "$WORK/broken_build/run.log")"
fi
grep -q 'build failed' "$WORK/broken_build/run.log" || fail "no word of the failed build: $(cat "$WORK/broken_build/run.log")"

stand_in broken_dist true false
if run_dist broken_dist; then
  fail "./run dist succeeded when the dist target failed, with an old zip there: $(cat "$WORK/broken_dist/run.log")"
fi
[ ! -f "$WORK/broken_dist/out/quarn-9.8.7.zip" ] || fail "the old zip is still there to be taken for this run's"

stand_in no_zip true true
if run_dist no_zip; then
  fail "./run dist succeeded though the dist target made no zip: $(cat "$WORK/no_zip/run.log")"
fi
grep -q 'no zip was made' "$WORK/no_zip/run.log" || fail "no word of the missing zip: $(cat "$WORK/no_zip/run.log")"

stand_in good true "\${CMAKE_COMMAND} -E touch $WORK/good/out/quarn-9.8.7.zip"
run_dist good || fail "./run dist failed with a good build: $(cat "$WORK/good/run.log")"
grep -q "made $WORK/good/out/quarn-9.8.7.zip" "$WORK/good/run.log" || fail "it did not name the zip: $(cat "$WORK/good/run.log")"
[ "$(cat "$WORK/good/out/quarn-9.8.7.zip")" != "an old zip" ] || fail "the zip is the old one"
echo "run_dist_test: ./run dist failed after each broken build, took no old zip, and named the good one"
