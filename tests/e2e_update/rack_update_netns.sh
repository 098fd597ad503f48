#!/bin/sh
# A rack of modules updated at once: eight virtual modules answering network
# discovery in one network namespace, eight `updater -U` processes started
# together in the other, each for one module with an image of its own. Every
# process must exit 0 and every module's flash must equal its image. All
# eight search the network at the same moment, so each search must still see
# every module (the replies all go to the one reply port). They share one
# store: afterwards each device folder records its own transfer, with no
# temporary file and no unfinished-update record left behind.
#   rack_update_netns.sh tcp UPDATER VIRTUAL_MODULE BIRDTOOL NETNS_SCRIPT
# The same on the emulated USB bus; first -D lists the eight modules, queried
# side by side, in the order in which the bus lists them. It runs in a
# network namespace too: an update that misses its module on USB searches
# the network next.
#   rack_update_netns.sh usb UPDATER VIRTUAL_USB BIRDTOOL NETNS_SCRIPT USB_LIST
# Exits 77 (skipped) when not run as root.
set -u
# shellcheck source=tests/support/module_rig.sh
. "$(dirname "$0")/../support/module_rig.sh"
MODE=$1 UPDATER=$2 SIM=$3 BIRDTOOL=$4 NETNS=$5 USB_LIST=${6:-}
COUNT=8
rig_need_root
NAME="updrack$$"
WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  sh "$NETNS" down "$NAME" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/out.*; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

serial() { printf '5A0000%02X' "$1"; }

# One image per module: its own serial number and firmware bytes.
rig_random "$WORK/loader" 500
i=1
while [ $i -le $COUNT ]; do
  s=$(serial $i)
  rig_random "$WORK/fw.$s" 20000
  mkdir "$WORK/dump.$s"
  rig_bird "$BIRDTOOL" "$WORK/$s.bird" "$s" "$WORK/loader" "$WORK/fw.$s" || fail "birdtool"
  i=$((i + 1))
done

# The updates, all started before any is waited for. Each writes its status
# to its own file.
UPDATES=""
i=1
while [ $i -le $COUNT ]; do
  s=$(serial $i)
  UPDATES="$UPDATES ( $UPDATER -i $WORK/store -U -d $s -f $WORK/$s.bird >$WORK/out.$s 2>&1;
    echo \$? >$WORK/status.$s ) &"
  i=$((i + 1))
done
UPDATES="$UPDATES wait"

sh "$NETNS" up --peer "$NAME" >/dev/null || fail "cannot make namespaces"
if [ "$MODE" = tcp ]; then
  i=1
  while [ $i -le $COUNT ]; do
    s=$(serial $i)
    ip netns exec "$NAME-peer" "$SIM" --discovery --bind 0.0.0.0 --serial "$s" --model 19 \
      --name "Rack$i" --version-after 2.12.3 --build-after 2000 --dump-dir "$WORK/dump.$s" \
      >"$WORK/vm.$s" 2>&1 &
    PIDS="$PIDS $!"
    i=$((i + 1))
  done
  for s in $(i=1; while [ $i -le $COUNT ]; do serial $i; echo; i=$((i + 1)); done); do
    rig_wait_tcp "$WORK/vm.$s" || fail "virtual_module $s did not start: $(cat "$WORK/vm.$s")"
  done
  ip netns exec "$NAME" timeout 170 sh -c "$UPDATES" || fail "the updates did not end in time"
else
  MODULES=""
  i=1
  while [ $i -le $COUNT ]; do
    s=$(serial $i)
    MODULES="$MODULES --module $s:13 --version-after 2.12.3 --build-after 2000 --dump-dir $WORK/dump.$s"
    i=$((i + 1))
  done
  rig_usb_asan
  # shellcheck disable=SC2086
  ip netns exec "$NAME" timeout 170 "$SIM" $MODULES -- sh -c \
    "$USB_LIST >$WORK/order; $UPDATER -i $WORK/store -D >$WORK/listing; $UPDATES" \
    >"$WORK/out.bus" 2>&1 || fail "the emulated bus failed"
  awk '/^USB module/ {print $3}' "$WORK/order" >"$WORK/order.serials"
  awk '/^    5A/ {print $1}' "$WORK/listing" >"$WORK/listing.serials"
  [ "$(wc -l <"$WORK/order.serials")" -eq $COUNT ] || fail "usb_list saw: $(cat "$WORK/order")"
  cmp -s "$WORK/order.serials" "$WORK/listing.serials" ||
    fail "-D rows not in bus order: $(cat "$WORK/listing") (bus order: $(cat "$WORK/order"))"
fi

i=1
while [ $i -le $COUNT ]; do
  s=$(serial $i)
  [ "$(cat "$WORK/status.$s" 2>/dev/null)" = 0 ] || fail "updater -U -d $s did not exit 0"
  cmp -s "$WORK/dump.$s/firmware.bin" "$WORK/fw.$s" || fail "flash of $s differs from its image"
  folder="$WORK/store/updater/$s"
  grep -qx "LATEST_TRANSFER=$WORK/$s.bird" "$folder/.settings" ||
    fail "the store folder of $s does not record its transfer: $(cat "$folder/.settings")"
  leftovers=$(ls -A "$folder" | grep -vx '.settings')
  [ -z "$leftovers" ] || fail "the store folder of $s holds more: $leftovers"
  i=$((i + 1))
done
echo "ok: $COUNT modules updated at once"
