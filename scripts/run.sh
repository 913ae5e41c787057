#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program through scripts/launch.sh (which
# registers it for the browser's sign-in and starts or reuses the local service). Extra arguments
# go to the program (for example --sizes).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

exec scripts/launch.sh "$@"
