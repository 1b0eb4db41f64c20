#!/usr/bin/env bash
# Runs a command inside a headless weston with Xwayland, as a Wayland desktop
# offers it: WAYLAND_DISPLAY names weston's socket (as a path) and DISPLAY its
# Xwayland server. Exit 77 (skipped) when weston cannot run here.
set -u
command -v weston >/dev/null || { echo "under_weston: no weston" >&2; exit 77; }
dir=$(mktemp -d /tmp/ivlo-weston.XXXXXX)
chmod 700 "$dir"
log="$dir/weston.log"
# --debug lets weston-screenshooter take shots.
XDG_RUNTIME_DIR="$dir" weston --backend=headless-backend.so --use-pixman --xwayland --debug --socket=wayland-test \
  --width=1280 --height=800 --idle-time=0 --log="$log" >/dev/null 2>&1 &
weston=$!
trap 'kill $weston 2>/dev/null; wait $weston 2>/dev/null; rm -rf "$dir"' EXIT
display=""
for _ in $(seq 100); do
  display=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$log" 2>/dev/null | head -1)
  [ -n "$display" ] && [ -S "$dir/wayland-test" ] && break
  kill -0 $weston 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "under_weston: weston did not start:" >&2
  cat "$log" >&2
  exit 77
fi
export WAYLAND_DISPLAY="$dir/wayland-test" DISPLAY="$display" IVLO_WESTON_RUNTIME="$dir"
unset XAUTHORITY
"$@"
