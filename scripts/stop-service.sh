#!/usr/bin/env bash
# Stops the local service that scripts/run.sh started and left running for later runs.
set -euo pipefail

data=${XDG_DATA_HOME:-$HOME/.local/share}/Brimwell/local-service
pid=$(head -n 1 "$data/service.pid" 2>/dev/null) || pid=""
# Only the service that run.sh started, never whatever process took over its number since.
if [[ $pid =~ ^[0-9]+$ ]] && [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = corvandel-service ]; then
  kill "$pid"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$data/service.pid"
  echo "The local service has stopped."
else
  rm -f "$data/service.pid"
  echo "No local service started by scripts/run.sh is running."
fi
