#!/bin/sh
# Runs a test program inside a private session bus with a Secret Service (gnome-keyring) of a throw-away home.
# Usage: with_secret_service.sh <program> [args...]
# Exits 77 (CTest's "skipped") when the keyring cannot start here.
set -eu
home=$(mktemp -d)
mkdir -p "$home/.local/share/keyrings"
export HOME="$home" XDG_DATA_HOME="$home/.local/share"
printf 'murmia-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
# Wait until the service owns its name on the bus.
i=0
up=no
while [ $i -lt 50 ]; do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    up=yes
    break
  fi
  i=$((i + 1))
  sleep 0.1
done
if [ "$up" = no ]; then
  echo "with_secret_service: gnome-keyring did not come up; skipping"
  kill "$keyring" 2>/dev/null || true
  rm -rf "$home"
  exit 77
fi
status=0
"$@" || status=$?
kill "$keyring" 2>/dev/null || true
rm -rf "$home"
exit $status
