#!/usr/bin/env bash
# ./run demo: what quarn.dll does, shown through quarnctl against the
# simulated device. ./run has set up the prefix and started the device; this
# runs the programs of the build folder given as the first argument.
set -euo pipefail
BIN=$1
LOG=${2:-/tmp}/demo-monitor.log

if [ -t 1 ]; then BOLD=$'\e[1m'; PLAIN=$'\e[0m'; else BOLD=; PLAIN=; fi
say() { printf '\n%s\n' "$*"; }
# Shows the command as a user would type it, then runs it.
show() {
  printf '%s$ ./run wine %s%s\n' "$BOLD" "$*" "$PLAIN"
  wine "$BIN/$1.exe" "${@:2}"
}

say "The simulated device starts from a clean state (its EEPROM keeps what it holds)."
show quarnsim reset

say "Is the device's driver reachable? (TestDriver)"
show quarnctl probe

say "The device's three input ports, after the simulated device is given distinct values:"
show quarnsim ports 0x12 0x34 0xA5
show quarnctl ports

say "Write three EEPROM bytes, read them back, and dump the first 48 bytes:"
show quarnctl eeprom write 0x10 0x48 0x69 0x21
show quarnctl eeprom read 0x10 3
show quarnctl eeprom dump --from 0 --to 0x2F

say "Serial lines that the device receives arrive in the library's shared ring; the monitor shows them:"
lines=$'temperature 21.5 C\nhumidity 40 %\nstatus ok\n'
printf '%s$ ./run wine quarnctl monitor --bytes %d --seconds 20 &%s\n' "$BOLD" "${#lines}" "$PLAIN"
# The monitor's lines are marked, to tell them from the feeding commands'.
wine "$BIN/quarnctl.exe" monitor --bytes "${#lines}" --seconds 20 2>"$LOG" | sed -u 's/^/    monitor | /' &
monitor=$!
for _ in $(seq 200); do
  grep -q 'reading the serial bytes' "$LOG" 2>/dev/null && break
  sleep 0.1
done
while IFS= read -r line; do
  printf '%s$ echo "%s" | ./run wine quarnsim feed%s\n' "$BOLD" "$line" "$PLAIN"
  printf '%s\n' "$line" | wine "$BIN/quarnsim.exe" feed
  sleep 0.5
done <<<"${lines%$'\n'}"
wait "$monitor" || true
cat "$LOG" >&2
status=0
grep -q "monitor: ${#lines} bytes, no overrun" "$LOG" || status=1

say "Try it yourself:"
cat <<'TRY'
  ./run wine quarnctl --help                     every command, with its options
  ./run wine quarnctl probe
  ./run wine quarnctl ports --json
  ./run wine quarnctl eeprom read 0x10 4
  ./run wine quarnctl eeprom write 0x20 1 2 3
  ./run wine quarnctl eeprom dump --out 'C:\eeprom.bin'
  ./run wine quarnctl monitor --hex               then, in another terminal:
  ./run wine quarnsim stream 100 10               (or: echo hello | ./run wine quarnsim feed)
  ./run wine quarnsim ports 1 2 3                 shape the simulated device
  ./run wine quarnsim unplug                      and see quarnctl fail clearly (then: quarnsim plug)
  ./run wine quarnsim fault nostore 10            writes echoed but not stored: try eeprom load --verify
  ./run wine quarnsim --help                      all of the simulated device's commands
TRY
exit "$status"
