#!/usr/bin/env bash
# Installs what is missing, builds the program and the local service (nothing else: no tests, no
# benchmarks), and starts the program through scripts/launch.sh (which registers it for the
# browser's sign-in and starts or reuses the local service). Extra arguments go to the program (for
# example --sizes). CORVANDEL_JOBS sets the number of build jobs (the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${CORVANDEL_JOBS:-$(nproc)}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "Building the program and the local service in build/ with $jobs jobs (the first build takes a few minutes)."
cmake --build build -j "$jobs" --target corvandel corvandel-service

exec scripts/launch.sh "$@"
