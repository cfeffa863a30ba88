#!/bin/sh
# Runs one test program on a private session bus, in a temporary home of its own, optionally with
# a keyring (gnome-keyring's secret service) on that bus. Works without a desktop and as root, as
# on a fresh CI machine.
#
#   run_in_test_session.sh [--keyring=unlocked|absent] <program> [arguments…]
#
# unlocked: a login keyring created and unlocked with a throwaway password;
# absent:   no keyring service at all (the default).
# The program learns the mode from VZ_TEST_KEYRING.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${VZ_TEST_SESSION:-}" ]; then
    export VZ_TEST_SESSION=1
    exec dbus-run-session --config-file="$here/session-bus.conf" -- "$0" "$@"
fi

keyring=absent
case "${1:-}" in
    --keyring=*) keyring=${1#--keyring=}; shift ;;
esac
export VZ_TEST_KEYRING="$keyring"

home=$(mktemp -d "${TMPDIR:-/tmp}/vz-test-home.XXXXXX")
keyring_pid=
cleanup() {
    if [ -n "$keyring_pid" ]; then
        kill "$keyring_pid" 2>/dev/null || true
        wait "$keyring_pid" 2>/dev/null || true
    fi
    rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$here/../support/private_home.sh"
use_private_home "$home"
unset DISPLAY

case "$keyring" in
    unlocked)
        printf '%s' "vz-test-keyring" |
            gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.log" 2>&1 &
        keyring_pid=$!
        ;;
    absent) ;;
    *) echo "unknown keyring mode: $keyring" >&2; exit 2 ;;
esac

if [ -n "$keyring_pid" ]; then
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
        tries=$((tries + 1))
        if [ "$tries" -ge 100 ] || ! kill -0 "$keyring_pid" 2>/dev/null; then
            echo "the keyring service did not start:" >&2
            cat "$home/keyring.log" >&2
            exit 1
        fi
        sleep 0.1
    done
fi

status=0
"$@" || status=$?
exit "$status"
