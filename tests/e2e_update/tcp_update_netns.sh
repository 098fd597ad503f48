#!/bin/sh
# The updater against a module reached only over TCP/IP, inside a pair of
# network namespaces (nothing leaves them): -D lists two USB modules, then
# the TCP module with its address; -U finds the module over TCP/IP after the
# USB search reports nothing and writes the image; -D shows the new version.
# Then a USB module whose loader presents 0xDEADDEAD loses its link in the
# middle of the firmware: the same -U run again finds neither its serial
# number on USB nor on TCP/IP, takes the module waiting in its loader at the
# place the store recorded for the interrupted update, and finishes it.
#   tcp_update_netns.sh UPDATER VIRTUAL_MODULE VIRTUAL_USB BIRDTOOL NETNS_SCRIPT
# Exits 77 (skipped) when not root.
set -u
# shellcheck source=tests/support/module_rig.sh
. "$(dirname "$0")/../support/module_rig.sh"
UPDATER=$1 VM=$2 VUSB=$3 BIRDTOOL=$4 NETNS=$5
rig_need_root
NAME="updtcp$$"
WORK=$(mktemp -d)
cleanup() {
  [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  sh "$NETNS" down "$NAME" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$WORK/out" 2>/dev/null; exit 1; }
sh "$NETNS" up --peer "$NAME" >/dev/null || fail "cannot make namespaces"

rig_random "$WORK/firmware" 30000
rig_random "$WORK/loader" 500
rig_bird "$BIRDTOOL" "$WORK/fw.bird" 0C0FFEE0 "$WORK/loader" "$WORK/firmware" || fail "birdtool"
mkdir "$WORK/dump" "$WORK/dump2"
rig_bird "$BIRDTOOL" "$WORK/usb.bird" 0D0D0D0D "$WORK/loader" "$WORK/firmware" || fail "birdtool"
ip netns exec "$NAME-peer" "$VM" --discovery --bind 0.0.0.0 --serial 0C0FFEE0 --model 19 \
  --name TcpBench --version-after 2.12.3 --build-after 2000 --dump-dir "$WORK/dump" \
  >"$WORK/vm" 2>&1 &
PID=$!
rig_wait_tcp "$WORK/vm" || fail "virtual_module did not start: $(cat "$WORK/vm")"

U="$UPDATER -i $WORK/store"
rig_usb_asan
ip netns exec "$NAME" timeout 150 "$VUSB" --module 1234ABCD:13 --module 0000BEEF:04 \
  --module 0D0D0D0D:13 --loader-serial DEADDEAD --drop-after-bytes 9000 --dump-dir "$WORK/dump2" -- sh -c \
  "$U -D; echo D1=\$?; $U -D -t TCPIP; echo D2=\$?; $U -U -d 0C0FFEE0 -f $WORK/fw.bird; echo U=\$?; $U -D -t TCPIP;
   $U -U -d 0D0D0D0D -f $WORK/usb.bird; echo R1=\$?; $U -U -d 0D0D0D0D -f $WORK/usb.bird; echo R2=\$?" \
  >"$WORK/out" 2>&1

grep -q "D1=0" "$WORK/out" || fail "-D failed"
grep -q "    0000BEEF  02       02      TessHub4       2.12.2 (      1000)         VirtualUSB" "$WORK/out" || fail "USB row"
grep -q "    1234ABCD  02       02      TessLoad1      2.12.2 (      1000)         VirtualUSB" "$WORK/out" || fail "USB row"
grep -q "Discovered Devices: (TCPIP)" "$WORK/out" || fail "TCPIP heading"
grep -q "    0C0FFEE0  02       02      TessLoad1      2.12.2 (      1000)        \[198.18.0.1\]       TcpBench" "$WORK/out" || fail "TCP row"
grep -q "U=0" "$WORK/out" || fail "-U over TCP/IP failed"
grep -q "    0C0FFEE0  02       02      TessLoad1      2.12.3 (      2000)        \[198.18.0.1\]       TcpBench" "$WORK/out" || fail "new version not shown"
cmp -s "$WORK/dump/firmware.bin" "$WORK/firmware" || fail "flash differs from the image"
grep -q "R1=1" "$WORK/out" || fail "the interrupted update did not fail"
grep -q "Module 0D0D0D0D waits in its loader as DEADDEAD at USB 1-[0-9]*; finishing its interrupted update" "$WORK/out" ||
  fail "the module in its loader was not taken"
grep -q "Update of module 0D0D0D0D stopped in the firmware block 1 of 1 at byte" "$WORK/out" ||
  fail "the interrupted run did not say where it stopped"
grep -q "R2=0" "$WORK/out" || fail "the second run did not finish the update"
cmp -s "$WORK/dump2/firmware.bin" "$WORK/firmware" || fail "flash of the module left in its loader differs"
echo "ok"
