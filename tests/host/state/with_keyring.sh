#!/bin/sh
# Runs a command on a private session bus with an unlocked gnome-keyring as the
# Secret Service, in a throwaway home, so that no test touches a real keyring.
set -e
home=$(mktemp -d /tmp/ivlo-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  set -e
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon'"'"'s starter returns before the daemon owns its name on the bus;
  # a call before that can start a second one by bus activation, unlocked by nobody.
  i=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do
    i=$((i + 1)); [ "$i" -lt 100 ] || exit 1; sleep 0.1
  done
  exec "$@"' sh "$@"
