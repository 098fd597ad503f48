#!/bin/sh
# An update over the emulated USB bus is killed with SIGKILL in the middle of
# its firmware transfer. virtual_usb, which serves the module to every
# process of the command, must stay up: usb_list then links to the same
# module, a second update run finishes the update (the module still waits in
# its loader), and virtual_usb exits cleanly with nothing reported.
#
#   killed_update.sh VIRTUAL_USB UPDATER BIRDTOOL USB_LIST
set -u
# shellcheck source=tests/support/module_rig.sh
. "$(dirname "$0")/../support/module_rig.sh"
vusb=$1 updater=$2 birdtool=$3 usblist=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/first "$work"/second "$work"/out "$work"/err; do
    [ -f "$f" ] && { echo "--- $(basename "$f")"; tail -n 20 "$f"; }
  done
  exit 1
}

rig_usb_asan
rig_random "$work/loader.bin" 600
rig_random "$work/firmware.bin" 60000
rig_bird "$birdtool" "$work/fw.bird" 1A2B3C4D "$work/loader.bin" "$work/firmware.bin" || fail "birdtool"
mkdir "$work/dump"

# The command virtual_usb runs: the first update, killed once its firmware
# transfer is under way; usb_list; the second update. Each step's status
# goes to the output.
cat > "$work/clients.sh" <<EOF
"$updater" -i "$work/store" -U -d 1A2B3C4D -f "$work/fw.bird" > "$work/first" 2>&1 &
pid=\$!
tries=0
until grep -q "Transferring firmware block" "$work/first"; do
  tries=\$((tries + 1))
  if [ \$tries -gt 1200 ] || ! kill -0 \$pid 2> /dev/null; then
    echo "no firmware transfer"
    kill -9 \$pid 2> /dev/null
    exit 1
  fi
  sleep 0.05
done
sleep 0.5
kill -9 \$pid
wait \$pid
echo "first: \$?"
"$usblist" --link
echo "list: \$?"
"$updater" -i "$work/store" -U -d 1A2B3C4D -f "$work/fw.bird" > "$work/second" 2>&1
echo "second: \$?"
EOF

"$vusb" --module 1A2B3C4D:13 --dump-dir "$work/dump" -- sh "$work/clients.sh" \
  > "$work/out" 2> "$work/err"
status=$?

grep -qx "first: 137" "$work/out" || fail "the first update was not killed in its transfer"
grep -q "Transferred 1 blocks, 60004 total bytes" "$work/first" && fail "the first update finished before the kill"
grep -qx "list: 0" "$work/out" || fail "usb_list did not find the module after the kill"
grep -q "USB module 1A2B3C4D.*" "$work/out" || fail "usb_list did not list the module"
grep -q "link [0-9]*: running and aligned" "$work/out" || fail "no link to the module after the kill"
grep -qx "second: 0" "$work/out" || fail "the second update failed"
grep -q "Transferred 1 blocks, 60004 total bytes" "$work/second" || fail "the second update did not transfer the firmware"
cmp -s "$work/firmware.bin" "$work/dump/firmware.bin" || fail "the module does not hold the firmware"
[ "$status" -eq 0 ] || fail "virtual_usb exited with $status"
if grep -E "CRITICAL|WARNING|Segmentation|libumockdev-preload|virtual_usb:" "$work/err"; then
  fail "virtual_usb reported trouble"
fi
echo "PASS: killed update, link and second update on one emulated bus"
