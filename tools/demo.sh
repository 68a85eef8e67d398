#!/usr/bin/env bash
# Installs what is missing, builds, and runs the broker.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh" >/dev/null
"$root/build/sentrel/sentrel"
