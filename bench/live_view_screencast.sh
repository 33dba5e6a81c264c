#!/usr/bin/env bash
# The live view's screencast as a client sees it: frames per second reaching a `curl -N` client
# over 30 s, beside the frames the browser delivered to the session over the same 30 s (the
# baseline; the server's own count, logged when the screencast ends). A page of fresh noise every
# 30 ms keeps the browser producing frames as fast as it is acknowledged.
#
#   bench/live_view_screencast.sh build/zarvo-desktop [seconds]
set -euo pipefail
bin="$(realpath "$1")"
seconds="${2:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
source "$here/backend.sh"
page_pid=""
cleanup() {
  [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null || true
  [ -n "${backend_pid:-}" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pages"
cat > "$work/pages/noise.html" <<'HTML'
<!doctype html><title>Noise</title><body style="margin:0"><canvas id="c" width="800" height="600"></canvas>
<script>
const g = document.getElementById('c').getContext('2d'), img = g.createImageData(800, 600);
setInterval(() => { for (let i = 0; i < img.data.length; i++) img.data[i] = (Math.random() * 256) | 0;
  g.putImageData(img, 0, 0); }, 30);
</script>
HTML
page_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$work/pages" > /dev/null 2>&1 &
page_pid=$!

start_backend "$bin" "$work" 2>/dev/null || { echo "backend did not start"; exit 1; }
# The screencast's closing line is logged at info.
kill "$backend_pid"; wait "$backend_pid" 2>/dev/null || true
ZARVO_HOME="$work/home" QELMAR_LOG_DIR="$work/logs" ZARVO_PG_PORT=0 ZARVO_SERVER_PORT=0 NO_COLOR=1 \
  ZARVO_LOG=warn,zarvo_desktop=info,browser_live=info "$bin" > "$work/out.txt" 2>&1 &
backend_pid=$!
for _ in $(seq 1 900); do grep -q "Embedded server ready" "$work/out.txt" && break; sleep 0.1; done
backend_port=$(grep -o 'API server listening on http://127.0.0.1:[0-9]*' "$work/out.txt" | grep -o '[0-9]*$')
api="http://127.0.0.1:$backend_port/api"

curl -sf -X POST "$api/settings/browser-egress" -H 'Content-Type: application/json' -d '{"cidr":"127.0.0.0/8"}' > /dev/null
id=$(curl -sf -X POST "$api/browser/session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["session_id"])')
curl -sf -X POST "$api/browser/session/$id/navigate" -H 'Content-Type: application/json' \
  -d "{\"url\":\"http://127.0.0.1:$page_port/noise.html\"}" > /dev/null

timeout "$seconds" curl -sN "$api/browser/session/$id/screencast" > "$work/cast.txt" || true
sleep 1
curl -sf -X POST "$api/browser/session/$id/close" > /dev/null
for _ in $(seq 1 50); do grep -q "screencast of $id ended" "$work/out.txt" && break; sleep 0.1; done

reached=$(grep -c '^event: frame' "$work/cast.txt" || true)
line=$(grep "screencast of $id ended" "$work/out.txt" | tail -1)
delivered=$(echo "$line" | sed -n 's/.*: \([0-9]*\) frames from the browser.*/\1/p')
python3 - "$seconds" "$reached" "$delivered" <<'PY'
import sys
seconds, reached, delivered = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3] or 0)
print(f"browser -> session (baseline): {delivered} frames, {delivered / seconds:.1f} fps")
print(f"session -> curl -N client:     {reached} frames, {reached / seconds:.1f} fps")
print(f"ratio client/browser: {reached / delivered:.3f}" if delivered else "ratio: no frames delivered")
PY
