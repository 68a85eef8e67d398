#!/usr/bin/env bash
# Configures and builds everything into build/ (warnings are errors).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$root/build" -j "$(nproc)"
