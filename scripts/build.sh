#!/usr/bin/env bash
# Configures and builds into the directory given (default: build).
# Extra arguments go to cmake's configure step, e.g. -DKTRP_SANITIZE=ON.
# A new directory gets the build type RelWithDebInfo (CMakeLists.txt's
# default); an existing one keeps the type it was configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
