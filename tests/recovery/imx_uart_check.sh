#!/bin/sh
# Debian's imx_uart (imx-usb-loader) loads, verifies and starts an image
# through the serial carrier of the i.MX ROM simulator.
# Usage: imx_uart_check.sh SIMULATOR
# Exit 77 (skipped) when imx_uart is not installed.
set -eu
sim="$1"
command -v imx_uart >/dev/null 2>&1 || { echo "imx_uart not installed"; exit 77; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3
work=$(mktemp -d)
simpid=""
toolpid=""
cleanup() {
  [ -n "$toolpid" ] && kill "$toolpid" 2>/dev/null || true
  [ -n "$simpid" ] && kill "$simpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# An image with an IVT (the header imx_uart looks for) at its start, loaded
# at 0x20000400.
"$python" - "$work/image.bin" <<'PY'
import struct, sys
size, base = 8192, 0x20000400
ivt = struct.pack('<BBBB', 0xD1, 0x00, 0x20, 0x40) + struct.pack('<7I', base + 0x100, 0, 0, base + 0x20, base, 0, 0)
boot = struct.pack('<3I', base, size, 0)
body = bytes((i * 7 + 3) & 0xFF for i in range(size - len(ivt) - len(boot)))
open(sys.argv[1], 'wb').write(ivt + boot + body)
PY
printf 'mx6ull\nhid,1024,0x910000,0x80000000,2G,0x00900000,0x20000\n' > "$work/target.conf"
"$sim" > "$work/path" 2> "$work/sim.log" &
simpid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$work/path" ] && break; sleep 0.2; done
port=$(head -n 1 "$work/path")
# imx_uart keeps reading after the jump (the started image does not talk),
# so it is stopped once it has reported the jump.
stdbuf -o0 -e0 imx_uart -n -v "$port" "$work/target.conf" "$work/image.bin" > "$work/tool.log" 2>&1 &
toolpid=$!
for _ in $(seq 1 100); do
  grep -q "jumping to 0x20000400" "$work/tool.log" && break
  kill -0 "$toolpid" 2>/dev/null || break
  sleep 0.1
done
kill "$toolpid" 2>/dev/null || true
wait "$toolpid" 2>/dev/null || true
toolpid=""
kill "$simpid"; wait "$simpid" || true
simpid=""
cat "$work/tool.log"
cat "$work/sim.log"
grep -q "status 0x88888888" "$work/tool.log"
grep -q "Verify success" "$work/tool.log"
grep -q "jumping to 0x20000400" "$work/tool.log"
grep -q "image of 8192 bytes at 0x20000400" "$work/sim.log"
grep -q "jumped to 0x20000400" "$work/sim.log"
echo "imx_uart loaded, verified and started 8192 bytes"
