#!/usr/bin/env bash
# Installs what is missing, builds, registers the program as the handler of corvandel: addresses
# (the browser's sign-in comes back that way), starts the local service (the default server
# address) when nothing listens on its port yet, shows the service's approval secret (the connect
# page asks for it before it approves a sign-in), and then starts the program. Extra arguments go
# to the program (for example --sizes).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

program=$PWD/build/src/app/corvandel

# The desktop entry, pointing at this build; xdg-mime makes it the handler of corvandel: addresses.
applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$applications"
sed "s|^Exec=corvandel |Exec=\"$program\" |" packaging/corvandel.desktop >"$applications/corvandel.desktop.tmp"
mv "$applications/corvandel.desktop.tmp" "$applications/corvandel.desktop"
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$applications" 2>/dev/null || true
fi
if command -v xdg-mime >/dev/null; then
  xdg-mime default corvandel.desktop x-scheme-handler/corvandel || echo "could not register corvandel: addresses" >&2
fi

port=47180
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# The service makes its data folder itself, private to this user.
data=${XDG_DATA_HOME:-$HOME/.local/share}/Brimwell/local-service
service=""
if ! listening && [ -x build/tools/service/corvandel-service ]; then
  build/tools/service/corvandel-service --data "$data" >/dev/null &
  service=$!
  trap 'kill $service 2>/dev/null || true' EXIT
  for _ in $(seq 50); do listening && break; sleep 0.1; done
fi
if [ -r "$data/approval-secret" ]; then
  echo "Sign-in: the local service's connect page asks for the approval secret $(head -n 1 "$data/approval-secret")"
fi
"$program" "$@"
