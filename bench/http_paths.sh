#!/usr/bin/env bash
# The request paths against the database's floor: wrk against /health, /api/connections, one
# row, a 10,000-row list, the entity type list and the conversation list, each beside pgbench
# running the route's own SELECT (SELECT 1 for the two routes without one) on the same private
# PostgreSQL in the same run, as ratios at 1 and 16 connections, with p50/p99 at 1 connection.
# Given several executables (a build before and after a change), each is started in turn on a
# fresh home and measured the same way, so their tables compare within one run.
# Usage: bench/http_paths.sh [seconds per run] <executable or build dir>...
set -euo pipefail
secs=5
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then secs="$1"; shift; fi
[ $# -gt 0 ] || set -- build
source "$(dirname "$0")/backend.sh"
root="$(mktemp -d /tmp/zarvo-http-paths-XXXXXX)"
chmod 755 "$root"
backend_pid=
cleanup() { [ -n "$backend_pid" ] && { kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; }; rm -rf "$root"; }
trap cleanup EXIT
export PGPASSWORD=vexa_hostdb

measure() {
  local bin="$1" dir="$2"
  start_backend "$bin" "$dir"
  local base="http://127.0.0.1:$backend_port" api="http://127.0.0.1:$backend_port/api/orchestration"
  local pg_port
  pg_port=$(sed -n 4p "$dir/home/data/postmaster.pid")  # the 4th line is the server's port
  psql_run() { psql -h localhost -p "$pg_port" -U postgres -d zarvo -X -q -t -A -v ON_ERROR_STOP=1 -c "$1"; }

  # A native type of the local user with 10,000 rows, and a few conversations.
  local type_json type_id user_id table row_id
  type_json=$(curl -sf -H 'Content-Type: application/json' -d \
    '{"name":"Load","field_definitions":[{"name":"title","field_type":"text","required":false},{"name":"price","field_type":"number","required":false},{"name":"status","field_type":"text","required":false}]}' \
    "$api/entity-types")
  type_id=$(echo "$type_json" | grep -o '"entity_type_id":"[^"]*"' | head -1 | cut -d'"' -f4)
  user_id=$(echo "$type_json" | grep -o '"user_id":"[^"]*"' | head -1 | cut -d'"' -f4)
  table=$(echo "$type_json" | grep -o '"table_name":"[^"]*"' | head -1 | cut -d'"' -f4)
  psql_run "INSERT INTO \"$table\" (user_id, title, price, status) SELECT '$user_id', 'row ' || i, i * 1.5, \
    CASE WHEN i % 3 = 0 THEN 'open' ELSE 'done' END FROM generate_series(1, 10000) AS i"
  row_id=$(psql_run "SELECT row_id FROM \"$table\" ORDER BY created_at DESC LIMIT 1")
  for i in 1 2 3; do
    curl -sf -o /dev/null -H 'Content-Type: application/json' -d "{\"title\":\"Conversation $i\"}" \
      "$base/api/agent/conversations" || true
  done
  local conversations
  conversations=$(psql_run "SELECT count(*) FROM agent_sessions WHERE user_id = '$user_id'")
  echo "$bin: backend on $backend_port, PostgreSQL on $pg_port; 10,000 rows in $table; $conversations conversations"

  local -A url sql
  url[health]="$base/health"; sql[health]="SELECT 1;"
  url[connections]="$base/api/connections"; sql[connections]="SELECT 1;"
  url[row]="$api/rows/$row_id"
  sql[row]="SELECT * FROM \"$table\" WHERE row_id = '$row_id' AND user_id = '$user_id';"
  url[list]="$api/entity-types/$type_id/rows"
  sql[list]="SELECT * FROM \"$table\" WHERE user_id = '$user_id' ORDER BY created_at DESC;"
  url[types]="$api/entity-types"
  # The type list answers each type's row count, counted in the statement that lists the types.
  sql[types]="SELECT *, CASE WHEN table_name IS NULL THEN (SELECT COUNT(*)::bigint FROM custom_entity_rows r \
WHERE r.user_id = '$user_id' AND r.entity_type_id = t.entity_type_id) \
ELSE entity_type_native_row_count(table_name, '$user_id') END AS listed_row_count \
FROM custom_entity_types t WHERE user_id = '$user_id' ORDER BY name;"
  if [ "$(psql_run "SELECT to_regproc('entity_type_native_row_count') IS NOT NULL")" != t ]; then
    # A build from before the counts joined the listing: the types, then every count.
    sql[types]="SELECT * FROM custom_entity_types WHERE user_id = '$user_id' ORDER BY name;
SELECT entity_type_id, COUNT(*) FROM custom_entity_rows WHERE user_id = '$user_id' GROUP BY entity_type_id \
  UNION ALL SELECT '$type_id'::uuid, COUNT(*) FROM \"$table\" WHERE user_id = '$user_id';"
  fi
  url[conversations]="$base/api/agent/conversations"
  # The route's page statement (list mode, first page): the page, each conversation's latest message
  # and count, worker usage by model and the latest workflow run, in one statement.
  sql[conversations]="WITH page AS (SELECT s.*, COALESCE((SELECT MAX(m.created_at) FROM agent_messages m \
WHERE m.session_id = s.session_id), s.created_at) AS sort_key FROM agent_sessions s WHERE s.user_id = '$user_id' \
AND s.parent_session_id IS NULL ORDER BY sort_key DESC, s.session_id ASC LIMIT 51 OFFSET 0) \
SELECT p.*, (SELECT MAX(m.created_at) FROM agent_messages m WHERE m.session_id = p.session_id) AS last_message_at, \
(SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = p.session_id) AS message_count, u.*, r.* FROM page p \
LEFT JOIN LATERAL (SELECT array_agg(g.model ORDER BY g.model) AS models, array_agg(g.calls ORDER BY g.model) AS calls \
FROM (SELECT st.tool_output->>'model' AS model, COUNT(*) AS calls FROM agent_steps st WHERE st.session_id = p.session_id \
AND st.step_type = 'subagent_model_usage' AND st.tool_output ? 'model' GROUP BY 1) g) u ON TRUE \
LEFT JOIN LATERAL (SELECT wr.started_at, wr.completed_at FROM unified_workflow_runs wr WHERE p.session_id = ANY(wr.session_ids) \
ORDER BY wr.completed_at DESC NULLS LAST, wr.started_at DESC NULLS LAST LIMIT 1) r ON TRUE \
ORDER BY p.sort_key DESC, p.session_id ASC;"

  pgbench_tps() {  # <clients> <threads> <route>
    pgbench -h localhost -p "$pg_port" -U postgres -n -M prepared -c "$1" -j "$2" -T "$secs" \
      -f <(echo "${sql[$3]}") zarvo 2>/dev/null | awk '/^tps/ {print $3; exit}'
  }
  # At 16 connections the backend's pool holds 5 sessions: "pool tps" is pgbench with 5 clients,
  # the most those sessions can serve, and "of pool" the HTTP rate against it.
  printf '%-16s %5s %11s %11s %7s %10s %10s %9s %7s\n' route conns "HTTP req/s" "pgbench tps" ratio "p50" "p99" \
    "pool tps" "of pool"
  for conns in 1 16; do
    local threads=$(( conns < 2 ? 1 : 2 ))
    for route in health connections row list types conversations; do
      local out rps p50 p99 tps pool_tps=- of_pool=-
      out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "${url[$route]}" 2>/dev/null)
      rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
      p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
      tps=$(pgbench_tps "$conns" "$threads" "$route")
      if [ "$conns" -gt 1 ]; then
        p50=-; p99=-
        if [ "$route" != connections ]; then
          pool_tps=$(pgbench_tps 5 "$threads" "$route")
          of_pool=$(printf '%.2f' "$(echo "$rps / $pool_tps" | bc -l)")
          pool_tps=$(printf '%.0f' "$pool_tps")
        fi
      fi
      printf '%-16s %5s %11.0f %11.0f %7.2f %10s %10s %9s %7s\n' "$route" "$conns" "$rps" "$tps" \
        "$(echo "$rps / $tps" | bc -l)" "$p50" "$p99" "$pool_tps" "$of_pool"
    done
  done
  kill "$backend_pid"; wait "$backend_pid" 2>/dev/null || true; backend_pid=
}

n=0
for target in "$@"; do
  bin="$target"
  [ -d "$bin" ] && bin="$(cd "$bin" && pwd)/zarvo-desktop"
  n=$((n + 1))
  measure "$(realpath "$bin")" "$root/run-$n"
done
