#!/usr/bin/env bash
# Load on the HTTP layer: wrk against GET /health (one database round trip) and
# GET /api/connections (no database) at 1, 16 and 256 connections, beside pgbench's
# plain `SELECT 1` on the same private PostgreSQL, so the HTTP layer's cost shows as a
# ratio. Usage: bench/http_load.sh [build dir] [seconds per run]
set -euo pipefail
build="${1:-build}"
secs="${2:-5}"
bin="$(cd "$build" && pwd)/zarvo-desktop"
source "$(dirname "$0")/backend.sh"
home="$(mktemp -d /tmp/zarvo-load-XXXXXX)"
chmod 755 "$home"
backend_pid=
cleanup() { kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT
start_backend "$bin" "$home"
http_port=$backend_port
pg_port=$(sed -n 4p "$home/home/data/postmaster.pid")  # the 4th line is the server's port
echo "backend on $http_port, PostgreSQL on $pg_port"

printf '%-22s %8s %12s %12s\n' target conns "req/s" "p50 latency"
for conns in 1 16 256; do
  threads=$(( conns < 2 ? 1 : 2 ))
  for path in /health /api/connections; do
    line=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$http_port$path" 2>/dev/null)
    rps=$(echo "$line" | awk '/Requests\/sec/ {print $2}')
    p50=$(echo "$line" | awk '$1 == "50%" {print $2}')
    printf '%-22s %8s %12s %12s\n' "GET $path" "$conns" "$rps" "$p50"
  done
  clients=$(( conns > 64 ? 64 : conns ))  # the server allows 100 connections
  tps=$(PGPASSWORD=vexa_hostdb pgbench -h localhost -p "$pg_port" -U postgres -n -c "$clients" -j "$threads" \
        -T "$secs" -f <(echo 'SELECT 1;') zarvo 2>/dev/null | awk '/^tps/ {print $3; exit}')
  printf '%-22s %8s %12s %12s\n' "pgbench SELECT 1" "$clients" "$tps" "-"
done
