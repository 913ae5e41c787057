#!/usr/bin/env bash
# Stops the local service that scripts/run.sh started on the port CORVANDEL_SERVICE_PORT names
# (47180 when unset) and left running for later runs, then names the services it started on other
# ports that still run.
set -euo pipefail
# shellcheck source=scripts/service-folder.sh
source "$(dirname "$0")/service-folder.sh"

# The service that run.sh started with the data folder $1, when it still runs: never whatever
# process took over its number since.
running_service() {
  local pid
  pid=$(head -n 1 "$1/service.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] && [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = corvandel-service ] &&
    echo "$pid"
}

if pid=$(running_service "$data"); then
  kill "$pid"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$data/service.pid"
  echo "The local service on 127.0.0.1:$port has stopped."
else
  rm -f "$data/service.pid"
  echo "No local service started by scripts/run.sh is running on 127.0.0.1:$port."
fi

# Each port's folder is named after it (scripts/service-folder.sh).
for folder in "$services/local-service" "$services"/local-service-*; do
  if [ "$folder" = "$data" ] || ! running_service "$folder" >/dev/null; then continue; fi
  other=${folder##*/local-service-}
  [ "$folder" != "$services/local-service" ] || other=47180
  [[ $other =~ ^[0-9]+$ ]] || continue
  stop=scripts/stop-service.sh
  [ "$other" = 47180 ] || stop="CORVANDEL_SERVICE_PORT=$other $stop"
  echo "The local service on 127.0.0.1:$other still runs ($stop stops it)."
done
