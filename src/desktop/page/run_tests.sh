#!/usr/bin/env bash
# Installs the page's pinned tools (from the npm cache when offline) and runs
# its tests: the build check and the page in Chromium. Writes nothing into
# the source tree but node_modules; screenshots go to PAGE_ARTIFACTS.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --prefer-offline
npm test
