#!/usr/bin/env bash
# Recovery through the chips' ROM boot loaders, against the simulators and the
# local update server: the fingerprint (-N) and a recovery (-U -t RECOVER) of
# an NXP LPC chip on a serial port, then of an NXP i.MX chip over USB HID and
# over its UART. These are the commands of the README's recovery section.
set -uo pipefail
: "${BUILD:?}" "${STORE:?}"
root="$(cd "$(dirname "$0")/../.." && pwd)"

for tool in updater birdtool lpc_isp_sim virtual_imx; do
  if [[ ! -x "$BUILD/$tool" ]]; then
    echo "$tool is not built here; skipping the recovery demo."
    exit 0
  fi
done

work=$(mktemp -d "$STORE/recovery.XXXXXX")
catalog="$work/catalog"
sim_pid=""
server_pid=""
cleanup() {
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
}
trap cleanup EXIT

# The catalog: build 1234 of module 0F5849A0 for the LPC chip with the
# simulator's fingerprint, and the default recovery loader (DEADDEAD) for
# unprogrammed i.MX chips.
mkdir -p "$catalog/devices/0F5849A0" "$catalog/devices/DEADDEAD"
# Its image list ends, as usual, with a block of 4 bytes that is not written.
"$BUILD/birdtool" -o "$catalog/devices/0F5849A0/1234.bird" --build 1234 --serial 0F5849A0 --model Hub8 \
  --firmware 0x0:random:10000 --firmware 0x7FF00:random:4 || exit 1
echo "1A2B3C4D 55AA0001 0BADF00D 12345678 0F5849A0 1234" > "$catalog/fingerprints"
"$BUILD/birdtool" -o "$catalog/devices/DEADDEAD/900.bird" --build 900 --serial DEADDEAD \
  --loader 0x20000400:random:20000 || exit 1
"$BUILD/birdtool" -o "$work/imx.bird" --build 901 --serial 0F5849A0 --model TessLoad1 \
  --loader 0x20000400:random:20000 --firmware 0x0:random:30000 || exit 1

coproc SERVER { exec python3 "$root/sim/update_server/server.py" --catalog "$catalog" 2>/dev/null; }
server_pid=$SERVER_PID
url=""
if ! read -r -t 15 url <&"${SERVER[0]}" || [[ -z "$url" ]]; then
  echo "the local update server did not start" >&2
  exit 1
fi
U=("$BUILD/updater" -i "$STORE" -u "$url")

# An LPC boot loader synchronises once after reset: each command below gets
# a freshly started simulator, as a real chip would be reset into ISP mode.
start_lpc() {
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -f "$work/lpc.path"
  "$BUILD/lpc_isp_sim" --flash-out "$work/flash.bin" > "$work/lpc.path" &
  sim_pid=$!
  port=""
  for _ in $(seq 1 150); do
    port=$(head -n 1 "$work/lpc.path" 2>/dev/null)
    [[ -n "$port" ]] && return 0
    sleep 0.1
  done
  return 1
}

status=0
start_lpc || { echo "the LPC simulator did not start" >&2; exit 1; }
echo "\$ updater -N -s $port"
"${U[@]}" -N -s "$port" || status=1
start_lpc || { echo "the LPC simulator did not start" >&2; exit 1; }
echo; echo "\$ updater -U -t RECOVER -s $port"
"${U[@]}" -U -t RECOVER -s "$port" || status=1
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=""

echo; echo "\$ virtual_imx -- updater -N -s USB"
"$BUILD/virtual_imx" -- "${U[@]}" -N -s USB || status=1
echo; echo "\$ virtual_imx --uart -- updater -N -s {port}"
"$BUILD/virtual_imx" --uart -- "${U[@]}" -N -s "{port}" || status=1
echo; echo "\$ virtual_imx -- updater -U -t RECOVER -s USB -d 0F5849A0 -f imx.bird"
"$BUILD/virtual_imx" -- "${U[@]}" -U -t RECOVER -s USB -d 0F5849A0 -f "$work/imx.bird" || status=1
echo "(exit status $status)"
exit "$status"
