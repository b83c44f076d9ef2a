#!/bin/sh
# quarnpanel started with no display: it says why on standard error and
# exits with 1 (tools/panel/no_window.h), instead of ending silently.
#   no_display_test.sh EMULATOR QUARNPANEL_EXE OUTPUT_FILE
emulator=$1 panel=$2 output=$3
env -u DISPLAY timeout 120 "$emulator" "$panel" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
if [ "$status" != 1 ]; then
  echo "FAIL: exit code $status, not 1"
  exit 1
fi
for words in 'quarnpanel: cannot open its window (error ' 'It needs a display to show it on' 'set DISPLAY'; do
  if ! grep -qF "$words" "$output"; then
    echo "FAIL: standard error lacks: $words"
    exit 1
  fi
done
echo "PASS"
