#!/bin/sh
# Runs Windows' node.exe under the build's Wine prefix for one CTest case:
#   run_node_test.sh EMULATOR NODE_EXE OUTPUT_FILE [NODE_ARGS...]
# node.exe's standard output must be a file: on a pipe from Wine, its first
# write fails with EBADF. So it writes to OUTPUT_FILE, which is shown after.
emulator=$1 node=$2 output=$3
shift 3
if [ ! -f "$node" ]; then
  echo "no $node: ./run installs the Node binding's packages"
  exit 1
fi
# The prefix reports an older Windows than node supports.
NODE_SKIP_PLATFORM_CHECK=1 "$emulator" "$node" "$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
exit $status
