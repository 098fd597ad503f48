#!/bin/sh
# Debian's lpc21isp flashes and verifies an image in the LPC ISP simulator.
# Usage: lpc21isp_check.sh SIMULATOR
# Exit 77 (skipped) when lpc21isp is not installed.
set -eu
sim="$1"
command -v lpc21isp >/dev/null 2>&1 || { echo "lpc21isp not installed"; exit 77; }
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c 20000 /dev/urandom > "$work/image.bin"
"$sim" --flash-out "$work/flash.bin" > "$work/path" 2> "$work/sim.log" &
pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$work/path" ] && break; sleep 0.2; done
port=$(head -n 1 "$work/path")
timeout 120 lpc21isp -bin -verify "$work/image.bin" "$port" 115200 14746 > "$work/lpc21isp.log" 2>&1 || {
  cat "$work/lpc21isp.log"; exit 1; }
grep -q "Download Finished and Verified correct" "$work/lpc21isp.log" || { cat "$work/lpc21isp.log"; exit 1; }
kill "$pid"; wait "$pid" || true
# lpc21isp writes its vector checksum into word 7; everything else must match.
cmp -n 28 "$work/image.bin" "$work/flash.bin"
cmp -i 32 -n 19968 "$work/image.bin" "$work/flash.bin"
echo "lpc21isp flashed and verified 20000 bytes"
