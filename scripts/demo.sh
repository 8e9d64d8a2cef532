#!/usr/bin/env bash
# The main job: installs what is missing, builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja "${launcher[@]}" >/dev/null
cmake --build build --target agent
./build/src/cmd/agent/agent version
