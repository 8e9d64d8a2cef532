#!/usr/bin/env bash
# Builds the libraries the Windows agent links and Debian does not ship for
# mingw-w64, from Debian's own source packages of the versions the archive offers,
# into a prefix outside the checkout. The prefix is keyed by those versions and
# by this script, so a second run (or a second clone) finds it and costs nothing.
#
#   windows-deps.sh            builds (if needed) and prints the prefix
#   CORVANE_WINDOWS_DEPS=DIR   where prefixes are kept
#                              (default ~/.cache/corvane/windows-deps)
#
# Static libraries only. Header-only libraries (Boost, nlohmann-json) are the
# Debian -dev packages' headers, linked into the prefix's include folder so the
# cross compiler never sees the host's own system headers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

host=x86_64-w64-mingw32
cache=${CORVANE_WINDOWS_DEPS:-$HOME/.cache/corvane/windows-deps}

# source package  binary package whose version in the archive picks the source
sources=(
  "openssl libssl-dev"
  "protobuf libprotobuf-dev"
  "abseil libabsl-dev"
  "fmtlib libfmt-dev"
  "prometheus-cpp prometheus-cpp-dev"
  "googletest googletest"
)

declare -A version
# Bump when the way a library is built changes: the prefix is rebuilt.
recipe=1
key_text="recipe=$recipe"
for entry in "${sources[@]}"; do
  read -r src bin <<<"$entry"
  # The version of the release's main suite (the installed one may be gone
  # from the archive, and the security archive's sources are not reachable
  # from every machine).
  cand=$(apt-cache madison "$bin" 2>/dev/null | awk -F' [|] ' '$3 ~ /\/debian bookworm\/main / {gsub(/ /, "", $2); print $2; exit}')
  if [ -z "$cand" ]; then
    echo "windows-deps: the archive's bookworm/main has no $bin" >&2
    exit 1
  fi
  v=$(apt-cache show "$bin=$cand" | sed -n 's/^Source: [^ ]* (\(.*\))$/\1/p' | head -1)
  v=${v:-$cand}
  version[$src]=$v
  key_text+=" $src=$v"
done
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One build at a time: a second caller waits for the first and finds it.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "windows-deps: $*" >&2; }
log "building into $prefix (${key_text#* })"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
jobs=$(nproc)

# Fetch the sources with a deb-src entry that exists only while we fetch.
fetch() {
  local list=/etc/apt/sources.list.d/corvane-windows-deps-src.sources
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  $sudo tee "$list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  local status=0
  $sudo apt-get update -q >&2 || status=$?
  if [ $status -eq 0 ]; then
    for entry in "${sources[@]}"; do
      read -r src _ <<<"$entry"
      (cd "$work" && apt-get source -q --download-only "$src=${version[$src]}" >&2) || { status=$?; break; }
    done
  fi
  $sudo rm -f "$list"
  $sudo apt-get update -q >&2 || true
  return $status
}
fetch

unpack() {
  local src=$1 dsc
  dsc=$(ls "$work"/"${src}"_*.dsc | head -1)
  rm -rf "$work/src-$src"
  dpkg-source --no-check -x "$dsc" "$work/src-$src" >&2
  echo "$work/src-$src"
}

toolchain=$root/cmake/mingw-w64.cmake
cmake_build() {
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCORVANE_WINDOWS_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
  cmake --build "$dir/build-win" -j"$jobs" >&2
  cmake --install "$dir/build-win" >&2
}

log "openssl ${version[openssl]}"
d=$(unpack openssl)
(cd "$d" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
  no-shared no-tests no-engine no-module no-legacy >&2 &&
  make -j"$jobs" build_libs >&2 && make install_dev >&2)

log "abseil ${version[abseil]}"
d=$(unpack abseil)
cmake_build "$d" -DABSL_PROPAGATE_CXX_STD=ON -DCMAKE_CXX_STANDARD=20 -DBUILD_TESTING=OFF

log "protobuf ${version[protobuf]}"
d=$(unpack protobuf)
cmake_build "$d" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_MSVC_STATIC_RUNTIME=OFF

log "fmt ${version[fmtlib]}"
d=$(unpack fmtlib)
cmake_build "$d" -DFMT_DOC=OFF -DFMT_TEST=OFF

log "prometheus-cpp ${version[prometheus-cpp]}"
d=$(unpack prometheus-cpp)
cmake_build "$d" -DENABLE_PULL=OFF -DENABLE_PUSH=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TESTING=OFF \
  -DUSE_THIRDPARTY_LIBRARIES=OFF -DGENERATE_PKGCONFIG=OFF

log "googletest ${version[googletest]}"
d=$(unpack googletest)
cmake_build "$d" -Dgtest_disable_pthreads=OFF

# Header-only libraries from the Debian -dev packages.
for h in boost nlohmann; do
  ln -sfn "/usr/include/$h" "$prefix/include/$h"
done

touch "$prefix/.complete"
log "done"
echo "$prefix"
