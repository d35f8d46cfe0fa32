#!/usr/bin/env bash
# Installs what is missing, builds, creates the default volume when it is
# missing, and starts the viewer on it from the repository root: one
# simulator window (Escape ends it), in the viewer's room in meters
# (app/room.config), where the volume stands in front of the user.  Extra
# arguments go to kavrel.
#
# Without an X display it starts a virtual one, runs the viewer until it has
# drawn, saves a screenshot as kavrel.png, presses Escape and stops
# everything again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target kavrel foot_phantom
if [ ! -f data/foot.raw ]; then
    echo "Creating the default volume data/foot.raw"
    build/foot_phantom data/foot.raw
fi
if [ -n "${DISPLAY:-}" ]; then
    exec build/kavrel -caveconfig app/room.config "$@"
fi

number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
viewer=
cleanup() {
    [ -n "$viewer" ] && kill "$viewer" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$number" ] && break
    sleep 0.1
done
export DISPLAY=":$number"
echo "No DISPLAY: running the viewer on a virtual X server ($DISPLAY)."
log=$(mktemp)
build/kavrel -caveconfig app/room.config "$@" >"$log" 2>&1 &
viewer=$!
window=
for _ in $(seq 100); do
    window=$(xdotool search --name '^0 simulator$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    kill -0 "$viewer" 2>/dev/null || break
    sleep 0.2
done
if [ -z "$window" ]; then
    cat "$log"
    echo "The viewer opened no window." >&2
    exit 1
fi
# The volume is loaded and its texture built in the first frame.
for _ in $(seq 300); do
    grep -q "Loading transfer function texture" "$log" && break
    kill -0 "$viewer" 2>/dev/null || break
    sleep 0.2
done
sleep 2
import -display "$DISPLAY" -window "$window" kavrel.png
xdotool keydown --window "$window" Escape 2>/dev/null || true
sleep 1.5 # Escape is polled once a second
xdotool keyup --window "$window" Escape 2>/dev/null || true # the viewer may be gone already
status=0
wait "$viewer" || status=$?
viewer=
cat "$log"
rm -f "$log"
[ "$status" -eq 0 ] || exit "$status"
echo "Screenshot of the viewer: $(pwd)/kavrel.png"
