#!/usr/bin/env bash
# Installs what the project needs on Debian 12. Safe to run again: it installs
# only what is missing, and refreshes the package lists at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-system1.81-dev
  libssl-dev openssl
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libabsl-dev libfmt-dev
  libsystemd-dev systemd
  prometheus-cpp-dev prometheus
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  golang-go golang-github-hashicorp-yamux-dev golang-google-protobuf-dev protoc-gen-go
  libicu-dev
  iproute2 curl python3 tzdata
  systemd-container debootstrap
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth dbus dbus-x11 dunst imagemagick librsvg2-bin xdotool tesseract-ocr tesseract-ocr-eng fonts-dejavu-core
  nodejs chromium
)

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
if ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi
