#!/usr/bin/env bash
# Installs what is missing, builds, and runs the framework's smallest demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target frame_clock
exec build/examples/frame_clock "$@"
