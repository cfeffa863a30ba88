#!/bin/sh
# Runs one command in a desktop of its own, as a screen reader user's session would be: a virtual X
# display, a private session bus, the accessibility bus and its registry started before anything
# else (Qt connects only to an accessibility bus that is already there), and a temporary home.
#
#   run_in_desktop_session.sh <command> [arguments…]
#
# The command finds DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders set for it.
set -eu

if [ -z "${VZ_DESKTOP_SESSION:-}" ]; then
    export VZ_DESKTOP_SESSION=1
    exec dbus-run-session -- "$0" "$@"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/vz-a11y-home.XXXXXX")
pids=
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$(cd "$(dirname "$0")/../support" && pwd)/private_home.sh"
use_private_home "$home"
# No system services answer: the program's optional ones (the system authority) are simply absent.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$home/run/no-system-bus"

# A display of its own; Xvfb picks a free number and writes it once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$home/display" >"$home/xvfb.log" 2>&1 &
pids="$pids $!"
tries=0
until [ -s "$home/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
        echo "Xvfb did not start:" >&2
        cat "$home/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
export DISPLAY=":$(cat "$home/display")"

wait_for_name() { # bus-options name
    tries=0
    until dbus-send $1 --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null | grep -q 'boolean true'; do
        tries=$((tries + 1))
        if [ "$tries" -ge 100 ]; then
            echo "$2 did not appear" >&2
            exit 1
        fi
        sleep 0.1
    done
}

# The accessibility bus, then its registry on it.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$home/bus-launcher.log" 2>&1 &
pids="$pids $!"
wait_for_name --session org.a11y.Bus
a11y_bus=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress |
    tr -d ' ')
/usr/libexec/at-spi2-registryd >"$home/registryd.log" 2>&1 &
pids="$pids $!"
wait_for_name "--bus=$a11y_bus" org.a11y.atspi.Registry

export QT_QPA_PLATFORM=xcb
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export QT_ACCESSIBILITY=1
export NO_AT_BRIDGE=0

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
    for log in bus-launcher registryd; do
        if [ -s "$home/$log.log" ]; then
            echo "--- $log" >&2
            cat "$home/$log.log" >&2
        fi
    done
fi
exit "$status"
