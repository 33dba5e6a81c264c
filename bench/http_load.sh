#!/usr/bin/env bash
# Load on the HTTP layer: wrk against GET /health (one database round trip) and
# GET /api/connections (no database) at 1, 16 and 256 connections, beside pgbench's
# plain `SELECT 1` on the same private PostgreSQL, so the HTTP layer's cost shows as a
# ratio. Usage: bench/http_load.sh [build dir] [seconds per run]
set -euo pipefail
build="${1:-build}"
secs="${2:-5}"
bin="$(cd "$build" && pwd)/zarvo-desktop"
home="$(mktemp -d /tmp/zarvo-load-XXXXXX)"
chmod 755 "$home"
out="$home/out.txt"
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT

ZARVO_HOME="$home/home" QELMAR_LOG_DIR="$home/logs" ZARVO_PG_PORT=0 ZARVO_SERVER_PORT=0 NO_COLOR=1 \
  ZARVO_LOG=warn,zarvo_desktop=info "$bin" > "$out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do grep -q "Embedded server ready" "$out" && break; sleep 0.1; done
http_port=$(grep -o 'API server listening on http://127.0.0.1:[0-9]*' "$out" | grep -o '[0-9]*$')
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
