#!/bin/bash
# Runs a command on a desktop of its own, inside the lab world (tests/app/lab_world.sh): an X
# server (Xvfb), a session bus with the accessibility bus that screen readers use, and, with
# TAVLIN_COLOR_SCHEME=dark|light, a desktop portal that states the colour preference.
#
#   tests/app/desktop.sh COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ "${TAVLIN_IN_LAB_WORLD:-}" != 1 ]]; then
  exec "$here/lab_world.sh" "$0" "$@"
fi
if [[ -z "${TAVLIN_ON_TEST_DESKTOP:-}" ]]; then
  export TAVLIN_ON_TEST_DESKTOP=1
  exec dbus-run-session -- "$0" "$@"
fi

runtime=$(mktemp -d)
export XDG_RUNTIME_DIR="$runtime"
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
portal=
cleanup() {
  [[ -n "$portal" ]] && kill "$portal" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [[ -S "/tmp/.X11-unix/X${display#:}" ]] && break
  sleep 0.1
done
export DISPLAY="$display"
# Services the bus starts later (the accessibility registry, which types for tests) need it too.
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR

# A stated preference in every run: without one the system portal would start and answer.
if [[ -n "${TAVLIN_COLOR_SCHEME:=light}" ]]; then
  coproc PORTAL { exec /usr/bin/python3 "$here/../fixtures/appearance_portal.py" "$TAVLIN_COLOR_SCHEME"; }
  portal=$PORTAL_PID
  read -r _ <&"${PORTAL[0]}"
fi

# Two findings of the sanitizer in the desktop's own libraries would end every sanitized run:
# Chromium inside QtWebEngine frees some of its objects with a sized delete of another size, and
# libxkbcommon hands strndup buffers without a final NUL (which strict string checks take as
# read to the end). Both checks stay on for everything else.
if [[ -n "${ASAN_OPTIONS:-}" ]]; then
  ASAN_OPTIONS=${ASAN_OPTIONS//strict_string_checks=1/strict_string_checks=0}
  export ASAN_OPTIONS="$ASAN_OPTIONS:new_delete_type_mismatch=0"
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"
fi

# What a desktop with a screen reader running gives every application.
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
status=0
"$@" || status=$?
exit "$status"
