#!/usr/bin/env bash
# Snapshots of a database of about SIZE_MB (default 200) in the running program, beside the bare
# programs on the same database in the same run: POST /api/snapshots against pg_dump -Fc, and
# a restore (pg_restore into a fresh database, migrations, the swap) against pg_restore into an
# empty database. Then the resident memory of the process while it takes a 512 MiB upload,
# beside its idle resident memory.
# Usage: bench/snapshot.sh [executable] [size MB]   (default: build/zarvo-desktop 200)
set -euo pipefail
bin="$(realpath "${1:-build/zarvo-desktop}")"
size_mb="${2:-200}"
source "$(dirname "$0")/backend.sh"
dir="$(mktemp -d /tmp/zarvo-snapshot-bench-XXXXXX)"
chmod 755 "$dir"
backend_pid=
cleanup() { kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
start_backend "$bin" "$dir"
api="http://127.0.0.1:$backend_port"
home="$dir/home"
pg_port=$(sed -n 4p "$home/data/postmaster.pid")
export PGPASSWORD="$(head -1 "$home/pgpass")"
bin_dir=/usr/lib/postgresql/15/bin
db="postgresql://postgres@127.0.0.1:$pg_port/zarvo"
psql() { "$bin_dir/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
now_ms() { date +%s%3N; }
status() { awk -v k="$2" '$1 == k {print $2}' "/proc/$1/status"; }

curl -s "$api/api/me" > /dev/null
rows=$((size_mb * 1024 * 1024 / 600))
psql "$db" -c "INSERT INTO custom_entity_types (user_id, name, field_definitions)
  SELECT user_id, 'Bench', '[]' FROM users LIMIT 1"
psql "$db" -c "INSERT INTO custom_entity_rows (entity_type_id, user_id, data)
  SELECT t.entity_type_id, t.user_id, jsonb_build_object('i', n, 'text', md5(n::text) || repeat(md5((n * 7)::text), 16))
  FROM generate_series(1, $rows) n, custom_entity_types t WHERE t.name = 'Bench'"
printf 'database size: %s\n' "$(psql "$db" -At -c "SELECT pg_size_pretty(pg_database_size('zarvo'))")"

start=$(now_ms); "$bin_dir/pg_dump" -Fc --no-owner --no-privileges --file="$dir/bare.dump" --dbname="$db"
bare_dump=$(( $(now_ms) - start ))
start=$(now_ms); taken=$(curl -s -X POST "$api/api/snapshots"); take=$(( $(now_ms) - start ))
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["snapshot_id"])' "$taken")
printf '%-34s %8s ms\n' "pg_dump -Fc (bare)" "$bare_dump" "POST /api/snapshots" "$take"
printf '%-34s %8.2f\n' "take / bare dump" "$(echo "$take / $bare_dump" | bc -l)"

psql "postgresql://postgres@127.0.0.1:$pg_port/postgres" -c "CREATE DATABASE bench_bare_restore TEMPLATE template0"
start=$(now_ms)
"$bin_dir/pg_restore" --no-owner --no-privileges --exit-on-error --single-transaction \
  --dbname="postgresql://postgres@127.0.0.1:$pg_port/bench_bare_restore" "$dir/bare.dump"
bare_restore=$(( $(now_ms) - start ))
psql "postgresql://postgres@127.0.0.1:$pg_port/postgres" -c "DROP DATABASE bench_bare_restore"
start=$(now_ms)
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$api/api/snapshots/$id/restore")
restore=$(( $(now_ms) - start ))
[ "$code" = 204 ] || { echo "restore answered $code" >&2; exit 1; }
printf '%-34s %8s ms\n' "pg_restore --single-transaction" "$bare_restore" "POST /api/snapshots/{id}/restore" "$restore"
printf '%-34s %8.2f\n' "restore / bare restore" "$(echo "$restore / $bare_restore" | bc -l)"

# The upload: a real archive padded to 512 MiB less the form's own bytes (pg_restore --list reads
# the archive's table of contents and ignores what follows it).
idle=$(status "$backend_pid" VmRSS:)
cp "$dir/bare.dump" "$dir/big.dump"
truncate -s $((512 * 1024 * 1024 - 4096)) "$dir/big.dump"
( while kill -0 "$backend_pid" 2>/dev/null; do
    r=$(status "$backend_pid" VmRSS:); echo "$r"; sleep 0.05
  done ) > "$dir/rss.txt" &
sampler=$!
code=$(curl -s -o "$dir/upload.json" -w '%{http_code}' -F "file=@$dir/big.dump" "$api/api/snapshots/import")
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$dir/rss.txt" | tail -1)
printf '%-34s %8s kB\n' "idle VmRSS" "$idle" "peak VmRSS during 512 MiB upload" "$peak"
printf '%-34s %8.2f   (upload answered %s)\n' "peak / idle" "$(echo "$peak / $idle" | bc -l)" "$code"
