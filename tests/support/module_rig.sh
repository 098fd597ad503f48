# shellcheck shell=sh
# Shared by the shell tests that update simulated modules: the root check
# for network namespaces, the images they write and the start of the
# module simulators. Sourced, not run:
#   . "$(dirname "$0")/../support/module_rig.sh"

# Exits 77 (skipped) unless run as root, which network namespaces need.
rig_need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root for network namespaces"
    exit 77
  fi
}

# rig_random FILE BYTES: FILE holds BYTES random bytes.
rig_random() { head -c "$2" /dev/urandom >"$1"; }

# rig_bird BIRDTOOL OUT SERIAL LOADER FIRMWARE: OUT is a BIRD file of build
# 2000 (version 2.12.3) for the TessLoad1 module SERIAL, with the loader
# image LOADER at 0x10000000 and the firmware image FIRMWARE at 0x0.
rig_bird() {
  "$1" -o "$2" --build 2000 --version 2.12.3 --serial "$3" --model TessLoad1 \
    --loader "0x10000000:$4" --firmware "0x0:$5" >/dev/null
}

# virtual_usb preloads umockdev's library, which then comes before the
# sanitizer runtime in a sanitizer build; the runtime is told not to mind.
rig_usb_asan() {
  ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export ASAN_OPTIONS
}

# rig_wait_tcp OUT: waits up to 5 s for the "tcp" line with which
# virtual_module reports its listening port in its output file OUT.
# Fails (status 1) when none comes.
rig_wait_tcp() {
  n=0
  while ! grep -q '^tcp' "$1" 2>/dev/null && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  grep -q '^tcp' "$1"
}
