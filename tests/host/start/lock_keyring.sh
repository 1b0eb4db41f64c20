#!/bin/sh
# On the session bus of DBUS_SESSION_BUS_ADDRESS, makes a login keyring with a
# password holding $KEYRING_KEY under xdg:schema=$KEYRING_SCHEMA and
# purpose=token-key, then restarts gnome-keyring so it comes up locked.
set -e
: "${KEYRING_SCHEMA:?}" "${KEYRING_KEY:?}" "${DBUS_SESSION_BUS_ADDRESS:?}"
bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "$@"; }
# The daemon's starter returns before the daemon owns its name on the bus.
owned() {
  i=0
  until bus org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do
    i=$((i + 1)); [ "$i" -lt 100 ] || return 1; sleep 0.1
  done
}
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
owned
printf %s "$KEYRING_KEY" | secret-tool store --label=key xdg:schema "$KEYRING_SCHEMA" purpose token-key
kill "$(bus org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | sed 's/.* \([0-9]*\),)/\1/')"
while bus org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true; do sleep 0.1; done
# A new daemon finds the keyring on disk and keeps it locked until a prompt is answered.
gnome-keyring-daemon --start --components=secrets >/dev/null
owned
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked | grep -q true
