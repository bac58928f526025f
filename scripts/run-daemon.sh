#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in run/ (its own data
# directory: the four .db stores and VESKCore.log land there). Ctrl+C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVESK_BUILD_TESTS=OFF
mkdir -p "$root/run"
cd "$root/run"
exec "$root/build/src/daemon/VESKCore"
