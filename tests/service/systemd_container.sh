#!/usr/bin/env bash
# The agent's whole life as a system service under a real systemd: a Debian
# 12 root made with debootstrap (cached) boots in systemd-nspawn; the agent's
# Debian package is installed in it, "agent service install" registers the
# unit, and the service, started before the device is paired, is paired by an
# administrator and by a member's request (as the desktop app writes it),
# connects to a development edge on this machine's loopback (the container
# shares the host's network), updates itself from a development update
# server, keeps a good release, rolls back one that never connects, and runs
# a release an administrator installed by hand on trial.
#
#   systemd_container.sh BUILD_DIR
#
# The releases are this build's test agents (tests/e2e): they trust the test
# release key, which the packaged agent never does. Exits 77 (skipped)
# without root, systemd-nspawn or debootstrap. The root is cached in
# $CORVANE_ROOTFS_CACHE (default /var/cache/corvane-test) under a name that
# changes with the package's dependencies; every run boots it with a
# throw-away overlay, so the cache is never changed.
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cache=${CORVANE_ROOTFS_CACHE:-/var/cache/corvane-test}
deadline=60  # seconds for any one awaited state

if [ "$(id -u)" -ne 0 ]; then echo "skip: needs root"; exit 77; fi
for tool in systemd-nspawn debootstrap nsenter cpack curl strip; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done
e2e=$build/tests/e2e
for f in "$e2e/agent-e2e-1.0.0" "$e2e/agent-e2e-1.1.0" "$e2e/agent-e2e-broken" "$e2e/agent-e2e-1.3.0" \
  "$build/tools/devrelease/devrelease"; do
  [ -x "$f" ] || { echo "skip: $f is not built"; exit 77; }
done

work=$(mktemp -d /tmp/corvane-systemd.XXXXXX)
nspawn_pid=""
edge_pid=""
release_pid=""
cleanup() {
  set +e
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  [ -n "$edge_pid" ] && kill "$edge_pid" 2>/dev/null
  [ -n "$release_pid" ] && kill "$release_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- container log"; tail -30 "$work/nspawn.log" || true
  echo "--- service journal"; [ -n "${leader:-}" ] && in_ct journalctl -u corvane --no-pager | tail -40
  echo "--- edge log"; tail -20 "$work/edge.log" || true
  echo "--- update server log"; tail -10 "$work/release.log" || true
  exit 1
}
step() { echo "== $*"; }

# Polls a command until it succeeds or the deadline passes (a longer one as
# WAIT seconds in the environment).
wait_for() {
  local what=$1 limit=${WAIT:-$deadline}; shift
  for _ in $(seq 1 $((limit * 5))); do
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

step "development edge, pairing API and update server on loopback"
cp "$build/tools/devedge/devedge" "$work/devedge"
cp "$build/tools/devrelease/devrelease" "$work/devrelease"
(cd "$work" && exec ./devedge -listen 127.0.0.1:0 -socks 127.0.0.1:0 -control "$work/edge.sock" \
  -cert-dir "$work/certs" -tokens unused-token -pair-listen 127.0.0.1:0 -log-format json) 2>"$work/edge.log" &
edge_pid=$!
wait_for "the edge" grep -q '"devedge listening"' "$work/edge.log"
listening=$(grep '"devedge listening"' "$work/edge.log")
edge_port=$(sed -e 's/.*"port":\([0-9]*\).*/\1/' <<<"$listening")
socks_port=$(sed -e 's/.*"socks_port":\([0-9]*\).*/\1/' <<<"$listening")
pair_port=$(sed -e 's/.*"pair_port":\([0-9]*\).*/\1/' <<<"$listening")
echo "edge on 127.0.0.1:$edge_port, SOCKS on 127.0.0.1:$socks_port, pairing API on 127.0.0.1:$pair_port"
mkdir -p "$work/releases"
(cd "$work" && exec ./devrelease serve -dir "$work/releases" -listen 127.0.0.1:0 -cert-dir "$work/certs" \
  -log-format json) 2>"$work/release.log" &
release_pid=$!
wait_for "the update server" grep -q '"devrelease listening"' "$work/release.log"
release_base=$(grep '"devrelease listening"' "$work/release.log" | sed -e 's/.*"url":"\([^"]*\)".*/\1/')
echo "update server at $release_base"
# Publishes a test agent as a release (without its debug information).
publish() {
  local binary=$1 version=$2
  strip --strip-debug -o "$work/publish-$version" "$binary"
  "$work/devrelease" publish -dir "$work/releases" -key "$source_dir/tests/e2e/testdata/release-test.key" \
    -binary "$work/publish-$version" -version "$version" -base-url "$release_base" >/dev/null ||
    fail "publishing $version"
}

step "booting systemd in the container"
mkdir -p "$work/share"
cp "$deb" "$work/share/corvane.deb"
cp "$work/certs/ca.pem" "$work/share/edge-ca.pem"
cp "$e2e/agent-e2e-1.0.0" "$work/share/agent-1.0.0"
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
in_ct() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
booted() { local s; s=$(in_ct systemctl is-system-running 2>/dev/null || true); [ "$s" = running ] || [ "$s" = degraded ]; }
wait_for "the container's boot" booted
edge_sees_device() { "$work/devedge" cmd -control "$work/edge.sock" status | grep -x -- "connected $1" >/dev/null; }
# grep reads the whole journal: with -q it would stop at the first match and
# fail the pipe (pipefail) by cutting journalctl off.
journal_has() { in_ct journalctl -u corvane --no-pager | grep -- "$1" >/dev/null; }
status_has() { in_ct cat /var/lib/corvane-control/status.json | grep -- "$1" >/dev/null; }
sharing_is() { status_has "\"sharing\": *\"$1\""; }
main_pid_other_than() {
  local p
  p=$(in_ct systemctl show -P MainPID corvane)
  [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$1" ]
}
# "owner mode" of a path in the container, without following a final link.
owner_mode() { in_ct stat -c '%u %a' "$1"; }
expect_owner_mode() {
  local path=$1 want="$2 $3" got
  got=$(owner_mode "$path")
  [ "$got" = "$want" ] || fail "$path is \"$got\", want \"$want\""
}
new_code() { "$work/devedge" cmd -control "$work/edge.sock" code | cut -d' ' -f1; }
update_state() { in_ct cat /var/lib/corvane/update.json; }
# What runs in the slot: "agent 1.1.0 (e2e)".
slot_version() { in_ct /var/lib/corvane-bin/agent version; }
live_version_is() { status_has "\"version\": *\"$1\""; }
last_result_is() { update_state | grep -- "\"last_result\": \"$1\"" >/dev/null; }
owned_by_service() { [ "$(owner_mode "$1" | cut -d' ' -f1)" = "$svc" ] || fail "$1 is not the service's"; }

step "installing the package"
in_ct dpkg -i /share/corvane.deb >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
cat "$work/dpkg.out"
grep -q "agent service install" "$work/dpkg.out" || fail "postinst does not name agent service install"
in_ct systemctl list-units --all --no-legend 'corvane*' | grep -- corvane >/dev/null && fail "the package started something"

step "agent service install (a release that trusts the test key, with updates and pairing from the desktop)"
# The configuration directory holds the development CA of the pairing API
# and the update server.
in_ct install -m 0755 -d /etc/corvane
in_ct install -m 0644 /share/edge-ca.pem /etc/corvane/dev-ca.pem
in_ct install -m 0755 /share/agent-1.0.0 /usr/local/bin/corvane-agent-1.0.0
in_ct useradd --create-home --shell /bin/sh owner
out=$(in_ct env SUDO_USER=owner corvane-agent-1.0.0 service install -server "127.0.0.1:$edge_port" \
  -server-name localhost -ca /share/edge-ca.pem -pair-api "https://127.0.0.1:$pair_port" \
  -pair-api-ca /etc/corvane/dev-ca.pem -update-url "$release_base/stable/manifest.json" \
  -update-ca /etc/corvane/dev-ca.pem -update-interval 10s 2>&1) || { echo "$out"; fail "install"; }
echo "$out"
grep -q "^Service corvane installed (linux-systemd), config /etc/corvane/agent.json.$" <<<"$out" || fail "install line"
grep -q "^Added owner; sign out and in again for the group to apply.$" <<<"$out" || fail "added line"
grep -q "^The device is not paired yet: the service will wait until you run agent pair.$" <<<"$out" ||
  fail "not-paired line"
grep -q "^Start it with: agent service start$" <<<"$out" || fail "start hint"
in_ct stat -c '%U:%G %a' /var/lib/corvane-control | grep -x -- 'root:corvane-users 2770' >/dev/null || fail "control directory"
in_ct id -nG owner | grep -w -- corvane-users >/dev/null || fail "owner not in the group"
in_ct grep -qx 'StateDirectory=corvane corvane-bin' /etc/systemd/system/corvane.service ||
  fail "the unit does not give the service its slot"
# Until the first start the slot is root's and closed to everyone else.
expect_owner_mode /var/lib/corvane-bin 0 700
expect_owner_mode /var/lib/corvane-bin/agent 0 755
[ "$(slot_version)" = "agent 1.0.0 (e2e)" ] || fail "the slot runs $(slot_version)"

step "systemd-analyze verify"
in_ct systemd-analyze verify /etc/systemd/system/corvane.service >"$work/verify.out" 2>&1 || true
if [ -s "$work/verify.out" ]; then cat "$work/verify.out"; fail "systemd-analyze verify complained"; fi

step "agent service status before the start"
status=$(in_ct agent service status)
echo "$status"
grep -qx "service: stopped" <<<"$status" || fail "status before the start"
grep -qx "device: not paired (run: agent pair)" <<<"$status" || fail "device line before pairing"

step "agent service start: the service waits to be paired"
in_ct agent service start || fail "start"
wait_for "the service to run" in_ct systemctl --quiet is-active corvane
[ "$(in_ct systemctl show -P DynamicUser corvane)" = yes ] || fail "not a dynamic user"
pid=$(in_ct systemctl show -P MainPID corvane)
user=$(in_ct ps -o user= -p "$pid" | tr -d ' ')
echo "main process $pid runs as $user"
[ "$user" != root ] || fail "the service runs as root"
in_ct grep -q '^NoNewPrivs:[[:space:]]*1' "/proc/$pid/status" || fail "NoNewPrivileges not in force"
in_ct grep -q '^CapEff:[[:space:]]*0000000000000000' "/proc/$pid/status" || fail "the service holds capabilities"
wait_for "the service to wait for pairing" journal_has "waiting for this device to be paired"
wait_for "the unpaired phase for the desktop app" status_has '"phase": *"unpaired"'
# systemd has moved both directories under private/ and given them to the
# service's account.
for d in corvane corvane-bin; do
  [ "$(in_ct readlink "/var/lib/$d")" = "private/$d" ] || fail "/var/lib/$d is not systemd's link"
done
svc=$(in_ct stat -c %u /var/lib/private/corvane)
[ "$svc" != 0 ] || fail "the state directory is root's"
expect_owner_mode /var/lib/private 0 700
expect_owner_mode /var/lib/private/corvane "$svc" 700
expect_owner_mode /var/lib/private/corvane-bin "$svc" 700
expect_owner_mode /var/lib/private/corvane-bin/agent "$svc" 755

step "sudo agent pair, after the service has started"
code=$(new_code)
out=$(in_ct agent pair -api "https://127.0.0.1:$pair_port" -api-ca /etc/corvane/dev-ca.pem -code "$code" \
  -accept-consent 2>&1) || { echo "$out"; fail "agent pair"; }
echo "$out"
device=$(sed -n 's/^Paired: device \([^ ]*\) (partner .*/\1/p' <<<"$out")
[ -n "$device" ] || fail "no device in the pairing output"
grep -qx "Identity saved in /var/lib/corvane" <<<"$out" || fail "identity line"
for f in device.json device.key; do expect_owner_mode "/var/lib/private/corvane/$f" "$svc" 600; done
in_ct test -e /var/lib/private/corvane/device.key.pending && fail "a pending key was left"
WAIT=120 wait_for "the service to connect as $device" edge_sees_device "$device"
wait_for "the agent's start with its key in the journal" journal_has "auth=device-key"
status=$(in_ct agent service status)
echo "$status"
grep -q "^device: $device (partner " <<<"$status" || fail "device line after pairing"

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
wait_for "the service to share again" sharing_is active

step "the service updates itself: 1.0.0 -> 1.1.0, on trial, kept once connected"
publish "$e2e/agent-e2e-1.1.0" 1.1.0
WAIT=180 wait_for "the update to be confirmed" journal_has "update confirmed: connected to the edge version=1.1.0"
journal_has "update installed, on trial until it connects" || fail "no install in the journal"
journal_has "exiting so the service manager starts the updated agent" || fail "no restart in the journal"
[ "$(slot_version)" = "agent 1.1.0 (e2e)" ] || fail "the slot runs $(slot_version)"
wait_for "the live status to show 1.1.0" live_version_is 1.1.0
edge_sees_device "$device" || WAIT=120 wait_for "1.1.0 to connect" edge_sees_device "$device"
for f in agent agent-previous agent-release.json; do owned_by_service "/var/lib/private/corvane-bin/$f"; done
owned_by_service /var/lib/private/corvane/update.json
# Confirmed, then perhaps checked again since.
last_result_is "confirmed 1.1.0" || last_result_is "up to date" || { update_state; fail "update.json after the confirmation"; }
update_state | grep -- '"trial"' >/dev/null && fail "the trial was not removed"
out=$(in_ct /var/lib/corvane-bin/agent update check 2>&1) || { echo "$out"; fail "update check"; }
echo "$out"
grep -qx "this binary: 1.1.0 (linux/amd64)" <<<"$out" || fail "update check: this binary"
grep -qx "installed update: 1.1.0 (/var/lib/corvane-bin/agent)" <<<"$out" || fail "update check: installed"
grep -qx "up to date (1.1.0)" <<<"$out" || fail "update check: up to date"

step "a release that never connects is rolled back and skipped"
before=$(in_ct systemctl show -P MainPID corvane)
publish "$e2e/agent-e2e-broken" 1.2.0
# Installed, then three failed starts ten seconds apart; the fourth restores
# 1.1.0, which the fifth start runs.
WAIT=240 wait_for "the rollback" journal_has "version 1.2.0 kept failing to start and was rolled back"
WAIT=120 wait_for "1.1.0 to run again" live_version_is 1.1.0
WAIT=120 wait_for "1.1.0 to connect again" edge_sees_device "$device"
main_pid_other_than "$before" || fail "the service never restarted"
[ "$(slot_version)" = "agent 1.1.0 (e2e)" ] || fail "the slot runs $(slot_version) after the rollback"
update_state | grep -- '"1.2.0": ' >/dev/null || { update_state; fail "1.2.0 is not marked bad"; }
update_state | grep -- '"version": "1.2.0"' >/dev/null && { update_state; fail "1.2.0 is still on trial"; }
out=$(in_ct /var/lib/corvane-bin/agent update check 2>&1) && { echo "$out"; fail "update check offered 1.2.0"; }
echo "$out"
grep -q "^skipped: 1.2.0 failed here, retried after " <<<"$out" || fail "update check: skipped line"
grep -q "release 1.2.0 failed on this machine; skipped until " <<<"$out" || fail "update check: skip error"

step "sudo agent update apply of 1.3.0 while the service is stopped"
in_ct agent service stop || fail "stop"
publish "$e2e/agent-e2e-1.3.0" 1.3.0
out=$(in_ct corvane-agent-1.0.0 update apply 2>&1) || { echo "$out"; fail "update apply"; }
echo "$out"
grep -qx "installed 1.3.0 in /var/lib/corvane-bin; it rolls back by itself if it cannot connect within 5m0s" \
  <<<"$out" || fail "update apply: installed line"
grep -qx "the next start of the agent runs the new version" <<<"$out" || fail "update apply: next start line"
# What the administrator's command wrote is the service's.
expect_owner_mode /var/lib/private/corvane/update.json "$svc" 600
expect_owner_mode /var/lib/private/corvane-bin/agent-release.json "$svc" 600
expect_owner_mode /var/lib/private/corvane-bin/agent "$svc" 755
expect_owner_mode /var/lib/private/corvane-bin/.install.lock "$svc" 600
update_state | grep -- '"version": "1.3.0"' >/dev/null || { update_state; fail "no trial of 1.3.0"; }
in_ct agent service start || fail "start after apply"
WAIT=120 wait_for "1.3.0 to be confirmed" journal_has "update confirmed: connected to the edge version=1.3.0"
journal_has "this version is on trial: it must connect to the edge" || fail "no trial in the journal"
wait_for "the live status to show 1.3.0" live_version_is 1.3.0

step "revoked: sudo agent pair -force, as the log says"
"$work/devedge" cmd -control "$work/edge.sock" revoke "$device" >/dev/null || fail "revoke"
wait_for "the revocation in the journal" journal_has "this device was revoked; pair it again with: agent pair -force"
wait_for "the revoked phase" status_has '"phase": *"revoked"'
code=$(new_code)
out=$(in_ct agent pair -api "https://127.0.0.1:$pair_port" -api-ca /etc/corvane/dev-ca.pem -code "$code" \
  -accept-consent -force 2>&1) || { echo "$out"; fail "agent pair -force"; }
echo "$out"
second=$(sed -n 's/^Paired: device \([^ ]*\) (partner .*/\1/p' <<<"$out")
[ -n "$second" ] && [ "$second" != "$device" ] || fail "no new device from pair -force"
for f in device.json device.key; do expect_owner_mode "/var/lib/private/corvane/$f" "$svc" 600; done
WAIT=120 wait_for "the service to connect as $second" edge_sees_device "$second"

step "revoked again: a member pairs through the control directory, as the desktop app does"
"$work/devedge" cmd -control "$work/edge.sock" revoke "$second" >/dev/null || fail "revoke"
wait_for "the revoked phase" status_has '"phase": *"revoked"'
code=$(new_code)
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
in_ct runuser -u owner -- sh -c "umask 007 && printf '%s\n' '{\"id\": \"container-request\", \"code\": \"$code\", \
\"consent_version\": \"agent-v1\", \"lang\": \"en\", \"requested_at\": \"$now\"}' \
>/var/lib/corvane-control/.pair-request.json.tmp && mv /var/lib/corvane-control/.pair-request.json.tmp \
/var/lib/corvane-control/pair-request.json" || fail "writing the pairing request"
wait_for "the answer" in_ct test -e /var/lib/corvane-control/pair-result.json
result=$(in_ct cat /var/lib/corvane-control/pair-result.json)
echo "$result"
grep -q '"id": "container-request"' <<<"$result" || fail "the answer is for another request"
grep -q '"ok": true' <<<"$result" || fail "pairing from the desktop failed"
third=$(sed -n 's/.*"device_id": "\([^"]*\)".*/\1/p' <<<"$result")
[ -n "$third" ] && [ "$third" != "$second" ] || fail "no new device from the request"
WAIT=120 wait_for "the service to connect as $third" edge_sees_device "$third"
journal_has "paired from the desktop app" || fail "no pairing in the journal"

step "SIGKILL: systemd starts the agent again"
pid=$(in_ct systemctl show -P MainPID corvane)
in_ct kill -KILL "$pid"
wait_for "a new main process" main_pid_other_than "$pid"
WAIT=120 wait_for "the restarted agent to connect" edge_sees_device "$third"
in_ct journalctl -u corvane --no-pager | grep -- "Scheduled restart job" >/dev/null || fail "no restart in the journal"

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
in_ct test -f /var/lib/corvane/device.json || fail "uninstall removed the identity"
[ "$(in_ct agent service status | head -1)" = "service: not installed" ] || fail "status after uninstall"

echo "PASS"
