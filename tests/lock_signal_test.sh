#!/usr/bin/env bash
# A Wine host ended by a Unix signal (kill -TERM, kill -9: how a service
# manager, `timeout` or a user stops a program on Linux) while another host
# calls the library in a loop: the other host's calls never wait for the
# lock's time-out (each has the lock within 200 ms), and none fails. A
# signal may end a Wine process in the middle of a wineserver request,
# which lands in the lock's take and release far more often than a
# TerminateProcess does.
#
#   lock_signal_test.sh EMULATOR BIN [ROUNDS] [LIBRARY]
set -u
EMULATOR=$1
BIN=$2
ROUNDS=${3:-20}
HELPER=$BIN/quarn_test_helper.exe
LONGEST_MS=200
failures=0
for signal in TERM KILL; do
  worst=0
  for round in $(seq 1 "$ROUNDS"); do
    # The other host calls in a loop; the victim calls without a pause on
    # four threads. Each says when it has begun.
    out=$(mktemp)
    victimOut=$(mktemp)
    "$EMULATOR" "$HELPER" run load quit print:ready loop-read:2500 >"$out" 2>&1 &
    caller=$!
    "$EMULATOR" "$HELPER" run load quit hammer:4 print:ready sleep:forever >"$victimOut" 2>&1 &
    victim=$!
    for _ in $(seq 1 200); do
      grep -q ready "$out" && grep -q ready "$victimOut" && break
      sleep 0.1
    done
    # A random moment in the victim's calls, beside the other host's.
    sleep "0.$((100 + RANDOM % 700))"
    kill -"$signal" "$victim"
    rm -f "$victimOut"
    wait "$victim" 2>/dev/null
    wait "$caller"
    line=$(grep '^calls ' "$out")
    rm -f "$out"
    longest=$(echo "$line" | awk '{print $6}')
    failed=$(echo "$line" | awk '{print $4}')
    if [ -z "$line" ] || [ "$longest" -ge "$LONGEST_MS" ] || [ "$failed" != 0 ]; then
      echo "kill -$signal round $round: the other host's calls: ${line:-no report} (longest must stay below $LONGEST_MS ms, none failed)"
      failures=$((failures + 1))
    fi
    [ -n "$longest" ] && [ "$longest" -gt "$worst" ] && worst=$longest
  done
  echo "kill -$signal, $ROUNDS rounds: the other host's longest call $worst ms"
done
[ "$failures" = 0 ]
