#!/usr/bin/env bash
# Installs what is missing, with what only the tests use, builds everything, and runs the whole test
# suite: unit tests, integration tests under private test services, and the unit tests again under
# AddressSanitizer + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${CORVANDEL_JOBS:-$(nproc)}

bash scripts/install-deps.sh --tests
scripts/check-format.sh

# Also a build folder that scripts/run.sh configured without the tests gets them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANDEL_WERROR=ON -DCORVANDEL_TESTS=ON >/dev/null
cmake --build build -j "$jobs"

ctest --test-dir build -L unit -j "$jobs" --output-on-failure
# Integration tests share one X screen and one sound server: one at a time.
scripts/with-services.sh -- ctest --test-dir build -L integration --output-on-failure

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANDEL_SANITIZE=ON >/dev/null
mapfile -t unit_targets < <(ninja -C build-asan -t targets all | sed -n 's/^\(unit_[A-Za-z0-9_]*\): phony$/\1/p')
cmake --build build-asan -j "$jobs" --target "${unit_targets[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure
