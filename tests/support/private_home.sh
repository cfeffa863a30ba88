# Sourced by the test wrappers that give a program a session of its own.
#
#   use_private_home <folder>
#
# Points HOME and the XDG folders into <folder> (the runtime folder private to the user, as the
# desktop makes it) and forgets the caller's Wayland display, keyring and SSH agent.
use_private_home() {
    export HOME="$1"
    export XDG_RUNTIME_DIR="$1/run"
    export XDG_DATA_HOME="$1/data"
    export XDG_CONFIG_HOME="$1/config"
    export XDG_CACHE_HOME="$1/cache"
    mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
    unset WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
}
