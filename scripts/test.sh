#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once under AddressSanitizer + UndefinedBehaviorSanitizer, then each
# fuzz target for a short, bounded time. Exits non-zero on any failure.
#
#   FUZZ_SECONDS   seconds per fuzz target (default 15; 0 skips fuzzing)
#   SKIP_ASAN=1    skip the sanitizer build (quicker local runs)
#   SKIP_WINDOWS=1 skip the Windows build and its tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so clones in other folders share hits.
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  # Files compiled with a precompiled header (CORVANE_PCH) are only cached
  # with these: the header's definitions and times are taken as the
  # precompiled file's content says, not looked at again.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

passed=0
failed=0
run_ctest() {
  local dir=$1 log
  shift
  log=$(mktemp)
  set +e
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  set -e
  local total fails
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  fails=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -1)
  rm -f "$log"
  passed=$((passed + ${total:-0} - ${fails:-0}))
  failed=$((failed + ${fails:-0}))
  if [ "$status" -ne 0 ] && [ "${fails:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
  return 0
}

windows_agent=()
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== Windows build (mingw-w64)"
  prefix=$(bash scripts/windows-deps.sh)
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCORVANE_WINDOWS_PREFIX="$prefix" \
    -DCORVANE_TESTS=ON "${launcher[@]}"
  cmake --build build-win -j"$jobs"
  # The Linux tests relay through the Windows agent under Wine too.
  windows_agent=(-DCORVANE_WINDOWS_AGENT="$root/build-win/src/cmd/agent/agent.exe")
fi

echo "== build"
# Every part on, also in a build directory the main job (demo.sh) configured
# with only the agent and the development edge.
cmake -S . -B build -G Ninja -DCORVANE_DESKTOP=ON -DCORVANE_TESTS=ON -DCORVANE_BENCH=ON "${launcher[@]}" \
  "${windows_agent[@]}"
cmake --build build -j"$jobs"
echo "== tests"
run_ctest build

if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== Windows tests under Wine"
  run_ctest build-win
fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  echo "== tests under ASan+UBSan"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF "${launcher[@]}"
  cmake --build build-asan -j"$jobs"
  # The interop tests run in the normal pass only: under ASan their Go peer
  # processes add minutes. So does the systemd container test, which packages
  # the build's agent: the normal build's is the one to install. The page's
  # browser test has no C++ in it at all, and the window test's toolkit
  # libraries are not built for the sanitizers. The scripted relay proves
  # its script in the normal pass; the engine's end-to-end tests cover the
  # same relay here.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan -E 'Interop|SystemdContainer|DesktopPage|DesktopWindow|AgentRelay'
fi

fuzz_seconds=${FUZZ_SECONDS:-15}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzz targets (${fuzz_seconds}s each)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF "${launcher[@]}"
  cmake --build build-fuzz -j"$jobs" --target fuzzers
  while IFS= read -r target; do
    name=$(basename "$target")
    corpus="$root/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    if [ -d "$root/fuzz/seeds/$name" ]; then seeds=("$root/fuzz/seeds/$name"); fi
    echo "-- $name"
    if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 \
        "$corpus" "${seeds[@]}" >"$root/build-fuzz/$name.log" 2>&1; then
      passed=$((passed + 1))
      tail -1 "$root/build-fuzz/$name.log"
    else
      failed=$((failed + 1))
      tail -40 "$root/build-fuzz/$name.log"
    fi
  done < <(find build-fuzz/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
fi

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
