# shellcheck shell=bash disable=SC2034
# Sourced by scripts/launch.sh and scripts/stop-service.sh: the local service's port
# (CORVANDEL_SERVICE_PORT, 47180 when unset) in $port, and its data folder in $data. A folder holds
# one running service, so each port has its own; the default port's is the one it always had, so
# that what a person stored there stays.
services=${XDG_DATA_HOME:-$HOME/.local/share}/Brimwell
port=${CORVANDEL_SERVICE_PORT:-47180}
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  echo "CORVANDEL_SERVICE_PORT must be a port number from 1 to 65535, not \"$port\"." >&2
  exit 2
fi
port=$((10#$port))
if [ "$port" = 47180 ]; then
  data=$services/local-service
else
  data=$services/local-service-$port
fi
