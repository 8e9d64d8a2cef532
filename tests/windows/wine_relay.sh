#!/usr/bin/env bash
# The agent program against the development edge, end to end, as an owner
# uses it: paired with a code from the edge's pairing API ("agent pair"), run
# with the device key ("agent run"), a request relayed from the edge's SOCKS
# listener to a target, sharing paused and resumed with "agent pause" and
# "agent resume" (refused while paused), and the status and metrics files
# checked against what was relayed.
#
#   wine_relay.sh -devedge PATH -agent PATH [-wine WRAPPER]
#
# With -wine the agent is a Windows program run through WRAPPER
# (cmake/wine-run.sh) and every path it is given is a Windows path (Wine shows
# this machine's root as drive Z:). Without it the agent is a program of this
# machine, which proves the test itself.
#
# The agent never dials loopback, private addresses or its own links, so the
# target lives in a network namespace made here, one routed hop away: a veth
# pair carries a /30 in 198.20.0.0/16, and the target listens on an address
# in 198.21.0.0/16 behind a route through the namespace's end of the pair.
# That needs root; without it the test is skipped (status 77).
# Everything it starts and makes, it stops and removes on exit.
set -euo pipefail

usage() {
  echo "usage: $0 -devedge PATH -agent PATH [-wine WRAPPER]" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
devedge="" agent="" wine=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    -devedge) devedge=$2 ;;
    -agent) agent=$2 ;;
    -wine) wine=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if [ -z "$devedge" ] || [ -z "$agent" ]; then usage; fi
# The processes start in the work directory.
devedge=$(realpath "$devedge")
agent=$(realpath "$agent")
if [ -n "$wine" ]; then wine=$(realpath "$wine"); fi

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to create a network namespace"
command -v ip >/dev/null || skip "the ip program is not installed"
py=$(command -v python3) || skip "python3 is not installed"
tools=$here/relay_tools.py
agent_cmd=("$agent")
if [ -n "$wine" ]; then agent_cmd=("$wine" "$agent"); fi

# Seconds any one condition may take: Wine on a loaded two-core machine is
# slow, and its first start in a fresh prefix takes a while on its own.
limit=180

work=$(mktemp -d /tmp/corvane-wine-relay.XXXXXX)
ns=cvwr-$$
veth=cvwr$$
agent_pid="" edge_pid="" target_pid=""
ns_made=0

# Ends a process: TERM, then KILL if it is still there after a while.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop "$agent_pid"
  stop "$edge_pid"
  if [ -n "$target_pid" ]; then
    kill -KILL "$target_pid" 2>/dev/null || true
    wait "$target_pid" 2>/dev/null || true
  fi
  if [ "$ns_made" = 1 ]; then
    ip netns del "$ns" 2>/dev/null || true
    ip link del "$veth" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '== %s\n' "$*"; }

show() {
  local f
  for f in "$@"; do
    [ -f "$work/$f" ] || continue
    printf -- '--- %s\n' "$f"
    tail -n 60 "$work/$f" | tr -d '\r'
  done
}

fail() {
  echo "FAIL: $*"
  show edge.log pair.out pair.err agent.out agent.log owner.out owner.err target.log
  show control/status.json
  exit 1
}

# Polls until the command succeeds; fails when the limit passes or the edge
# or the agent has ended.
wait_for() {
  local what=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$agent_pid" ] && ! kill -0 "$agent_pid" 2>/dev/null; then fail "the agent ended while waiting for $what"; fi
    if [ -n "$edge_pid" ] && ! kill -0 "$edge_pid" 2>/dev/null; then fail "the edge ended while waiting for $what"; fi
    [ "$SECONDS" -lt "$end" ] || fail "no $what within ${limit}s"
    sleep 0.5
  done
}

# A path under the work directory as the agent sees it.
apath() {
  if [ -n "$wine" ]; then
    printf '%s\\%s' "$wwork" "${1//\//\\}"
  else
    printf '%s/%s' "$work" "$1"
  fi
}

# Runs an owner command of the agent (pair, pause, resume, status); its output
# lands in owner.out and owner.err without Windows line ends.
owner() {
  local rc=0
  "${agent_cmd[@]}" "$@" >"$work/owner.raw" 2>"$work/owner.err.raw" </dev/null || rc=$?
  tr -d '\r' <"$work/owner.raw" >"$work/owner.out"
  tr -d '\r' <"$work/owner.err.raw" >"$work/owner.err"
  return "$rc"
}

json() { "$py" "$tools" json "$work/$1" "$2"; }
json_is() { [ "$(json "$1" "$2")" = "$3" ]; }
metric() { "$py" "$tools" metric "$work/metrics.prom" "$1"; }
# A series of the metrics file compares with a number: metric_cmp SERIES OP N
# with OP one of == >.
metric_cmp() {
  local v
  v=$(metric "$1") || return 1
  awk -v v="$v" -v op="$2" -v n="$3" 'BEGIN { exit !((op == "==" && v + 0 == n + 0) || (op == ">" && v + 0 > n + 0)) }'
}
edge_cmd() { "$devedge" cmd -control "$work/edge.sock" "$@"; }
edge_sees() { [ "$(edge_cmd status)" = "connected $1" ]; }
last_refusal() { "$py" "$tools" lastlog "$work/edge.log" "socks connect refused by agent" status; }

# A request through the edge's SOCKS listener: prints the SOCKS reply code,
# and with 0 the target's answer.
relay() { "$py" "$tools" socks "$socks_port" "$target" "$target_port" "$1"; }
expect_relayed() {
  local got
  got=$(relay "$1") || fail "the SOCKS exchange for \"$1\" failed"
  [ "$got" = $'0\nhello from the target: '"$1" ] || fail "relaying \"$1\" gave: $got"
}

# Namespaces and links of runs that were killed before their clean-up carry
# their process id; those whose process is gone are removed.
for old in $(ip netns list | sed -n 's/^cvwr-\([0-9][0-9]*\).*/\1/p'); do
  if ! kill -0 "$old" 2>/dev/null; then
    ip netns del "cvwr-$old" 2>/dev/null || true
    ip link del "cvwr$old" 2>/dev/null || true
  fi
done

step "a target in network namespace $ns"
# A /30 chosen by the process id, passing over any that an interface or a
# route here already uses, so parallel runs share nothing.
used=$(
  ip -4 -o addr show
  ip -4 route show
)
for i in $(seq 0 16383); do
  base=$(((($$ + i) % 16384) * 4))
  a=$((base / 256))
  b=$((base % 256))
  host=198.20.$a.$((b + 1))
  gateway=198.20.$a.$((b + 2))
  target=198.21.$a.$((b + 2))
  if ! grep -qF -e " $host/" -e " $gateway/" -e "$target " <<<"$used"; then break; fi
done
ip netns add "$ns"
ns_made=1
ip link add "$veth" type veth peer name eth0 netns "$ns"
ip addr add "$host/30" dev "$veth"
ip link set "$veth" up
ip netns exec "$ns" ip addr add "$gateway/30" dev eth0
ip netns exec "$ns" ip addr add "$target/32" dev lo
ip netns exec "$ns" ip link set eth0 up
ip netns exec "$ns" ip link set lo up
ip route add "$target/32" via "$gateway"
ip netns exec "$ns" "$py" "$tools" target "$target" "$work/target.port" >"$work/target.log" 2>&1 &
target_pid=$!
wait_for "target server" test -s "$work/target.port"
target_port=$(cat "$work/target.port")
echo "target on $target:$target_port, behind $gateway on $veth"

step "the development edge with its pairing API"
# No agent uses the token: the agent below is paired.
(cd "$work" && exec "$devedge" -listen 127.0.0.1:0 -socks 127.0.0.1:0 -control "$work/edge.sock" \
  -cert-dir "$work/edge-certs" -tokens "unused-$$" -pair-listen 127.0.0.1:0 -log-format json) \
  >"$work/edge.out" 2>"$work/edge.log" &
edge_pid=$!
wait_for "devedge listening" grep -q '"devedge listening"' "$work/edge.log"
listening() { "$py" "$tools" lastlog "$work/edge.log" "devedge listening" "$1"; }
edge_port=$(listening port)
socks_port=$(listening socks_port)
pair_port=$(listening pair_port)
echo "edge on 127.0.0.1:$edge_port, SOCKS on 127.0.0.1:$socks_port, pairing API on 127.0.0.1:$pair_port"

if [ -n "$wine" ]; then
  # Output to a file: the first Wine start leaves its server running, and it
  # would hold a pipe open.
  "$wine" winepath -w "$work" >"$work/winepath.out" 2>"$work/winepath.err" </dev/null ||
    fail "winepath: $(cat "$work/winepath.err")"
  wwork=$(tr -d '\r\n' <"$work/winepath.out")
  echo "the agent sees $work as $wwork"
fi
mkdir -p "$work/control"
dirs=(-state-dir "$(apath state)" -control-dir "$(apath control)")

step "agent pair"
code=$(edge_cmd code | cut -d' ' -f1)
[ -n "$code" ] || fail "no pairing code from the edge"
owner pair -api "https://localhost:$pair_port" -api-ca "$(apath edge-certs/ca.pem)" -code "$code" \
  -state-dir "$(apath state)" -accept-consent -lang en || fail "agent pair failed"
cat "$work/owner.out"
device=$(sed -n 's/^Paired: device \([^ ]*\) (partner .*)$/\1/p' "$work/owner.out")
[ -n "$device" ] || fail "agent pair did not name the device"
for f in device.json device.key; do [ -s "$work/state/$f" ] || fail "no $f in the state directory"; done

step "agent run"
"${agent_cmd[@]}" run -server "127.0.0.1:$edge_port" -server-name localhost -ca "$(apath edge-certs/ca.pem)" \
  "${dirs[@]}" -metrics-file "$(apath metrics.prom)" -metrics-interval 1s -log-format json \
  >"$work/agent.out" 2>"$work/agent.log" </dev/null &
agent_pid=$!
wait_for "connection of device $device at the edge" edge_sees "$device"
# The edge may see the session before the agent's next status write.
wait_for "connected in status.json" json_is control/status.json connected true
wait_for "active sharing in status.json" json_is control/status.json sharing active
json_is control/status.json device_id "$device" || fail "status.json names another device"

step "a request relayed to the target"
first="first request through the agent"
expect_relayed "$first"

step "agent pause"
owner pause "${dirs[@]}" || fail "agent pause failed"
cat "$work/owner.out"
grep -qx "Sharing paused until you run: agent resume" "$work/owner.out" || fail "agent pause said something else"
[ -f "$work/control/pause.json" ] || fail "agent pause wrote no control/pause.json"
wait_for "paused sharing in status.json" json_is control/status.json sharing paused
got=$(relay "refused while paused") || fail "the SOCKS exchange while paused failed"
[ "$got" = 2 ] || fail "while paused the edge answered: $got"
[ "$(last_refusal)" = paused ] || fail "the agent refused for another reason: $(last_refusal)"
owner status "${dirs[@]}" || fail "agent status failed"
cat "$work/owner.out"
grep -qx "device:    $device" "$work/owner.out" || fail "agent status names no device $device"
grep -q "^pause:     paused since .*, until agent resume$" "$work/owner.out" || fail "agent status shows no pause"
grep -qx "sharing:   paused" "$work/owner.out" || fail "agent status does not show sharing paused"
grep -q "^agent:     running .*, connected, " "$work/owner.out" || fail "agent status does not show it running"

step "agent resume"
owner resume "${dirs[@]}" || fail "agent resume failed"
cat "$work/owner.out"
grep -qx "Sharing resumed (within the schedule and monthly cap, if set)." "$work/owner.out" ||
  fail "agent resume said something else"
[ ! -e "$work/control/pause.json" ] || fail "control/pause.json is still there"
wait_for "active sharing in status.json after the resume" json_is control/status.json sharing active
second="second request, after the resume"
expect_relayed "$second"

# Every relayed byte, both ways: each request's line goes up, the target's
# answer ("hello from the target: " and the line) comes down.
up=$((${#first} + 1 + ${#second} + 1))
down=$((up + 2 * 23))

step "status.json counts what was relayed"
wait_for "today's $((up + down)) bytes in status.json" json_is control/status.json today.used_bytes $((up + down))
json_is control/status.json monthly.used_bytes $((up + down)) || fail "the month's bytes differ from today's"
wait_for "no open streams in status.json" json_is control/status.json active_streams 0
json_is control/status.json connected true || fail "status.json no longer says connected"
json_is control/status.json device_id "$device" || fail "status.json names another device"
[ -n "$(json control/status.json version)" ] || fail "status.json has no version"
show control/status.json

step "the metrics file counts what was relayed"
wait_for "two opened streams in the metrics" metric_cmp 'corvane_agent_streams_total{status="ok"}' == 2
metric_cmp 'corvane_agent_streams_total{status="paused"}' == 1 || fail "the paused refusal is not counted"
metric_cmp 'corvane_agent_streams_total{status="blocked"}' == 0 || fail "a stream counted as blocked"
wait_for "$up bytes up and $down down in the metrics" \
  eval "metric_cmp 'corvane_agent_bytes_total{direction=\"up\"}' == $up &&
        metric_cmp 'corvane_agent_bytes_total{direction=\"down\"}' == $down"
metric_cmp corvane_agent_sessions_active == 1 || fail "the metrics show no open session"
metric_cmp corvane_agent_active_streams == 0 || fail "the metrics show open streams"
metric_cmp 'corvane_agent_dial_duration_seconds_count{result="ok"}' == 2 || fail "the two dials are not observed"
# The process's own counters come from the platform layer.
metric_cmp process_resident_memory_bytes '>' 0 || fail "no resident memory in the metrics"
metric process_cpu_seconds_total >/dev/null || fail "no process CPU time in the metrics"
grep -q '^corvane_build_info{.*version="' "$work/metrics.prom" || fail "no build_info in the metrics"
if command -v promtool >/dev/null; then
  promtool check metrics <"$work/metrics.prom" >"$work/promtool.out" 2>&1 || fail "promtool: $(cat "$work/promtool.out")"
fi
grep -E '^corvane_agent_(streams_total\{status="(ok|paused)"\}|bytes_total|sessions_active)|^process_(cpu|resident)' \
  "$work/metrics.prom" | tr -d '\r'

step "Ctrl-C ends the agent cleanly"
kill -INT "$agent_pid"
end=$((SECONDS + limit))
while kill -0 "$agent_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$end" ] || fail "the agent did not end within ${limit}s of Ctrl-C"
  sleep 0.5
done
rc=0
wait "$agent_pid" || rc=$?
agent_pid=""
[ "$rc" = 0 ] || fail "after Ctrl-C the agent ended with status $rc"
"$py" "$tools" lastlog "$work/agent.log" "agent stopped" level >/dev/null || fail "the agent did not log its stop"

echo "PASS"
