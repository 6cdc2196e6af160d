#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the bundle need.
# Idempotent and quiet: apt runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  ninja-build  # the build tool of the test command's build folders
  libcpp-httplib-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev
  libc-ares-dev libzip-dev libssl-dev libfmt-dev libx11-dev libyaml-cpp-dev zlib1g-dev
  libsodium-dev minisign  # update signatures (minisign: the release engineers' and the tests' tool)
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  curl iproute2 util-linux openssl xvfb xdotool imagemagick firefox-esr
  chromium
  # Fonts for the Chinese texts and emoji of the status page and the
  # browser's pages in the screenshots.
  fonts-wqy-microhei fonts-noto-color-emoji
  xvfb x11-utils imagemagick firefox-esr
  openbox  # a window manager (EWMH) for the window focus tests
  # The Windows programs (scripts/build-windows.sh) and their suites under
  # Wine (scripts/test-windows.sh).
  g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev autoconf automake libtool
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
