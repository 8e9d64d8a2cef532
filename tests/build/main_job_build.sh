#!/usr/bin/env bash
# The main job's build (scripts/demo.sh) configures the agent and the
# development edge without reading the desktop's libraries (ICU, GTK,
# WebKitGTK), GoogleTest or Google Benchmark, which setup.sh --main does not
# install.
set -euo pipefail
src=$1 dir=$2
rm -rf "$dir"
cmake -S "$src" -B "$dir" -G Ninja -DCORVANE_DESKTOP=OFF -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
for name in ICU_ DESKTOP_GUI GTest_DIR benchmark_DIR; do
  if grep -q "^$name" "$dir/CMakeCache.txt"; then
    echo "the main job's configuration looked for $name" >&2
    exit 1
  fi
done
targets=$(ninja -C "$dir" -t targets all)
for t in agent devedge; do
  grep -q "^$t:" <<<"$targets" || { echo "no target $t" >&2; exit 1; }
done
if grep -q "^corvane-desktop:" <<<"$targets"; then
  echo "the desktop is still built" >&2
  exit 1
fi
rm -rf "$dir"
echo "main job build: agent and devedge only"
