#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: ctest's emulator.
# The Wine prefix is the build's own (created on first use, outside the
# checkout), quiet, and without the .NET and HTML engines Wine would offer
# to download.
set -euo pipefail
export WINEPREFIX=${CORVANE_WINEPREFIX:-$HOME/.cache/corvane/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Two first starts at once would both build the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  exec 9>&-
fi
exec wine "$@"
