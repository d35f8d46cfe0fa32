#!/usr/bin/env bash
# Installs what is missing, builds, and runs the room scene example: a window
# showing the simulated room with a cube hanging in front of the front wall
# ("f" prints the frame rate, Escape ends it).  Without an X display it starts
# a virtual one for the run, lets the example measure its frame rate for three
# seconds, and stops everything again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target room_scene
if [ -n "${DISPLAY:-}" ]; then
    exec build/examples/room_scene "$@"
fi

number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$number" ] && break
    sleep 0.1
done
echo "No DISPLAY: running the example on a virtual X server (:$number) for three seconds."
DISPLAY=":$number" build/examples/room_scene 3 "$@"
