#!/usr/bin/env bash
# Installs the dependencies, makes a release build of what the main job runs
# (the two libraries, the message tours, the C feed client and the loopback
# feed peer; the benchmarks have their own command, scripts/build-bench.sh)
# and runs the message tours (C++ and C), as an application would use the
# libraries, then the C feed client against the loopback feed peer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Every option the main job needs is set here, so a folder configured before
# with other options (the README's install, say) still builds what runs below.
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
  -DQV_BUILD_EXAMPLES=ON -DQV_BUILD_FEED_PEER=ON -DQV_BUILD_FUZZERS=OFF \
  -DQV_SANITIZE_ADDRESS=OFF -DQV_SANITIZE_UNDEFINED=OFF -DQV_SANITIZE_THREAD=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target message_tour message_c_tour feed_c_client feed_peer_server
"$build/examples/message_tour" examples/data
"$build/examples/message_c_tour" examples/data

# The main job: the C feed client against the loopback feed peer. The peer
# makes a random login key in a file only this user can read and prints its
# endpoints, its CA file and the account; the client trusts that CA through
# QUILLORA_CA_FILE, prints the snapshot and the updates (MAIN_MESSAGES of
# them, for at most MAIN_SECONDS) and logs out; then the peer is stopped.
work=$(mktemp -d)
peer_pid=""
stop_peer() {
  if [ -n "$peer_pid" ]; then
    kill -TERM "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=""
  fi
  rm -rf "$work"
}
trap stop_peer EXIT

# 2,000 updates a second over the peer's five instruments: the client has its
# MAIN_MESSAGES updates of the two it subscribes to in a fraction of a second.
"$build/testing/feed_peer/feed_peer_server" --rate 2000 >"$work/peer.txt" 2>"$work/peer.err" &
peer_pid=$!
for _ in $(seq 1 500); do
  grep -q '^account ' "$work/peer.txt" 2>/dev/null && break
  if ! kill -0 "$peer_pid" 2>/dev/null; then cat "$work/peer.err" >&2; exit 1; fi
  sleep 0.02
done
# The peer's "name value" lines (the first of each name), and the account's
# "key=value" words.
declare -A peer=() account=()
while read -r name value; do
  [ -n "${peer[$name]:-}" ] || peer[$name]=$value
done <"$work/peer.txt"
for pair in ${peer[account]:-}; do account[${pair%%=*}]=${pair#*=}; done
host=${peer[auth]:-}
ca_file=${peer[ca_file]:-}
if [ -z "$host" ] || [ -z "$ca_file" ] || [ -z "${account[key_file]:-}" ]; then
  echo "the feed peer did not start" >&2
  cat "$work/peer.err" >&2
  exit 1
fi
echo "feed peer at $host"

# The client downloads the field dictionary into "etc/" of its working folder.
mkdir -p "$work/client/etc"
client="$(cd "$build/examples" && pwd)/feed_c_client"
(cd "$work/client" && QUILLORA_CA_FILE="$ca_file" "$client" \
  --host "$host" --user "${account[user]}" --serial "${account[serial]}" \
  --key-id "${account[key_id]}" --key-file "${account[key_file]}" \
  --counter "${account[counter]}" --path "$work/client" \
  --seconds "${MAIN_SECONDS:-5}" --messages "${MAIN_MESSAGES:-40}" \
  '1|FX|USD|EURUSD|' '2|EQ|USD|ACME|')
