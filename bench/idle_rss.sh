#!/usr/bin/env bash
# Resident memory of the desktop process per idle connection: N loopback connections
# that never send anything are held against the running backend, and the process's
# VmRSS is read before and after. Run it on two builds to compare them.
# Usage: bench/idle_rss.sh [executable] [connections...]   (default: build/zarvo-desktop 1000 5000)
set -euo pipefail
bin="$(realpath "${1:-build/zarvo-desktop}")"
shift || true
counts=("${@:-1000 5000}")
[ $# -eq 0 ] && counts=(1000 5000)
source "$(dirname "$0")/backend.sh"
home="$(mktemp -d /tmp/zarvo-rss-XXXXXX)"
chmod 755 "$home"
backend_pid=
cleanup() { kill "$backend_pid" 2>/dev/null || true; wait "$backend_pid" 2>/dev/null || true; rm -rf "$home"; }
trap cleanup EXIT
start_backend "$bin" "$home"
pid=$backend_pid
port=$backend_port
curl -s "http://127.0.0.1:$port/health" > /dev/null

printf '%-12s %14s %14s %16s %10s\n' connections "rss before kB" "rss after kB" "bytes/connection" threads
for n in "${counts[@]}"; do
  python3 - "$pid" "$port" "$n" <<'PY'
import os, socket, sys, time, resource
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key):
            return int(line.split()[1])
before = status("VmRSS:")
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    held.append(s)
time.sleep(2)
alive = os.path.exists(f"/proc/{pid}")
after = status("VmRSS:") if alive else 0
threads = status("Threads:") if alive else 0
print(f"{n:<12} {before:>14} {after:>14} {((after - before) * 1024 / n) if alive else float('nan'):>16.0f} {threads:>10}"
      + ("" if alive else "  (the process died)"))
for s in held:
    s.close()
time.sleep(1)
PY
done
