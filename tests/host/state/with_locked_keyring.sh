#!/bin/sh
# Runs a command on a private session bus whose gnome-keyring holds a login
# keyring with a password that is locked, in a throwaway home. The keyring
# holds one item, $LOCKED_SECRET under the attributes xdg:schema=$LOCKED_SCHEMA
# and purpose=token-key, so a lookup finds it locked and asks for the unlock
# prompt. Run it with a display for the prompt to appear and wait for an answer.
set -e
: "${LOCKED_SCHEMA:?}" "${LOCKED_SECRET:?}"
home=$(mktemp -d /tmp/ivlo-locked-XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  set -e
  # The daemon'"'"'s starter returns before the daemon owns its name on the bus.
  owned() {
    i=0
    until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do
      i=$((i + 1)); [ "$i" -lt 100 ] || return 1; sleep 0.1
    done
  }
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  owned
  printf %s "$LOCKED_SECRET" | secret-tool store --label=locked xdg:schema "$LOCKED_SCHEMA" purpose token-key
  # A new daemon finds the keyring on disk and keeps it locked until a prompt is answered.
  pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
        sed "s/.* \([0-9]*\),)/\1/")
  kill "$pid"
  while gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do sleep 0.1; done
  gnome-keyring-daemon --start --components=secrets >/dev/null
  owned
  exec "$@"' sh "$@"
