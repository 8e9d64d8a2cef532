#!/usr/bin/env bash
# Installs what the project needs on Debian 12. Safe to run again: it installs
# only what is missing, and refreshes the package lists at most once.
#
#   setup.sh         everything: builds of every target, the tests (unit, e2e,
#                    the desktop under Xvfb, the page in a browser), the
#                    sanitizer and fuzz builds, the benchmarks
#   setup.sh --main  only what the main job (scripts/demo.sh) needs: the
#                    agent and the development edge, and the demo's own tools
set -euo pipefail

main_only=false
case "${1:-}" in
  "") ;;
  --main) main_only=true ;;
  *) echo "usage: setup.sh [--main]" >&2; exit 2 ;;
esac

# The agent and the development edge: their libraries and build tools, and
# what scripts/demo.sh runs (ip, curl, python3).
main_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-system1.81-dev
  libssl-dev openssl
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libabsl-dev libfmt-dev
  libsystemd-dev
  prometheus-cpp-dev
  iproute2 curl python3 tzdata
)

# Everything else: tests and their tools (promtool, systemd-analyze, a
# systemd container), benchmarks, clang for the fuzz and sanitizer builds,
# the reference multiplexer in Go, the desktop with its toolkit, its page
# and the browsers and display that test them, and the Windows cross
# compiler, Wine to run its programs and dpkg-source for its libraries'
# sources.
test_packages=(
  systemd prometheus
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  golang-go golang-github-hashicorp-yamux-dev golang-google-protobuf-dev protoc-gen-go
  libicu-dev
  systemd-container debootstrap
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth dbus dbus-x11 dunst imagemagick librsvg2-bin xdotool tesseract-ocr tesseract-ocr-eng fonts-dejavu-core
  nodejs chromium
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev
)

packages=("${main_packages[@]}")
if ! $main_only; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js builds and tests the desktop page. Some machines carry a Node.js
# package with npm inside it, which conflicts with Debian's npm package.
if ! $main_only && ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi
