#!/usr/bin/env bash
# Installs the Debian package that scripts/package built, uses what it installed as a user would
# (the host answers its control API, the app reads and sets its login setting and finds the
# installed host), and removes the package again: nothing of it may stay but the user's own state.
#
#   tests/package/install_test.sh PACKAGE_FOLDER
# Exit 77 (skipped) when no package was built, unless TAVLIN_REQUIRE_PACKAGE=1 (CI).
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  [[ "${TAVLIN_REQUIRE_PACKAGE:-}" == 1 ]] && fail "$* (and the package is required)"
  echo "skipped: $*"
  exit 77
}

deb=$(ls "$1"/tavlin-connect_*_*.deb 2>/dev/null | head -1 || true)
[[ -n "$deb" ]] || skip "no package in $1 (scripts/package builds it)"
deb=$(realpath "$deb")
[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
if [[ "$(dpkg-query -W -f='${Status}' tavlin-connect 2>/dev/null || true)" == "install ok installed" ]]; then
  # On a developer's machine that may be their own installation; in CI it is what a run that was
  # killed before its clean-up left behind.
  [[ "${TAVLIN_REQUIRE_PACKAGE:-}" == 1 ]] || skip "tavlin-connect is already installed here, and this test would remove it"
  echo "removing the tavlin-connect that an earlier run left installed"
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tavlin-connect >/dev/null
fi

work=$(mktemp -d)
host_pid=
cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tavlin-connect >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get could not install $deb"; }
mapfile -t installed < <(dpkg-query -L tavlin-connect)
echo "installed ${#installed[@]} paths"

for path in /usr/bin/tavlin-connect /usr/bin/tavlin-netcheck /usr/libexec/tavlin-connect/tavlin-direct-host; do
  [[ -x "$path" ]] || fail "$path is not an installed program"
done
for path in /usr/lib/tavlin-connect/libtavlin-connect-setup.so /usr/share/applications/io.tavlin.Connect.desktop \
  /usr/share/metainfo/io.tavlin.Connect.metainfo.xml /usr/share/icons/hicolor/scalable/apps/io.tavlin.Connect.svg \
  /usr/share/icons/hicolor/256x256/apps/io.tavlin.Connect.png /usr/share/doc/tavlin-connect/copyright \
  /usr/share/man/man1/tavlin-connect.1.gz /usr/share/man/man1/tavlin-direct-host.1.gz \
  /usr/share/man/man1/tavlin-netcheck.1.gz; do
  [[ -f "$path" ]] || fail "$path is missing"
done
man -l /usr/share/man/man1/tavlin-netcheck.1.gz 2>/dev/null | grep -q -- "--map EXTERNAL" || fail "the man page does not read"

# The programs run in a network namespace holding only loopback: nothing they do leaves it.
export XDG_CONFIG_HOME="$work/config" LANGUAGE=en QT_QPA_PLATFORM=offscreen
mkdir -m 0700 "$XDG_CONFIG_HOME"
cat >"$work/use.sh" <<'USE'
set -euo pipefail
ip link set lo up
/usr/libexec/tavlin-connect/tavlin-direct-host --no-browser >"$1/url" 2>"$1/host.log" &
echo $! >"$1/host.pid"
for _ in $(seq 100); do [[ -s "$1/url" ]] && break; sleep 0.1; done
url=$(head -1 "$1/url")
[[ "$url" =~ ^http://127\.0\.0\.1:[0-9]+/#[A-Za-z0-9_-]{43}$ ]] || { echo "FAIL: the host printed '$url'" >&2; exit 1; }
token=${url#*#}; address=${url#http://}; address=${address%%/*}
status=$(curl -s -o "$1/status.json" -w '%{http_code}' -H "Authorization: Bearer $token" "http://$address/api/status")
[[ "$status" == 200 ]] || { echo "FAIL: /api/status answered $status" >&2; exit 1; }
[[ "$(tavlin-connect --login-recovery-status)" == not-registered ]] || { echo "FAIL: status before" >&2; exit 1; }
# The installed app finds the installed host (the one running) and hands it the setting.
tavlin-connect --enable-login-recovery >"$1/enable.out" 2>&1 || { cat "$1/enable.out" >&2; echo "FAIL: enabling" >&2; exit 1; }
[[ "$(tavlin-connect --login-recovery-status)" == enabled ]] || { echo "FAIL: status after" >&2; exit 1; }
kill -TERM "$(cat "$1/host.pid")"
for _ in $(seq 100); do kill -0 "$(cat "$1/host.pid")" 2>/dev/null || exit 0; sleep 0.1; done
echo "FAIL: the host did not end on SIGTERM" >&2
exit 1
USE
unshare --net bash "$work/use.sh" "$work" || { cat "$work/host.log" >&2; fail "using the installed programs"; }
grep -qx 'Exec="/usr/bin/tavlin-connect" --login-start' "$XDG_CONFIG_HOME/autostart/tavlin-connect.desktop" ||
  fail "the autostart entry does not start the installed app: $(cat "$XDG_CONFIG_HOME/autostart/tavlin-connect.desktop")"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tavlin-connect >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get could not remove the package"; }
left=()
for path in "${installed[@]}"; do
  case "$path" in
    /. | /usr | /usr/bin | /usr/lib | /usr/libexec | /usr/share | /usr/share/* ) [[ -d "$path" && "$path" != */tavlin-connect ]] && continue ;;
  esac
  [[ -e "$path" ]] && left+=("$path")
done
((${#left[@]} == 0)) || fail "left behind after removal: ${left[*]}"
[[ -d "$XDG_CONFIG_HOME/Tavlin Connect Host" ]] || fail "the user's host state went with the package"
[[ -f "$XDG_CONFIG_HOME/autostart/tavlin-connect.desktop" ]] || fail "the user's autostart entry went with the package"
echo "installed, used and removed"
