#!/usr/bin/env bash
# Installs what building and running the program need (nothing for the tests), builds the program
# and the local service (nothing else: no tests, no benchmarks), and starts the program through
# scripts/launch.sh (which registers it for the browser's sign-in and starts or reuses the local
# service). Extra arguments go to the program (for example --sizes). CORVANDEL_JOBS sets the number
# of build jobs (the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${CORVANDEL_JOBS:-$(nproc)}

bash scripts/install-deps.sh
# Configured once, without the tests (their packages are not installed for the program); later
# the build configures again by itself when a CMakeLists.txt changed. A build folder that
# scripts/test.sh configured keeps its tests.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANDEL_TESTS=OFF >/dev/null
  echo "Building the program and the local service in build/ with $jobs jobs (the first build takes a few minutes)."
elif ! grep -qsx 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo' build/CMakeCache.txt; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$jobs" --target corvandel corvandel-service

exec scripts/launch.sh "$@"
