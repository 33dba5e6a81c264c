#!/usr/bin/env bash
# Throughput of two builds on the database-free GET /api/connections at 256 wrk
# connections, measured in one run: both backends run side by side and are loaded in
# turn, three rounds each, so the machine's state is the same for both.
# Usage: bench/http_compare.sh <new executable> <old executable> [seconds per run]
set -euo pipefail
new_bin="$(realpath "$1")"
old_bin="$(realpath "$2")"
secs="${3:-10}"
root="$(mktemp -d /tmp/zarvo-compare-XXXXXX)"
chmod 755 "$root"
source "$(dirname "$0")/backend.sh"
pids=()
backend_pid=
# backend_pid too: a start that fails before its pid is recorded is stopped as well.
cleanup() { for p in "${pids[@]}" $backend_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$root"; }
trap cleanup EXIT

start_backend "$new_bin" "$root/new"
pids+=("$backend_pid")
new_port=$backend_port
start_backend "$old_bin" "$root/old"
pids+=("$backend_pid")
old_port=$backend_port

rps() { wrk -t2 -c256 -d"${secs}s" "http://127.0.0.1:$1/api/connections" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
printf '%-8s %12s %12s\n' round "new req/s" "old req/s"
total_new=0
total_old=0
for round in 1 2 3; do
  n=$(rps "$new_port")
  o=$(rps "$old_port")
  printf '%-8s %12s %12s\n' "$round" "$n" "$o"
  total_new=$(echo "$total_new + $n" | bc -l)
  total_old=$(echo "$total_old + $o" | bc -l)
done
printf 'new/old throughput ratio at 256 connections: %.2f\n' "$(echo "$total_new / $total_old" | bc -l)"
