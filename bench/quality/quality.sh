#!/usr/bin/env bash
# Picture quality per bit on screen content. Records lossless 1920×1080 references on a private X
# screen — three terminals (scrolling source code, typing, `top`) and the moving picture of
# bench/capture — at 60 fps, derives 30 fps references from them, and hands them to
# corvandel-bench-quality, which encodes each through the segment writer at the automatic bit rate
# and at half of it, on two cores, and prints bit rate, SSIM-Y, PSNR-Y, CPU and speed.
# Not a test: it prints figures and never fails on them.
#
#   bench/quality/quality.sh [build folder] [scene…]     scenes: text moving (default: both)
#
# Settings (environment): BENCH_SECONDS (20), BENCH_CPUS (0,1: the encoder's cores),
# BENCH_CODECS (h264,hevc), BENCH_FPS ("30 60"), BENCH_KEEP (a folder: keep references and
# encodings there, and reuse references already in it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# Helpers the terminals run (started by this script inside xterm).
case "${1:-}" in
  --scroll)
    # Source code scrolling by as someone pages through it: bursts of 100 lines at 50 lines a
    # second, a second's pause between them.
    shift
    while :; do
      n=0
      while IFS= read -r line; do
        printf '%s\n' "$line"
        n=$((n + 1))
        if [ $((n % 100)) -eq 0 ]; then sleep 1; else sleep 0.02; fi
      done < <(cat "$@")
    done
    ;;
  --type)
    # Someone typing commands at a prompt and reading their output.
    shift
    cd "$1"
    commands=("git log --oneline -12" "ls -l src/core src/core/media" "grep -n 'bitrate' src/core/Bitrate.cpp"
      "wc -l src/core/media/*.cpp" "head -30 src/core/media/EncoderPipeline.h" "git status --short")
    while :; do
      for command in "${commands[@]}"; do
        printf '\033[1;32mdev@corvandel\033[0m:\033[1;34m~/corvandel\033[0m$ '
        for ((i = 0; i < ${#command}; i++)); do
          printf '%s' "${command:i:1}"
          printf -v pause '0.%02d' $((6 + RANDOM % 12))
          sleep "$pause"
        done
        sleep 0.4
        printf '\n'
        IFS=' ' read -r -a words <<<"$command"
        if [[ "$command" == *"*"* ]]; then
          wc -l src/core/media/*.cpp || true
        else
          "${words[@]}" 2>&1 | cat || true
        fi
        sleep 1
      done
    done
    ;;
esac

# A private 1920×1080 X screen from the shared test-services script.
if [ -z "${CORVANDEL_BENCH_SCREEN:-}" ]; then
  exec "$here/../../scripts/with-services.sh" --screen 1920x1080 --no-pulse --no-keyring -- \
    env CORVANDEL_BENCH_SCREEN=1 "$here/$(basename "$0")" "$@"
fi

build=${1:-build}
[ $# -gt 0 ] && shift
scenes=("$@")
[ ${#scenes[@]} -gt 0 ] || scenes=(text moving)
seconds=${BENCH_SECONDS:-20}
cpus=${BENCH_CPUS:-0,1}
codecs=${BENCH_CODECS:-h264,hevc}
rates=${BENCH_FPS:-30 60}
repo=$(cd "$here/../.." && pwd)
bench=$build/bench/quality/corvandel-bench-quality
mover=$build/bench/capture/corvandel-moving-content
for program in "$bench" "$mover"; do
  [ -x "$program" ] || { echo "missing $program: build the targets corvandel-bench-quality and corvandel-moving-content" >&2; exit 2; }
done
for tool in ffmpeg ffprobe xterm top; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian: apt-get install ffmpeg xterm procps)" >&2; exit 2; }
done

if [ -n "${BENCH_KEEP:-}" ]; then
  work=$BENCH_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvandel-quality.XXXXXX")
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

stop_scene() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

terminal() {
  # geometry in characters and pixels, then the command
  local geometry=$1 colours=$2
  shift 2
  local fg=${colours%/*} bg=${colours#*/}
  xterm -geometry "$geometry" -fa 'DejaVu Sans Mono' -fs 10 -fg "$fg" -bg "$bg" -b 4 +sb -e "$@" &
  pids+=($!)
}

start_scene() {
  case "$1" in
    text)
      local sources=()
      while IFS= read -r file; do sources+=("$file"); done < <(find "$repo/src" -name '*.cpp' | sort)
      terminal 118x65+0+0 '#d4d4d4/#1e1e1e' "$here/quality.sh" --scroll "${sources[@]}"
      terminal 118x32+960+0 'black/white' "$here/quality.sh" --type "$repo"
      terminal 118x32+960+545 'black/#fdf6e3' top -d 1
      ;;
    moving)
      "$mover" &
      pids+=($!)
      ;;
    *)
      echo "unknown scene $1 (text, moving)" >&2
      exit 2
      ;;
  esac
}

# Lossless references: 60 fps from the screen, 30 fps by taking every second frame.
record() {
  local scene=$1
  if [ ! -s "$work/$scene-60.mkv" ]; then
    start_scene "$scene"
    sleep 3
    ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate 60 -video_size 1920x1080 \
      -i "$DISPLAY" -t "$seconds" -fps_mode cfr -r 60 -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p \
      -y "$work/$scene-60.mkv"
    stop_scene
  fi
  if [ ! -s "$work/$scene-30.mkv" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -i "$work/$scene-60.mkv" -vf 'select=not(mod(n\,2)),setpts=N/30/TB' \
      -fps_mode cfr -r 30 -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p -y "$work/$scene-30.mkv"
  fi
}

references=()
for scene in "${scenes[@]}"; do
  record "$scene"
  for fps in $rates; do references+=("$scene-$fps" "$work/$scene-$fps.mkv"); done
done

echo "x264 $(dpkg-query -W -f='${Version}' 'libx264-*' 2>/dev/null | head -1), x265 $(dpkg-query -W -f='${Version}' 'libx265-*' 2>/dev/null | head -1), $(nproc) cores here, encoder on cores $cpus"
"$bench" --cpus "$cpus" --codecs "$codecs" --out "$work" "${references[@]}"
