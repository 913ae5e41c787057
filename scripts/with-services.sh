#!/usr/bin/env bash
# Runs a command with private test services: an Xvfb screen, a PulseAudio daemon with a null sink,
# and a D-Bus session with an unlocked gnome-keyring. Each run gets its own display, sockets and
# home folder, so several runs can share a machine. Everything stops when the command ends.
#
#   scripts/with-services.sh [--screen WxH] [--no-x] [--no-pulse] [--no-keyring] -- command …
#
# Exports DISPLAY, PULSE_SERVER, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_DATA_HOME,
# XDG_CONFIG_HOME and HOME for the command (HOME is private so no test touches the user's files).
set -euo pipefail

screen=${CORVANDEL_TEST_SCREEN:-1920x1080}
want_x=1 want_pulse=1 want_keyring=1
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --no-x) want_x=0; shift ;;
    --no-pulse) want_pulse=0; shift ;;
    --no-keyring) want_keyring=0; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [options] -- command …" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/corvandel-services.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME=$root/home XDG_RUNTIME_DIR=$root/run XDG_DATA_HOME=$root/home/.local/share \
       XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus"
# Tests run on the private X screen even when started from a Wayland session.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE

if [ "$want_x" = 1 ]; then
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 "${screen}x24" -nolisten tcp -noreset +extension COMPOSITE \
       +extension DAMAGE +extension RANDR +extension RENDER +extension MIT-SHM >"$root/xvfb.log" 2>&1 &
  pids+=($!)
  number=""
  for _ in $(seq 100); do
    read -r -t 0.1 -u "$fd" number || true
    [ -n "$number" ] && break
  done
  [ -n "$number" ] || { echo "Xvfb did not start:" >&2; cat "$root/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$number"
else
  unset DISPLAY
fi

if [ "$want_pulse" = 1 ]; then
  export PULSE_SERVER="unix:$root/pulse.socket"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no -n \
    --load="module-native-protocol-unix socket=$root/pulse.socket auth-anonymous=1" \
    --load="module-null-sink sink_name=corvandel_test_sink rate=48000 channels=2" \
    --load="module-always-sink" >"$root/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start:" >&2; cat "$root/pulse.log" >&2; exit 1; }
  pactl set-default-sink corvandel_test_sink
else
  export PULSE_SERVER="unix:$root/no-pulse"
fi

if [ "$want_keyring" = 1 ]; then
  dbus-daemon --session --nofork --address="unix:path=$root/bus" >"$root/dbus.log" 2>&1 </dev/null &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$root/bus" ] && break; sleep 0.1; done
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/bus"
  # A fresh login keyring with a known password, unlocked for the tests.
  printf 'corvandel-test' | gnome-keyring-daemon --unlock --components=secrets --foreground \
    >"$root/keyring.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done
fi

"$@"
