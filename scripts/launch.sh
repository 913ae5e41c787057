#!/usr/bin/env bash
# Starts a built program: registers it as the handler of corvandel: addresses (the browser's
# sign-in comes back that way), starts the local service (the default server address) when nothing
# listens on its port yet, or uses the one that listens there when it proves to be the person's
# own (and otherwise says what holds the port and stops), and then runs the program in its place,
# with that service as its default server address (CORVANDEL_SERVER_URL; a server address the
# person stored in the settings still comes first). A service it starts keeps running after the
# program ends; it says so, and shows the service's approval secret (the connect page asks for it
# before it approves a sign-in). Arguments go to the program. CORVANDEL_BUILD names the build folder
# (build), CORVANDEL_SERVICE_PORT the service's port (47180); each port's service has a data folder
# of its own (scripts/service-folder.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/service-folder.sh
source scripts/service-folder.sh
build=${CORVANDEL_BUILD:-build}
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
program=$build/src/app/corvandel
[ -x "$program" ] || { echo "There is no program in $build: build it first (scripts/run.sh does)." >&2; exit 1; }

# The browser's sign-in comes back as a corvandel: address, handed to this build.
scripts/register-handler.sh "$program" ||
  echo "Signing in from the browser will not reach the program until corvandel: addresses are registered." >&2

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# Whether what listens on the port is this person's own service: it must answer a fresh nonce with
# the proof that only the holder of the approval secret in $data can make, and that names the port
# the service was asked on, so that a relay on this port to the service elsewhere does not pass. The
# secret itself is never sent to whatever listens there.
own_service() {
  local secret nonce reply expected
  secret=$(head -n 1 "$data/approval-secret" 2>/dev/null) || return 1
  [ -n "$secret" ] || return 1
  nonce=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'GET /owner-proof?nonce=%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$nonce" "$port" >&3
    timeout 5 head -c 4096 <&3) 2>/dev/null) || true
  expected=$(printf 'corvandel-service-proof\n%s\n%s\n%s' "$nonce" "$port" "$secret" | sha256sum | cut -d ' ' -f 1)
  [[ $reply == *"\"proof\":\"$expected\""* ]]
}

# What listens on the port, as far as this account may see: the program and its process when they
# are this account's own, the account otherwise.
port_holder() {
  local line program uid
  line=$(ss -Hltnpe "sport = :$port" 2>/dev/null | head -n 1) || true
  program=$(grep -o 'users:(("[^"]*",pid=[0-9]*' <<<"$line" | sed 's/users:(("\(.*\)",pid=/\1, process /') || true
  uid=$(grep -o 'uid:[0-9]*' <<<"$line" | cut -d : -f 2) || true
  if [ -n "$program" ]; then
    echo "$program"
  elif [ -n "$uid" ]; then
    echo "a program of the account $(getent passwd "$uid" | cut -d : -f 1 || echo "$uid")"
  else
    echo "a program this account cannot see"
  fi
}

# A service that an earlier run left may be of another build, whose proof this one does not take:
# it makes way for this build's.
if listening && ! own_service && [ -s "$data/service.pid" ]; then
  CORVANDEL_SERVICE_PORT=$port scripts/stop-service.sh >/dev/null
  for _ in $(seq 50); do listening || break; sleep 0.1; done
fi
# The service outlives the program, so links copied from it keep working after a quit; the next
# run uses it again. scripts/stop-service.sh stops it.
started=0
if ! listening && [ -x "$build/tools/service/corvandel-service" ]; then
  # The service makes its data folder itself, private to this user; its log goes there too.
  mkdir -p -m 700 "$data"
  logged=$(stat -c %s "$data/service.log" 2>/dev/null) || logged=0
  setsid "$build/tools/service/corvandel-service" --port "$port" --data "$data" \
    </dev/null >>"$data/service.log" 2>&1 &
  service=$!
  # Until it listens, or it ended: it says why (the port taken meanwhile, a data folder it refuses
  # or that another service uses). What listens may then be another's, started meanwhile.
  for _ in $(seq 50); do
    listening && break
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  if listening && kill -0 "$service" 2>/dev/null; then
    # Made under a new name of its own, then put in place whole.
    pidfile=$(mktemp "$data/.service.pid.XXXXXX")
    echo "$service" >"$pidfile"
    mv -f "$pidfile" "$data/service.pid"
    started=1
  else
    tail -c "+$((logged + 1))" "$data/service.log" | tail -n 5 >&2
  fi
fi
if ! listening; then
  echo "The local service is not running on 127.0.0.1:$port." >&2
  exit 1
fi
if ! own_service; then
  echo "127.0.0.1:$port is held by $(port_holder), not by your local service (data in $data)." >&2
  echo "Stop that program, then start again." >&2
  exit 1
fi
if [ "$started" = 1 ]; then
  stop=scripts/stop-service.sh
  [ "$port" = 47180 ] || stop="CORVANDEL_SERVICE_PORT=$port $stop"
  echo "Started the local service on 127.0.0.1:$port; it keeps running after Corvandel quits ($stop stops it)."
  if [ -r "$data/approval-secret" ]; then
    echo "Sign-in: the local service's connect page asks for the approval secret $(head -n 1 "$data/approval-secret")"
  fi
fi
# The program signs in to the service proved above, not to whatever holds its built-in port.
export CORVANDEL_SERVER_URL=http://127.0.0.1:$port
exec "$program" "$@"
