#!/usr/bin/env bash
# Configures build/ (warnings are errors) and builds everything, or only the targets named:
#   bash tools/build.sh [TARGET...]
# The build tool's progress and the compiler's messages show as they come; a failure ends with a
# line that says which step failed. CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default:
# one per processor). BUILD_INSTALLER=AUTO configures the installer only where its packages are
# present (the demo's build); otherwise (ON) configuring fails without them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake -S "$root" -B "$root/build" -G Ninja -DWARNINGS_AS_ERRORS=ON \
  -DBUILD_INSTALLER="${BUILD_INSTALLER:-ON}" >"$log" 2>&1; then
  cat "$log" >&2
  echo "build.sh: configuring build/ failed (CMake's messages above)" >&2
  exit 1
fi
targets=()
(($#)) && targets=(--target "$@")
if ! cmake --build "$root/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"; then
  echo "build.sh: building ${*:-everything} failed (the build tool's messages above)" >&2
  exit 1
fi
