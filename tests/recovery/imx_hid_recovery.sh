#!/bin/sh
# The updater against the simulated i.MX chip, end to end:
#   -N -s USB (HID ROM) and -N -s PTY (UART ROM) fetch the default recovery
#   loader for an unprogrammed chip from the local update server, send it,
#   and print the identifier words read from the RAM loader on the emulated
#   USB bus (word 3 - j from sub-index j);
#   -U -t RECOVER -s USB sends the loader, finds the RAM loader, writes the
#   firmware with the normal upgrade exchange and the module reboots into it.
#   imx_hid_recovery.sh BIRDTOOL VIRTUAL_IMX UPDATER SERVER_PY
set -u
BIRDTOOL=$1 VIMX=$2 UPDATER=$3 SERVER=$4
WORK=$(mktemp -d)
cleanup() {
  [ -n "${SPID:-}" ] && kill "$SPID" 2>/dev/null && wait "$SPID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$WORK/out" 2>/dev/null; exit 1; }
export ASAN_OPTIONS="verify_asan_link_order=0:${ASAN_OPTIONS:-}"

mkdir -p "$WORK/catalog/devices/DEADDEAD"
"$BIRDTOOL" -o "$WORK/catalog/devices/DEADDEAD/900.bird" --build 900 --serial DEADDEAD \
  --loader 0x20000400:random:20000 >/dev/null || fail "birdtool"
echo 900 >"$WORK/catalog/devices/DEADDEAD/latest"
python3 "$SERVER" --catalog "$WORK/catalog" >"$WORK/url" 2>/dev/null &
SPID=$!
i=0
while [ ! -s "$WORK/url" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
URL=$(head -n1 "$WORK/url")
[ -n "$URL" ] || fail "no local update server"

timeout 120 "$VIMX" --uid 11111111,22222222,33333333,44444444 -- \
  "$UPDATER" -i "$WORK/store" -u "$URL" -N -s USB >"$WORK/out" 2>&1 || fail "-N -s USB failed"
grep -q "ROM took 20000 bytes at 0x20000400" "$WORK/out" || fail "loader not sent"
grep -q "\[ 44444444 33333333 22222222 11111111 \]" "$WORK/out" || fail "identifier words"

timeout 120 "$VIMX" --uart --uid 0A0B0C0D,1A1B1C1D,2A2B2C2D,3A3B3C3D -- \
  "$UPDATER" -i "$WORK/store" -u "$URL" -N -s "{port}" >"$WORK/out" 2>&1 || fail "-N over the UART failed"
grep -q "ROM took 20000 bytes at 0x20000400" "$WORK/out" || fail "loader not sent over the UART"
grep -q "\[ 3A3B3C3D 2A2B2C2D 1A1B1C1D 0A0B0C0D \]" "$WORK/out" || fail "identifier words over the UART"

head -c 30000 /dev/urandom >"$WORK/firmware"
"$BIRDTOOL" -o "$WORK/imx.bird" --build 901 --serial 0F5849A0 --model TessLoad1 \
  --loader 0x20000400:random:20000 --firmware "0x0:$WORK/firmware" >/dev/null || fail "birdtool"
timeout 120 "$VIMX" --firmware-out "$WORK/received" -- "$UPDATER" -i "$WORK/store" -u "$URL" \
  -U -t RECOVER -s USB -d 0F5849A0 -f "$WORK/imx.bird" >"$WORK/out" 2>&1 || fail "-U -t RECOVER -s USB failed"
grep -q "Transferred 1 blocks, 30004 total bytes" "$WORK/out" || fail "firmware not transferred"
cmp -s "$WORK/firmware" "$WORK/received" || fail "the module holds other firmware than the file's"
grep -q "module restarted 1 times, now in its firmware as 0F5849A0" "$WORK/out" || fail "no reboot into the firmware"
grep -q "Update time: " "$WORK/out" || fail "no update time"
echo ok
