#!/usr/bin/env bash
# Installs the Debian packages that building and running the program and the local service need
# (what scripts/run.sh asks for). With --tests it adds what only the tests, the benchmarks and the
# format check use, and a comma-decimal locale (what scripts/test.sh asks for). Safe to run again:
# when everything is there it asks the package database once and changes nothing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # media
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev libyuv-dev
  # X11 capture and hot keys
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libxcb-composite0-dev libxcb-render0-dev libxcb-render-util0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libxcb-keysyms1-dev libxcb-image0-dev libxcb-shape0-dev
  # sound: the client library; the desktop's own sound server (PipeWire's or PulseAudio) serves it
  libpulse-dev
  # upload, account, log; the token is kept by a Secret Service on the session bus
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libboost-dev libsecret-1-dev libsystemd-dev
  gnome-keyring dbus dbus-x11
  # interface
  qt6-base-dev qt6-declarative-dev qt6-multimedia-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-templates qml6-module-qtmultimedia
  libgl-dev libharfbuzz-dev fonts-material-design-icons-iconfont fonts-inter fonts-dejavu-core
  libicu-dev
  # desktop integration: the sign-in address handler
  xdg-utils desktop-file-utils
  # updates
  libarchive-dev
)
tests=0
if [ "${1:-}" = "--tests" ]; then
  tests=1
  packages+=(
    # test and benchmark builds, the format check
    git clang-format libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
    # media checks: ffprobe reads recordings, ffmpeg makes and compares pictures
    ffmpeg
    # private test services: an X screen with a window manager, a compositor and a tray, a sound
    # server, a keyring the tests read
    xvfb x11-utils x11-xserver-utils x11-apps openbox xcompmgr trayer xdotool xclip imagemagick
    pulseaudio pulseaudio-utils sox libsecret-tools locales
    # A real browser that plays recordings; GNOME's and KDE's openers, which xdg-open hands
    # addresses to on those desktops.
    chromium libglib2.0-bin kde-cli-tools
  )
fi

# One question to the package database for all of them: those it does not know are missing.
declare -A installed=()
while IFS=' ' read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale, so tests can show that numbers sent to peers ignore the process locale.
if [ "$tests" = 1 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi
