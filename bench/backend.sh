# Sourced by the load scripts: start_backend <executable> <folder> runs the desktop
# executable headless on a fresh home folder inside <folder>, waits until it serves and
# sets backend_pid and backend_port. The caller stops it (kill "$backend_pid").
start_backend() {
  local bin="$1" dir="$2"
  mkdir -p "$dir"
  ZARVO_HOME="$dir/home" QELMAR_LOG_DIR="$dir/logs" ZARVO_PG_PORT=0 ZARVO_SERVER_PORT=0 NO_COLOR=1 \
    ZARVO_LOG=warn,zarvo_desktop=info,platform::http=info "$bin" > "$dir/out.txt" 2>&1 &
  backend_pid=$!
  for _ in $(seq 1 900); do grep -q "Embedded server ready" "$dir/out.txt" && break; sleep 0.1; done
  backend_port=$(grep -o 'API server listening on http://127.0.0.1:[0-9]*' "$dir/out.txt" | grep -o '[0-9]*$' || true)
  if [ -z "$backend_port" ]; then
    echo "$bin did not start; its output: $dir/out.txt" >&2
    return 1
  fi
}
