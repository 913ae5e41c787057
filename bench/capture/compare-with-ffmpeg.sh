#!/usr/bin/env bash
# Records the same moving 1920×1080 picture with `corvandel --bench` and with the ffmpeg command
# line (x11grab + libx264, same frame rate, key-frame interval, bit rate and x264 settings), and
# prints for both: CPU seconds per recorded second, missing frames, peak memory, and the ratio.
# Then the same for a still screen. Not a test: it prints figures and never fails on them.
#
#   bench/capture/compare-with-ffmpeg.sh [build folder]
#
# Settings (environment): BENCH_SECONDS (20), BENCH_FPS ("60 30"), BENCH_GOP (2), BENCH_MBPS (6),
# BENCH_CPUS (0,1: the cores both recorders are confined to with taskset; x264 sizes its thread
# pool from the affinity mask, so two cores behave as a two-core machine for the encoder).
set -euo pipefail

# A private 1920×1080 X screen from the shared test-services script.
if [ -z "${CORVANDEL_BENCH_SCREEN:-}" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  exec "$here/../../scripts/with-services.sh" --screen 1920x1080 --no-pulse --no-keyring -- \
    env CORVANDEL_BENCH_SCREEN=1 "$here/$(basename "$0")" "$@"
fi

build=${1:-build}
seconds=${BENCH_SECONDS:-20}
rates=${BENCH_FPS:-60 30}
gop=${BENCH_GOP:-2}
mbps=${BENCH_MBPS:-6}
cpus=${BENCH_CPUS:-0,1}
corvandel=$build/src/app/corvandel
mover=$build/bench/capture/corvandel-moving-content
for program in "$corvandel" "$mover"; do
  [ -x "$program" ] || { echo "missing $program: build the targets corvandel and corvandel-moving-content" >&2; exit 2; }
done
for tool in ffmpeg ffprobe taskset /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvandel-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

export CORVANDEL_SCALE=1

# Fills in: cpu (CPU seconds), rss (peak KiB), wall.
measure() {
  /usr/bin/time -f "%U %S %M %e" -o "$work/time.txt" taskset -c "$cpus" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt" || {
    echo "failed: $*" >&2; cat "$work/stdout.txt" "$work/stderr.txt" >&2; return 1; }
  read -r user system rss wall <"$work/time.txt"
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
}

packets() {
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1"
}

# name fps: records with both and prints two lines and the ratios.
compare() {
  local name=$1 fps=$2 expected=$(( $2 * seconds ))

  measure "$corvandel" --bench "$work/corvandel.mp4" "$seconds" h264 "$gop" "$mbps" "$fps"
  local c_cpu=$cpu c_rss=$rss c_frames
  c_frames=$(packets "$work/corvandel.mp4")
  local c_line; c_line=$(cat "$work/stdout.txt")

  measure ffmpeg -nostdin -hide_banner -loglevel error -stats -f x11grab -framerate "$fps" -video_size 1920x1080 \
    -i "$DISPLAY" -t "$seconds" -c:v libx264 -preset superfast \
    -x264-params me=hex:subme=2:rc-lookahead=10:mbtree=1:threads=2:scenecut=0 -b:v "${mbps}M" \
    -g $(( fps * gop )) -bf 0 -pix_fmt yuv420p -y "$work/ffmpeg.mp4"
  local f_cpu=$cpu f_rss=$rss f_frames dup drop
  f_frames=$(packets "$work/ffmpeg.mp4")
  # ffmpeg keeps a constant rate: grabs that came late are filled with duplicates.
  # (ffmpeg prints neither count when both are zero.)
  dup=$(tr '\r' '\n' <"$work/stderr.txt" | { grep -o 'dup=[0-9]*' || true; } | tail -1 | cut -d= -f2); dup=${dup:-0}
  drop=$(tr '\r' '\n' <"$work/stderr.txt" | { grep -o 'drop=[0-9]*' || true; } | tail -1 | cut -d= -f2); drop=${drop:-0}

  echo "$name, ${fps} fps, ${seconds} s, h264 gop ${gop}s ${mbps} Mb/s, cores ${cpus}:"
  echo "  corvandel: $c_line"
  if [ "$name" = "still screen" ]; then
    # Nothing changes, so nothing is grabbed: the heartbeat repeats the last frame twice a second,
    # and after each segment's end the picture is repeated until the encoder gives the segment out.
    awk -v n="corvandel" -v cpu="$c_cpu" -v s="$seconds" -v got="$c_frames" -v rss="$c_rss" \
      'BEGIN { beats = 2 * s; extra = got - beats; if (extra < 0) extra = 0;
               printf "  %-9s %.3f CPU-s per recorded s, %d frames (still: about %d twice a second, %d more to bring segments out), peak %.0f MiB\n", n, cpu / s, got, beats, extra, rss / 1024 }'
  else
    awk -v n="corvandel" -v cpu="$c_cpu" -v s="$seconds" -v got="$c_frames" -v want="$expected" -v rss="$c_rss" \
      'BEGIN { m = want - got; if (m < 0) m = 0;
               printf "  %-9s %.3f CPU-s per recorded s, %d frames of %d (%d missing), peak %.0f MiB\n", n, cpu / s, got, want, m, rss / 1024 }'
  fi
  awk -v n="ffmpeg" -v cpu="$f_cpu" -v s="$seconds" -v got="$f_frames" -v want="$expected" -v rss="$f_rss" -v dup="$dup" -v drop="$drop" \
    'BEGIN { unique = got - dup; m = want - unique; if (m < 0) m = 0;
             printf "  %-9s %.3f CPU-s per recorded s, %d frames of %d (%d duplicated, %d dropped: %d missing), peak %.0f MiB\n", n, cpu / s, got, want, dup, drop, m, rss / 1024 }'
  awk -v c="$c_cpu" -v f="$f_cpu" -v cr="$c_rss" -v fr="$f_rss" \
    'BEGIN { printf "  ratio corvandel/ffmpeg: CPU %.2f×, peak memory %.2f×\n", (f > 0 ? c / f : 0), (fr > 0 ? cr / fr : 0) }'
}

"$mover" &
mover_pid=$!
pids+=($mover_pid)
sleep 1
for fps in $rates; do
  compare "moving 1920×1080" "$fps"
done
kill "$mover_pid"; wait "$mover_pid" 2>/dev/null || true
sleep 1
compare "still screen" 30
