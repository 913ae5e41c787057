#!/usr/bin/env bash
# Records takes one after another in one process, with the recorder the program uses (display,
# computer sound, native size, 30 fps), and prints the resident memory after each take once its
# recorder is gone, with what the allocator holds and what is in use. A tray program records many
# takes over days: after each take the memory should come back to where it was after the first.
# Not a test: it prints figures and never fails on them.
#
#   bench/capture/takes-memory.sh [build folder]
#
# Settings (environment): BENCH_TAKES (10), BENCH_SECONDS (20, per take), BENCH_CODEC (h264),
# BENCH_SCREEN (1920x1080), BENCH_PICTURE (moving; "still" records a quiet screen).
set -euo pipefail

# A private X screen and sound server from the shared test-services script.
if [ -z "${CORVANDEL_BENCH_SCREEN:-}" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  exec "$here/../../scripts/with-services.sh" --screen "${BENCH_SCREEN:-1920x1080}" --no-keyring -- \
    env CORVANDEL_BENCH_SCREEN=1 "$here/$(basename "$0")" "$@"
fi

build=${1:-build}
takes=${BENCH_TAKES:-10}
seconds=${BENCH_SECONDS:-20}
codec=${BENCH_CODEC:-h264}
picture=${BENCH_PICTURE:-moving}
bench=$build/bench/capture/corvandel-bench-takes
mover=$build/bench/capture/corvandel-moving-content
for program in "$bench" "$mover"; do
  [ -x "$program" ] || { echo "missing $program: build the targets corvandel-bench-takes and corvandel-moving-content" >&2; exit 2; }
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

export CORVANDEL_SCALE=1
if [ "$picture" = moving ]; then
  "$mover" &
  pids+=($!)
  sleep 1
fi
echo "picture: $picture, screen ${BENCH_SCREEN:-1920x1080}"
"$bench" "$takes" "$seconds" "$codec"
