#!/usr/bin/env bash
# Installs what is missing, builds, starts the local service (the default server address) and
# then the program. Extra arguments go to the program (for example --sizes).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

service=""
if [ -x build/tools/service/corvandel-service ]; then
  data=${XDG_DATA_HOME:-$HOME/.local/share}/Brimwell/local-service
  mkdir -p "$data"
  build/tools/service/corvandel-service --data "$data" &
  service=$!
  trap 'kill $service 2>/dev/null || true' EXIT
fi
build/src/app/corvandel "$@"
