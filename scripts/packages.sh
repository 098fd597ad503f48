# Debian 12 packages the project needs, and a helper that installs the
# missing ones. Sourced by scripts/demo, scripts/test and scripts/package.
# A list is complete only when the script that uses it passes on a freshly
# bootstrapped minimal Debian 12 root (.ci/fresh-root checks that).

# The tool alone (scripts/package): compiler, build system and libraries.
# hidapi is for the i.MX serial-download HID device of the recovery path;
# nlohmann-json3-dev (headers only) writes the JSON Lines of --json.
BUILD_PACKAGES=(build-essential clang cmake pkg-config zlib1g-dev libcurl4-openssl-dev
  libusb-1.0-0-dev libhidapi-dev libczmq-dev nlohmann-json3-dev)
# The .deb (scripts/package): CPack finds the libraries the tool needs with
# dpkg-shlibdeps (dpkg-dev, part of build-essential), which needs file.
PACKAGE_PACKAGES=(file)
# The development build in build/, which scripts/demo and scripts/test share:
# the test programs (GoogleTest), the emulated USB bus (umockdev and its
# preload library), the local update server (python3) and its test
# certificates (openssl).
DEV_PACKAGES=(libgtest-dev umockdev libumockdev-dev python3 openssl)
DEMO_PACKAGES=("${DEV_PACKAGES[@]}")
# The suite also needs clang's sanitizer and libFuzzer runtimes, ip for the
# network namespaces, and the boot-loader clients the recovery simulators
# are checked against.
TEST_PACKAGES=("${DEV_PACKAGES[@]}" libclang-rt-14-dev iproute2 lpc21isp imx-usb-loader)

ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
