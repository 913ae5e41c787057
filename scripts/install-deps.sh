#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need. Safe to run again.
# With --tests it adds what only the tests use (a real browser that plays recordings).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # media
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev libyuv-dev ffmpeg
  # X11 capture and hot keys
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libxcb-composite0-dev libxcb-render0-dev libxcb-render-util0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  libxcb-keysyms1-dev libxcb-image0-dev libxcb-shape0-dev
  # sound
  libpulse-dev pulseaudio pulseaudio-utils
  # upload, account, log
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libboost-dev libsecret-1-dev libsystemd-dev
  # interface
  qt6-base-dev qt6-declarative-dev qt6-multimedia-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qtquick-templates qml6-module-qtmultimedia
  libgl-dev libharfbuzz-dev fonts-material-design-icons-iconfont fonts-inter fonts-dejavu-core
  libicu-dev
  # test services and tools
  xvfb x11-utils x11-xserver-utils x11-apps xdotool dbus dbus-x11 gnome-keyring libsecret-tools sox locales
  openbox xcompmgr trayer xclip imagemagick zlib1g-dev
  # desktop integration: the sign-in address handler
  xdg-utils desktop-file-utils
  # updates
  libarchive-dev
)
if [ "${1:-}" = "--tests" ]; then
  # A real browser that plays recordings; GNOME's and KDE's openers, which xdg-open hands
  # addresses to on those desktops.
  packages+=(chromium libglib2.0-bin kde-cli-tools)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale, so tests can show that numbers sent to peers ignore the process locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi
