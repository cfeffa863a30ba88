#!/bin/sh
# Runs the test in a user and mount namespace of its own, where it may mount a small file system
# without privileges; where the system allows no such namespace, runs it as it is (it then skips
# what needs the mount).
if unshare --user --map-root-user --mount true 2>/dev/null; then
    exec unshare --user --map-root-user --mount "$@"
fi
exec "$@"
