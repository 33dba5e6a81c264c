#!/usr/bin/env bash
# Load on the entity row routes: wrk against GET /api/orchestration/entity-types/{id}/rows
# (10,000 rows of a native type) and GET /api/orchestration/rows/{id}, beside pgbench running
# the SELECT each route's data comes from, on the same private PostgreSQL in the same run, so
# the routes' own cost (connection, ownership look-ups, decoding, JSON) shows as a ratio. The
# routes read through the backend's pool of 5 connections, so beside the ratio to pgbench with as
# many connections as wrk has, the last columns give pgbench with at most the pool's 5.
# On a machine whose speed drifts, several rounds (the third argument) measure each route and
# its SELECT one after the other, round by round, and give the median of each column.
# Usage: bench/entity_api_load.sh [build dir] [seconds per run] [rounds]
set -euo pipefail
build="${1:-build}"
secs="${2:-5}"
rounds="${3:-1}"
bin="$(cd "$build" && pwd)/zarvo-desktop"
source "$(dirname "$0")/backend.sh"
home="$(mktemp -d /tmp/zarvo-entity-load-XXXXXX)"
chmod 755 "$home"
backend_pid=
cleanup() { kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT
start_backend "$bin" "$home"
api="http://127.0.0.1:$backend_port/api/orchestration"
pg_port=$(sed -n 4p "$home/home/data/postmaster.pid")  # the 4th line is the server's port
export PGPASSWORD="$(head -1 "$home/home/pgpass")"
psql_run() { psql -h localhost -p "$pg_port" -U postgres -d zarvo -X -q -t -A -v ON_ERROR_STOP=1 -c "$1"; }

# A native type of the local user and its rows.
type_json=$(curl -sf -H 'Content-Type: application/json' -d \
  '{"name":"Load","field_definitions":[{"name":"title","field_type":"text","required":false},{"name":"price","field_type":"number","required":false},{"name":"status","field_type":"text","required":false}]}' \
  "$api/entity-types")
type_id=$(echo "$type_json" | grep -o '"entity_type_id":"[^"]*"' | head -1 | cut -d'"' -f4)
user_id=$(echo "$type_json" | grep -o '"user_id":"[^"]*"' | head -1 | cut -d'"' -f4)
table=$(echo "$type_json" | grep -o '"table_name":"[^"]*"' | head -1 | cut -d'"' -f4)
psql_run "INSERT INTO \"$table\" (user_id, title, price, status) SELECT '$user_id', 'row ' || i, i * 1.5, \
  CASE WHEN i % 3 = 0 THEN 'open' ELSE 'done' END FROM generate_series(1, 10000) AS i"
row_id=$(psql_run "SELECT row_id FROM \"$table\" ORDER BY created_at DESC LIMIT 1")
count=$(curl -sf "$api/entity-types/$type_id/rows" | grep -o '"row_id"' | wc -l)
echo "backend on $backend_port, PostgreSQL on $pg_port; $count rows in $table"

list_sql="SELECT * FROM \"$table\" WHERE user_id = '$user_id' ORDER BY created_at DESC;"
one_sql="SELECT * FROM \"$table\" WHERE row_id = '$row_id' AND user_id = '$user_id';"

wrk_rps() { wrk -t"$1" -c"$2" -d"${secs}s" "$3" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
pgbench_tps() {
  pgbench -h localhost -p "$pg_port" -U postgres -n -M prepared -c "$2" -j "$1" -T "$secs" -f <(echo "$3") zarvo \
    2>/dev/null | awk '/^tps/ {print $3; exit}'
}

# The median of each column of lines of numbers.
median_columns() {
  printf '%s\n' "$@" | awk '{ for (i = 1; i <= NF; i++) v[i, NR] = $i; cols = NF }
    END { for (i = 1; i <= cols; i++) { n = 0; for (r = 1; r <= NR; r++) a[++n] = v[i, r]
            for (x = 1; x <= n; x++) for (y = x + 1; y <= n; y++) if (a[y] < a[x]) { t = a[x]; a[x] = a[y]; a[y] = t }
            printf "%s%s", (i > 1 ? " " : ""), (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2) }
          print "" }'
}

pool_size=5
printf '%-28s %6s %12s %14s %8s %14s %8s\n' route conns "HTTP req/s" "pgbench tps" ratio "tps (pool)" ratio
for conns in 1 16; do
  threads=$(( conns < 2 ? 1 : 2 ))
  for route in list one; do
    if [ "$route" = list ]; then
      url="$api/entity-types/$type_id/rows"; sql="$list_sql"; label="GET …/rows (10,000)"
    else
      url="$api/rows/$row_id"; sql="$one_sql"; label="GET /rows/{id}"
    fi
    samples=()
    for _ in $(seq 1 "$rounds"); do
      rps=$(wrk_rps "$threads" "$conns" "$url")
      tps=$(pgbench_tps "$threads" "$conns" "$sql")
      pooled=$tps
      if [ "$conns" -gt "$pool_size" ]; then pooled=$(pgbench_tps "$threads" "$pool_size" "$sql"); fi
      samples+=("$rps $tps $(echo "$rps / $tps" | bc -l) $pooled $(echo "$rps / $pooled" | bc -l)")
    done
    read -r rps tps ratio pooled pooled_ratio <<< "$(median_columns "${samples[@]}")"
    printf '%-28s %6s %12.2f %14.2f %8.2f %14.2f %8.2f\n' "$label" "$conns" "$rps" "$tps" "$ratio" "$pooled" \
      "$pooled_ratio"
  done
done
