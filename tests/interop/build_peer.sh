#!/bin/sh
# Builds the interop peer offline from Debian's Go packages:
#   build_peer.sh <peer source dir> <proto root> <work dir> <output binary>
# The reference yamux is copied from /usr/share/gocode and gets the upstream
# half-close fix (hashicorp/yamux#131): the 2019 snapshot's Read returns EOF
# on a stream that closed its own side, so it could never read a reply after
# sending FIN.
set -eu
src=$1 proto_root=$2 work=$3 out=$4
gocode=/usr/share/gocode

need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "interop: '$1' is missing; install the Go packages with scripts/setup.sh ($2)" >&2
    exit 1
  fi
}
need go golang-go
need protoc protobuf-compiler
need protoc-gen-go protoc-gen-go
for d in github.com/hashicorp/yamux google.golang.org/protobuf; do
  if [ ! -d "$gocode/src/$d" ]; then
    echo "interop: $gocode/src/$d is missing; install it with scripts/setup.sh" >&2
    exit 1
  fi
done

gopath=$work/gopath
yamux=$gopath/src/github.com/hashicorp/yamux
rm -rf "$yamux" "$gopath/src/corvane.test"
mkdir -p "$yamux" "$gopath/src/corvane.test/peer" "$work/gocache"
for f in "$gocode"/src/github.com/hashicorp/yamux/*.go; do
  case $f in *_test.go) ;; *) cp "$f" "$yamux/" ;; esac
done
# The fix: in Read, a locally closed stream keeps reading until the peer's FIN.
perl -0777 -pi -e 's/(func \(s \*Stream\) Read\(.*?switch s\.state \{\n)\tcase streamLocalClose:\n\t\tfallthrough\n/$1/s' "$yamux/stream.go"
if ! perl -0777 -ne 'exit((/START:\n\ts\.stateLock\.Lock\(\)\n\tswitch s\.state \{\n\tcase streamRemoteClose:/) ? 0 : 1)' "$yamux/stream.go"; then
  echo "interop: the half-close fix did not apply to $yamux/stream.go" >&2
  exit 1
fi

protoc -I "$proto_root" \
  --go_out="$gopath/src" \
  --go_opt=Mtunnel/v1/tunnel.proto=corvane.test/tunnelpb \
  "$proto_root/tunnel/v1/tunnel.proto"
cp "$src/main.go" "$gopath/src/corvane.test/peer/"

cd "$gopath/src/corvane.test/peer"
GO111MODULE=off GOPATH="$gopath:$gocode" GOPROXY=off GOFLAGS= GOCACHE="$work/gocache" \
  go build -o "$out" .
