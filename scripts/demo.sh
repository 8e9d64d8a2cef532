#!/usr/bin/env bash
# The main job, for a newcomer to watch: installs what is missing for it
# (setup.sh --main), builds the agent and the development edge, connects them, relays a request from the
# edge's SOCKS listener through the agent to a target, pauses sharing with
# "agent pause", shows the refusal and "agent status", resumes, and prints the
# agent's status file.
#
# The agent never dials loopback or private addresses, nor anything on its own
# links, so the target lives in a network namespace this script creates, one
# routed hop away: a veth pair carries 198.20.0.0/30 (outside every built-in
# refused range, but on-link, so refused too), and the target listens on
# 198.21.0.1, behind a route through the namespace's end of the pair, as a
# real target is. That needs root; without it the script shows a refused
# request instead.
# Everything it starts, it stops.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Only what this job needs: the agent and the development edge, without the
# desktop, the tests and the benchmarks (scripts/test.sh installs and builds
# those, and turns them on again in this build directory).
bash scripts/setup.sh --main
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja -DCORVANE_DESKTOP=OFF -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build --target agent devedge

agent=$root/build/src/cmd/agent/agent
devedge=$root/build/tools/devedge/devedge
work=$(mktemp -d /tmp/corvane-demo.XXXXXX)
ns=corvane-demo-$$
edge_port=18443
socks_port=11080
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$(id -u)" -eq 0 ]; then
    ip netns del "$ns" 2>/dev/null || true
    ip link del "veth-$$" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

"$agent" version

step "starting the development edge (TLS on 127.0.0.1:$edge_port, SOCKS5 on 127.0.0.1:$socks_port)"
(cd "$work" && exec "$devedge" -listen 127.0.0.1:$edge_port -socks 127.0.0.1:$socks_port \
  -control "$work/edge.sock" -tokens demo-token) >"$work/edge.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/edge.sock" ] && break; sleep 0.1; done

step "starting the agent"
mkdir -p "$work/state" "$work/control"
CORVANE_AGENT_TOKEN=demo-token "$agent" run -server 127.0.0.1:$edge_port -server-name localhost \
  -ca "$work/devedge-certs/ca.pem" -state-dir "$work/state" -control-dir "$work/control" \
  -log-level info >"$work/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  "$devedge" cmd -control "$work/edge.sock" status | grep -q '^connected' && break
  sleep 0.1
done
"$devedge" cmd -control "$work/edge.sock" status

target=""
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  step "creating a target host in network namespace $ns (198.21.0.1, routed through a local veth pair)"
  ip netns add "$ns"
  ip link add "veth-$$" type veth peer name eth0 netns "$ns"
  ip addr add 198.20.0.1/30 dev "veth-$$"
  ip link set "veth-$$" up
  ip netns exec "$ns" ip addr add 198.20.0.2/30 dev eth0
  ip netns exec "$ns" ip addr add 198.21.0.1/32 dev lo
  ip netns exec "$ns" ip link set eth0 up
  ip netns exec "$ns" ip link set lo up
  ip route add 198.21.0.1/32 via 198.20.0.2
  mkdir -p "$work/www"
  echo "hello from the target, relayed by the agent" >"$work/www/index.html"
  (cd "$work/www" && exec ip netns exec "$ns" python3 -m http.server 8080 --bind 198.21.0.1) \
    >"$work/target.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    ip netns exec "$ns" python3 -c 'import socket; socket.create_connection(("198.21.0.1", 8080), 1)' \
      2>/dev/null && break
    sleep 0.1
  done
  target=http://198.21.0.1:8080/
else
  echo "not root: no network namespace for a target; the agent refuses loopback and private targets,"
  echo "so the request below shows that refusal instead of a relayed answer"
  target=http://127.0.0.1:9/
fi

step "a request through the edge's SOCKS listener: curl --socks5-hostname 127.0.0.1:$socks_port $target"
curl -sS -m 10 --socks5-hostname 127.0.0.1:$socks_port "$target" || echo "(refused, as expected without a target)"

dirs=(-state-dir "$work/state" -control-dir "$work/control")

step "pausing sharing for an hour: agent pause -for 1h"
"$agent" pause -for 1h "${dirs[@]}"
sleep 3
curl -sS -m 10 --socks5-hostname 127.0.0.1:$socks_port "$target" || echo "(refused while paused)"

step "agent status"
"$agent" status "${dirs[@]}"

step "resuming: agent resume"
"$agent" resume "${dirs[@]}"
sleep 3
curl -sS -m 10 --socks5-hostname 127.0.0.1:$socks_port "$target" || true

step "agent status"
sleep 2
"$agent" status "${dirs[@]}"

step "the agent's status file ($work/control/status.json)"
cat "$work/control/status.json" 2>/dev/null || echo "(not written yet)"

step "the agent's log"
cat "$work/agent.log"
