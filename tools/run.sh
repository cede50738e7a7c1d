#!/usr/bin/env bash
# `make run`: starts tarnwick. When the build's default node is a ws://
# address on this machine and nothing answers there, a tarnwick-node is
# started on it first, and stopped again when the app exits.
# WINDOWS=N opens N windows, each on its own profile under build/run-profiles/
# (a, b, ...), so one person can try a conversation alone.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/bin
windows=${WINDOWS:-1}
url=${VITE_DEFAULT_SERVER_URL:-ws://127.0.0.1:9000}

# True when host:port answers GET /health with 200.
answers() {
  timeout 3 bash -c '
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "GET /health HTTP/1.0\r\nHost: %s\r\n\r\n" "$1" >&3
    IFS= read -r line <&3
    [[ $line == "HTTP/1."?" 200"* ]]' _ "$1" "$2" 2>/dev/null
}

node_pid=
stop_node() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
}
trap stop_node EXIT

if [[ $url =~ ^ws://(127\.0\.0\.1|localhost):([0-9]+)/?$ ]]; then
  host=${BASH_REMATCH[1]} port=${BASH_REMATCH[2]}
  if answers "$host" "$port"; then
    echo "[run] a node already answers on $host:$port"
  else
    "$BIN/tarnwick-node" --listen "$host:$port" &
    node_pid=$!
    for _ in $(seq 50); do answers "$host" "$port" && break; sleep 0.1; done
    answers "$host" "$port" || { echo "[run] tarnwick-node did not start on $host:$port" >&2; exit 1; }
  fi
fi

if [ "$windows" -le 1 ]; then
  "$BIN/tarnwick"
  exit
fi

mkdir -p -m 700 build/run-profiles
pids=()
for i in $(seq 1 "$windows"); do
  name=$(printf "\\x$(printf %x $((96 + i)))")  # a, b, c, ...
  TARNWICK_DATA_DIR="$PWD/build/run-profiles/$name" "$BIN/tarnwick" &
  pids+=("$!")
done
wait "${pids[@]}"
