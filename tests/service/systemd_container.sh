#!/usr/bin/env bash
# The agent as a system service under a real systemd: a Debian 12 root made
# with debootstrap (cached) boots in systemd-nspawn; the agent's Debian
# package is installed in it, "agent service install" registers the unit,
# and the service connects to a development edge on this machine's loopback
# (the container shares the host's network).
#
#   systemd_container.sh BUILD_DIR
#
# Exits 77 (skipped) without root, systemd-nspawn or debootstrap. The root is
# cached in $CORVANE_ROOTFS_CACHE (default /var/cache/corvane-test) under a
# name that changes with the package's dependencies; every run boots it with
# a throw-away overlay, so the cache is never changed.
set -euo pipefail

build=$(cd "$1" && pwd)
cache=${CORVANE_ROOTFS_CACHE:-/var/cache/corvane-test}
deadline=60  # seconds for any one awaited state

if [ "$(id -u)" -ne 0 ]; then echo "skip: needs root"; exit 77; fi
for tool in systemd-nspawn debootstrap nsenter cpack curl; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done

work=$(mktemp -d /tmp/corvane-systemd.XXXXXX)
nspawn_pid=""
edge_pid=""
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  [ -n "$edge_pid" ] && kill "$edge_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- container log"; tail -50 "$work/nspawn.log" || true
  echo "--- edge log"; tail -20 "$work/edge.log" || true
  exit 1
}
step() { echo "== $*"; }

# Polls a command until it succeeds or the deadline passes.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 $((deadline * 5))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  fail "timed out waiting for $what"
}

step "package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/corvane_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"

step "root file system"
# A plain Debian root with systemd, made once; then, per set of package
# dependencies, a copy with those installed, so dpkg -i needs no network.
base=$cache/base-bookworm
if [ ! -d "$base" ]; then
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/build.XXXXXX")
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates bookworm "$tmp" \
    http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
  mv "$tmp" "$base"
fi
key=$(printf '%s\n' "$depends" | sha256sum | cut -c1-16)
root=$cache/bookworm-$key
if [ ! -d "$root" ]; then
  tmp=$(mktemp -d "$cache/build.XXXXXX")
  cp -a "$base/." "$tmp/"
  cp /etc/resolv.conf "$tmp/etc/resolv.conf"
  pkgs=$(echo "$depends" | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g' | grep -v '^$' | tr '\n' ' ')
  # shellcheck disable=SC2086
  chroot "$tmp" apt-get install -y -q --no-install-recommends procps $pkgs >"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; fail "installing the package's dependencies"; }
  chroot "$tmp" apt-get clean
  rm -f "$tmp/etc/resolv.conf"
  # No machine id: systemd makes a fresh one at each boot.
  : >"$tmp/etc/machine-id"
  mv "$tmp" "$root"
fi
echo "$root"

step "development edge on loopback"
cp "$build/tools/devedge/devedge" "$work/devedge"
(cd "$work" && exec ./devedge -listen 127.0.0.1:0 -socks 127.0.0.1:0 -control "$work/edge.sock" \
  -cert-dir "$work/certs" -tokens service-token -log-format json) 2>"$work/edge.log" &
edge_pid=$!
wait_for "the edge" grep -q '"devedge listening"' "$work/edge.log"
edge_port=$(grep '"devedge listening"' "$work/edge.log" | sed -e 's/.*"port":\([0-9]*\).*/\1/')
socks_port=$(grep '"devedge listening"' "$work/edge.log" | sed -e 's/.*"socks_port":\([0-9]*\).*/\1/')
echo "edge on 127.0.0.1:$edge_port, SOCKS on 127.0.0.1:$socks_port"

step "booting systemd in the container"
mkdir -p "$work/share"
cp "$deb" "$work/share/corvane.deb"
cp "$work/certs/ca.pem" "$work/share/edge-ca.pem"
# --keep-unit and --register=no: this machine's own init is not systemd, so
# there is no manager to register the container with.
systemd-nspawn --quiet --register=no --keep-unit --volatile=overlay -D "$root" --bind="$work/share:/share" \
  --machine="corvane-test-$$" --boot >"$work/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's init: the process named systemd below systemd-nspawn.
find_leader() {
  local p
  pgrep -P "$nspawn_pid" -x systemd && return 0
  for p in $(pgrep -P "$nspawn_pid"); do
    pgrep -P "$p" -x systemd && return 0
  done
  return 1
}
leader=""
for _ in $(seq 1 $((deadline * 5))); do
  leader=$(find_leader || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended"
  sleep 0.2
done
[ -n "$leader" ] || fail "no systemd in the container"
in_ct() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
booted() { local s; s=$(in_ct systemctl is-system-running 2>/dev/null || true); [ "$s" = running ] || [ "$s" = degraded ]; }
wait_for "the container's boot" booted
edge_sees_device() { "$work/devedge" cmd -control "$work/edge.sock" status | grep -qx "connected container-device"; }
journal_has() { in_ct journalctl -u corvane --no-pager | grep -q "$1"; }
sharing_is() { in_ct cat /var/lib/corvane-control/status.json | grep -q "\"sharing\": *\"$1\""; }
main_pid_other_than() {
  local p
  p=$(in_ct systemctl show -P MainPID corvane)
  [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$1" ]
}

step "installing the package"
in_ct dpkg -i /share/corvane.deb >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
cat "$work/dpkg.out"
grep -q "agent service install" "$work/dpkg.out" || fail "postinst does not name agent service install"
in_ct systemctl list-units --all --no-legend 'corvane*' | grep -q corvane && fail "the package started something"

step "agent service install"
# A development token in the state directory: systemd gives the directory and
# what is in it to the service's dynamic user at each start.
in_ct sh -c 'umask 077 && mkdir -p /var/lib/corvane && printf "service-token\n" >/var/lib/corvane/token'
in_ct useradd --create-home --shell /bin/sh owner
out=$(in_ct env SUDO_USER=owner agent service install -server "127.0.0.1:$edge_port" -server-name localhost \
  -ca /share/edge-ca.pem -token-file /var/lib/corvane/token -device-id container-device 2>&1) ||
  { echo "$out"; fail "install"; }
echo "$out"
grep -q "^Service corvane installed (linux-systemd), config /etc/corvane/agent.json.$" <<<"$out" || fail "install line"
grep -q "^Added owner; sign out and in again for the group to apply.$" <<<"$out" || fail "added line"
grep -q "^Start it with: agent service start$" <<<"$out" || fail "start hint"
in_ct stat -c '%U:%G %a' /var/lib/corvane-control | grep -qx 'root:corvane-users 2770' || fail "control directory"
in_ct id -nG owner | grep -qw corvane-users || fail "owner not in the group"

step "systemd-analyze verify"
in_ct systemd-analyze verify /etc/systemd/system/corvane.service >"$work/verify.out" 2>&1 || true
if [ -s "$work/verify.out" ]; then cat "$work/verify.out"; fail "systemd-analyze verify complained"; fi

step "agent service status before the start"
status=$(in_ct agent service status)
echo "$status"
grep -qx "service: stopped" <<<"$status" || fail "status before the start"

step "agent service start"
in_ct agent service start || fail "start"
wait_for "the service to run" in_ct systemctl --quiet is-active corvane
wait_for "the edge to see the device" edge_sees_device
in_ct systemctl status corvane --no-pager >"$work/systemctl-status.out" 2>&1 || true
cat "$work/systemctl-status.out"
grep -q "active (running)" "$work/systemctl-status.out" || fail "systemctl status"
[ "$(in_ct systemctl show -P DynamicUser corvane)" = yes ] || fail "not a dynamic user"
pid=$(in_ct systemctl show -P MainPID corvane)
user=$(in_ct ps -o user= -p "$pid" | tr -d ' ')
echo "main process $pid runs as $user"
[ "$user" != root ] || fail "the service runs as root"
in_ct grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" || fail "NoNewPrivileges not in force"
in_ct grep -q '^CapEff:[[:space:]]*0000000000000000' "/proc/$pid/status" || fail "the service holds capabilities"
wait_for "the agent's log in the journal" journal_has "agent starting"
in_ct journalctl -u corvane --no-pager | tail -5

step "a member of the group pauses sharing"
out=$(in_ct runuser -u owner -- agent pause -state-dir /var/lib/corvane -control-dir /var/lib/corvane-control 2>&1) ||
  { echo "$out"; fail "owner's pause"; }
echo "$out"
wait_for "the service to pause" sharing_is paused
# A new stream through the edge is refused by the paused service.
curl -s -m 20 --socks5-hostname "127.0.0.1:$socks_port" http://192.0.2.1/ >/dev/null 2>&1 && fail "a stream got through"
wait_for "the edge to log the refusal" grep -q '"msg":"socks connect refused by agent".*"status":"paused"' "$work/edge.log"
status=$(in_ct runuser -u owner -- agent status 2>&1)
echo "$status"
grep -q "^agent:     running .*, connected, " <<<"$status" || fail "owner's status"
grep -q "^sharing:   paused$" <<<"$status" || fail "owner's status shows no pause"
in_ct runuser -u owner -- agent resume || fail "owner's resume"

step "SIGKILL: systemd starts the agent again"
in_ct kill -KILL "$pid"
wait_for "a new main process" main_pid_other_than "$pid"
wait_for "the restarted agent to connect" edge_sees_device
in_ct journalctl -u corvane --no-pager | grep -q "Scheduled restart job" || fail "no restart in the journal"

step "stop, start, restart"
in_ct agent service stop || fail "stop"
[ "$(in_ct agent service status | head -1)" = "service: stopped" ] || fail "status after stop"
in_ct agent service start || fail "start again"
wait_for "running again" in_ct systemctl --quiet is-active corvane
[ "$(in_ct agent service status | head -1)" = "service: running" ] || fail "status after start"
before=$(in_ct systemctl show -P MainPID corvane)
in_ct agent service restart || fail "restart"
wait_for "a restarted process" main_pid_other_than "$before"
in_ct agent service install -control-group= >"$work/again.out" 2>&1 && fail "a second install succeeded"
grep -q "service corvane already exists" "$work/again.out" || { cat "$work/again.out"; fail "second install message"; }

step "uninstall"
out=$(in_ct agent service uninstall 2>&1) || { echo "$out"; fail "uninstall"; }
echo "$out"
grep -q "^Service removed. The device identity (/var/lib/corvane) and config (/etc/corvane/agent.json) are kept;$" \
  <<<"$out" || fail "uninstall lines"
in_ct test -f /etc/corvane/agent.json || fail "uninstall removed the config"
in_ct test -d /var/lib/corvane || fail "uninstall removed the state directory"
[ "$(in_ct agent service status | head -1)" = "service: not installed" ] || fail "status after uninstall"

echo "PASS"
