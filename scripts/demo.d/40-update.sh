#!/usr/bin/env bash
# The main job on a bench: two virtual modules on an emulated USB bus and the
# local update server. Discover the modules, list and fetch the latest build
# for one of them, write it into the module with the progress bar, and
# discover again to see the new version and build.
set -uo pipefail
: "${BUILD:?}" "${STORE:?}"
root="$(cd "$(dirname "$0")/../.." && pwd)"

for tool in updater birdtool virtual_usb; do
  if [[ ! -x "$BUILD/$tool" ]]; then
    echo "$tool is not built here; skipping the update demo."
    exit 0
  fi
done

work=$(mktemp -d "$STORE/update.XXXXXX")
serial=1A2B3C4D
catalog="$work/catalog"
mkdir -p "$catalog/devices/$serial" "$work/dump"
"$BUILD/birdtool" -o "$catalog/devices/$serial/2000.bird" --build 2000 --version 2.12.3 --serial "$serial" \
  --model TessLoad1 --loader 0x10000000:random:2048:7 --firmware 0x0:random:65536:2000 || exit 1
echo 2000 > "$catalog/devices/$serial/latest"

coproc SERVER { exec python3 "$root/sim/update_server/server.py" --catalog "$catalog" 2>/dev/null; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null' EXIT
url=""
if ! read -r -t 15 url <&"${SERVER[0]}" || [[ -z "$url" ]]; then
  echo "the local update server did not start" >&2
  exit 1
fi
echo "Local update server at $url, offering build 2000 (2.12.3) for $serial"
echo "Virtual modules on an emulated USB bus: $serial (TessLoad1, 2.12.2, build 1000) and 0000BEEF (TessHub4)"

# The steps run as one shell under virtual_usb, so the modules keep their
# state from one command to the next. The update runs on a pseudo-terminal
# (script) so that the progress bar is drawn even when this output is not.
steps=$(cat <<STEPS
set -e
U="$BUILD/updater -i $STORE -u $url"
echo; echo "\$ updater -D"; \$U -D
echo; echo "\$ updater -B -d $serial"; \$U -B -d $serial
echo; echo "\$ updater -G -U -d $serial"
script -qec "\$U -G -U -d $serial" /dev/null
echo; echo "\$ updater -D"; \$U -D
echo; echo "\$ updater -I -d $serial"; \$U -I -d $serial
STEPS
)
"$BUILD/virtual_usb" --module "$serial:13" --dump-dir "$work/dump" --version-after 2.12.3 \
  --build-after 2000 --name Bench --module 0000BEEF:04 --name Rack -- bash -c "$steps"
status=$?
echo "(exit status $status)"
exit "$status"
