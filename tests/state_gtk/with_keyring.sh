#!/bin/sh
# Runs a command on a private session bus with an unlocked gnome-keyring as the
# Secret Service, in a throwaway home, so that no test touches a real keyring.
set -e
home=$(mktemp -d /tmp/ivlo-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
