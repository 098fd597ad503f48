#!/usr/bin/env bash
# Build retrieval against the local update server: a catalog of BIRD files
# made with birdtool, then -B (server's builds), -G (fetch the latest and a
# given build into the store), -L (stored builds), -J (device token) and
# -I (what the store holds), over HTTP and once over HTTPS.
set -uo pipefail
: "${BUILD:?}" "${STORE:?}"
root="$(cd "$(dirname "$0")/../.." && pwd)"

for tool in updater birdtool; do
  if [[ ! -x "$BUILD/$tool" ]]; then
    echo "$tool is not built here; skipping the build retrieval demo."
    exit 0
  fi
done

work=$(mktemp -d "$STORE/builds.XXXXXX")
serial=0A1B2C3D
catalog="$work/catalog"
mkdir -p "$catalog/devices/$serial"
for spec in 1234:2.10.3 1240:2.11.0 1300:2.9.9; do
  build=${spec%%:*}
  version=${spec#*:}
  "$BUILD/birdtool" -o "$catalog/devices/$serial/$build.bird" --build "$build" --version "$version" \
    --model Hub8 --loader 0x10000000:random:2048 --firmware "0x0:random:65536:$build" || exit 1
done
echo 1240 > "$catalog/devices/$serial/latest"
echo "eyJhbGciOiJub25lIn0.eyJzbiI6IjBBMUIyQzNEIn0.c2lnbmF0dXJl" > "$catalog/devices/$serial/token"
echo "Catalog for device $serial: builds 1234 (2.10.3), 1240 (2.11.0, the latest), 1300 (2.9.9)"

server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}
trap stop_server EXIT

# Starts the server with the given options; sets url.
start_server() {
  coproc SERVER { exec python3 "$root/sim/update_server/server.py" --catalog "$catalog" "$@" 2>/dev/null; }
  server_pid=$SERVER_PID
  url=""
  if ! read -r -t 15 url <&"${SERVER[0]}" || [[ -z "$url" ]]; then
    echo "the local update server did not start" >&2
    return 1
  fi
  echo "Local update server at $url"
}

run() {
  echo
  echo "\$ updater $*"
  "$BUILD/updater" "$@"
  echo "(exit status $?)"
}

start_server || exit 1
run -B -d $serial -i "$STORE" -u "$url"
run -G -d $serial -i "$STORE" -u "$url"
run -G -d $serial -b 1234 -i "$STORE" -u "$url"
run -G -d $serial -b 1235 -i "$STORE" -u "$url"
run -L -d $serial -i "$STORE" -u "$url"
run -J -d $serial -i "$STORE" -u "$url"
run -I -d $serial -i "$STORE" -u "$url"
run -I -i "$STORE" -u "$url"
stop_server

echo
echo "Stored files:"
ls -la "$STORE/updater/$serial"

if "$root/sim/update_server/make_test_ca.sh" "$work/certs" 2>/dev/null; then
  echo
  echo "Over HTTPS with a test CA trusted through CURL_CA_BUNDLE:"
  start_server --cert "$work/certs/server.pem" --key "$work/certs/server.key" || exit 1
  echo
  echo "\$ CURL_CA_BUNDLE=ca.pem updater -G -d $serial -b 1300 -i STORE -u $url"
  CURL_CA_BUNDLE="$work/certs/ca.pem" "$BUILD/updater" -G -d $serial -b 1300 -i "$STORE" -u "$url"
  echo "(exit status $?)"
  echo
  echo "\$ updater -B -d $serial -i STORE -u $url    (test CA not trusted)"
  env -u CURL_CA_BUNDLE "$BUILD/updater" -B -d $serial -i "$STORE" -u "$url"
  echo "(exit status $?)"
  stop_server
fi
exit 0
