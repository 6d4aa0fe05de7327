#!/usr/bin/env bash
# Installs what is missing, builds, and runs farlo on the shipped configuration until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/farlo/farlo "$@"
