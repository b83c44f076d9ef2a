#!/usr/bin/env bash
# The zip as a user gets it: made afresh, unpacked into a Wine prefix of its
# own that has never seen this build, the simulated device installed from the
# zip alone, and quarnctl run from it.
#   dist_test.sh CMAKE ROOT BIN LIB VERSION WORK [STRIP]
set -euo pipefail
CMAKE=$1 ROOT=$2 BIN=$3 LIB=$4 VERSION=$5 WORK=$6 STRIP=${7:-}

fail() { printf 'dist_test: %s\n' "$*" >&2; exit 1; }

rm -rf "$WORK"
mkdir -p "$WORK/out"
export WINEPREFIX=$WORK/prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
# Only this prefix's server, and with it its simulated device.
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WORK"' EXIT

"$CMAKE" -DROOT="$ROOT" -DBIN="$BIN" -DLIB="$LIB" -DOUT="$WORK/out" -DVERSION="$VERSION" -DSTRIP="$STRIP" -P "$ROOT/cmake/dist.cmake" >/dev/null
zip=$WORK/out/quarn-$VERSION.zip
[ -f "$zip" ] || fail "no $zip"

wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot failed"
# As ./run does: let the first boot finish before the device is installed.
wineserver -w
wineserver -p60 </dev/null >/dev/null 2>&1 || true

home=$WINEPREFIX/drive_c/quarn
mkdir -p "$home"
(cd "$home" && "$CMAKE" -E tar xf "$zip")
kit=$home/quarn-$VERSION

expected="README.txt bin/quarn.dll bin/quarnctl.exe bin/quarnsim.exe bin/quarnsim.sys include/quarn.h include/quarn_ring.h lib/libquarn.a lib/quarn.def lib/quarn.lib"
found=$(cd "$kit" && find . -type f ! -path './bindings/*' | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$found" = "$expected " ] || fail "the zip holds: $found; expected: $expected"
if [ -d "$ROOT/bindings/node" ]; then
  [ -d "$kit/bindings/node" ] || fail "the Node binding is missing from the zip"
fi

wine "$kit/bin/quarnsim.exe" install "$kit/bin/quarnsim.sys" </dev/null >"$WORK/install.log" 2>&1 \
  || fail "the simulated device did not install from the zip: $(cat "$WORK/install.log")"
probe=$(cd "$kit/bin" && wine quarnctl.exe probe </dev/null 2>&1) || fail "quarnctl probe failed: $probe"
case "$probe" in *"driver reachable (TestDriver 200)"*) ;; *) fail "quarnctl probe said: $probe" ;; esac
(cd "$kit/bin" && wine quarnctl.exe eeprom write 0x33 0x5A </dev/null >/dev/null 2>&1) || fail "eeprom write failed"
back=$(cd "$kit/bin" && wine quarnctl.exe eeprom read 0x33 </dev/null 2>&1)
case "$back" in *"0x0033 0x5A"*) ;; *) fail "eeprom read said: $back" ;; esac
echo "dist_test: $zip unpacked and used: $probe"
