#!/usr/bin/env bash
# Installs both libraries into a scratch prefix and builds programs against
# that prefix alone, as an application would, outside the source and build
# trees: through find_package(quorvet) (testing/install/, and the C-only
# project testing/install/c/) and through pkg-config with the README's run
# path. Then runs each build of each program: the message tours; the C feed
# client (C interface) against the loopback feed peer; the HTTP service
# (examples/http_service.cpp, and the same program with the README's own
# lines in its place) asked for its route by a client, then shut down; the
# record consumer against the loopback record server (a token log-in that
# logs no ERROR) and the record publisher against the loopback router
# (testing/rt_peer/src/rt_peer_main.cpp), and a publisher refusing a reply
# that cannot go out (testing/install/publisher_refusal.cpp, find_package
# only);
# the names the installed headers declare at global scope, read and called
# from C (testing/install/c/exported_globals.c) and C++
# (testing/install/exported_globals.cpp); the interfaces written in their
# declared forms (testing/install/declared_forms.cpp, find_package only);
# the HTTP client's exchange deadline against a server that never stops
# sending (testing/install/exchange_deadline.cpp, find_package only).
# The peers come from the build tree; the programs link only the install.
# The installed public headers must include only installed headers, no
# installed file may name the source or build tree, libquillora must export
# every function and variable that an installed header declares and the
# library defines, a library must define every public or protected one that
# needs a definition (scripts/check-exports.py, against libquillora_internal
# of the same build) and libquillora must export no symbol of a private class.
#
# Usage: check-install.sh [BUILD_DIR]
# With a build directory (the test command passes its sanitizer build), its
# two libraries and the peers are installed or used, and the applications
# are built with the same sanitizer flags, since a sanitizer's runtime must
# come first in a program. Without one, the two libraries and the peers are
# built on their own, plain, at -O1 (the headers' parsing, not the
# optimiser, takes most of the time).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
start=$SECONDS

work=$(mktemp -d)
peers=()
cleanup() {
  local pid
  for pid in "${peers[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
app_flags=()
jobs=${JOBS:-$(nproc)}

if [ $# -ge 1 ]; then
  build=$1
  cache=$build/CMakeCache.txt
  grep -q '^QV_SANITIZE_ADDRESS:BOOL=ON' "$cache" && app_flags+=(-fsanitize=address)
  grep -q '^QV_SANITIZE_UNDEFINED:BOOL=ON' "$cache" && app_flags+=(-fsanitize=undefined)
  grep -q '^QV_SANITIZE_THREAD:BOOL=ON' "$cache" && app_flags+=(-fsanitize=thread)
else
  build=${INSTALL_BUILD_DIR:-build/install}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF \
    -DQV_BUILD_EXAMPLES=OFF -DQV_BUILD_FEED_PEER=ON >/dev/null
fi
cmake --build "$build" -j "$jobs" --target quorvet quillora quillora_internal feed_peer_server \
  rt_peer_server
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# Every quoted include of an installed header resolves inside the prefix.
while IFS= read -r header; do
  while IFS= read -r name; do
    [ -f "$prefix/include/$name" ] || [ -f "$prefix/include/quillora/$name" ] ||
      [ -f "$(dirname "$header")/$name" ] ||
      fail "${header#"$prefix"/} includes \"$name\", which is not installed"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$header")
done < <(find "$prefix/include" -name '*.h')
if grep -rlIF -e "$src" -e "$(cd "$build" && pwd)" "$prefix"; then
  fail "the installed files above name the source or build tree"
fi

# Every function and variable that the installed headers declare and the
# library defines links from the install, and every public or protected one
# that needs a library's definition has one. The AST comes from libclang's
# Python bindings, which Debian installs for its own interpreter.
/usr/bin/python3 scripts/check-exports.py "$prefix" "$prefix/$libdir/libquillora.so" \
  "$build/toolkit/libquillora_internal.so" || fail "installed headers declare names that do not link"

# The exported surface is the public API: no member, vtable, typeinfo or
# guard variable of a framework class defined in an internal header, nor of
# any consumer class but the four public ones.
symbols=$(nm -D --defined-only "$prefix/$libdir/libquillora.so" | awk '{print $3}')
own='^_Z(N|NK|ZN|ZNK|GVN|GVZN|GVZNK|T[VISTC]N|T[hv][^N]*N)'
while IFS= read -r name; do
  if grep -m 3 -E "${own}4vorn${#name}$name" <<<"$symbols"; then
    fail "libquillora exports the private class vorn::$name (above)"
  fi
done < <(sed -n 's/^\(class\|struct\) \([A-Za-z_][A-Za-z0-9_]*\)\( final\)\?[[:space:]]*\(:[^:]\|{\).*/\2/p' \
  vorn/include/vorn/*/internal/*.h | sort -u)
if grep -E "${own}7Tervane8Quillora" <<<"$symbols" |
  grep -m 3 -vE "${own}7Tervane8Quillora(5Error|5Event|10LogMessage|10ZQConsumer)"; then
  fail "libquillora exports a private consumer class (above)"
fi

# The application's side: the example sources and the dictionary, copied out.
app=$work/app
mkdir -p "$app/data" "$app/c" "$app/pc"
cp examples/message_tour.cpp examples/feed_client.cpp examples/http_service.cpp \
  examples/record_consumer.cpp examples/record_publisher.cpp testing/install/exported_globals.cpp \
  testing/install/declared_forms.cpp testing/install/service_header_forms.cpp \
  testing/install/publisher_refusal.cpp \
  testing/install/exchange_deadline.cpp "$app/"
cp examples/message_c_tour.c examples/feed_c_client.c testing/install/c/exported_globals.c "$app/c/"
cp examples/data/field_map.txt "$app/data/"
cp testing/install/CMakeLists.txt "$app/"
cp testing/install/c/CMakeLists.txt "$app/c/"

# The README's HTTP service lines (its indented block that makes the
# service) in place of the example's own.
awk '/^    / { block = block $0 "\n"; next }
     { if (block ~ /vorn::HttpService service/) exit; block = "" }
     END { if (block ~ /vorn::HttpService service/) printf "%s", block }' README.md >"$work/readme_block.txt"
[ -s "$work/readme_block.txt" ] || fail "README.md has no code block making a vorn::HttpService"
grep -q '// README: begin' examples/http_service.cpp || fail "examples/http_service.cpp has no README markers"
awk -v block="$work/readme_block.txt" '
  /\/\/ README: begin/ { print; while ((getline line < block) > 0) print line; skip = 1; next }
  /\/\/ README: end/ { skip = 0 }
  !skip { print }' examples/http_service.cpp >"$app/readme_http_service.cpp"

# Both CMake projects and every pkg-config build at once.
builds=()
(cmake -S "$app" -B "$app/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${app_flags[*]}" \
  -DCMAKE_CXX_FLAGS="${app_flags[*]}" >/dev/null && cmake --build "$app/build" -j "$jobs") &
builds+=("$!:the CMake build")
(cmake -S "$app/c" -B "$app/c/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${app_flags[*]}" >/dev/null &&
  cmake --build "$app/c/build" -j "$jobs") &
builds+=("$!:the C-only CMake build")

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -ra quorvet_flags <<<"$(pkg-config --cflags --libs quorvet)"
read -ra quillora_flags <<<"$(pkg-config --cflags --libs quillora)"
# The README's way: the program's own run path names the library folder;
# libquillora finds libquorvet through its own ($ORIGIN).
rpath=(-Wl,-rpath,"$(pkg-config --variable=libdir quillora)")
pc_build() {
  local name=$1 compiler=$2 source=$3
  shift 3
  "$compiler" "${app_flags[@]}" -o "$app/pc/$name" "$app/$source" "$@" "${rpath[@]}" &
  builds+=("$!:the pkg-config build of $name")
}
pc_build message_c_tour cc c/message_c_tour.c "${quorvet_flags[@]}"
pc_build feed_c_client cc c/feed_c_client.c "${quillora_flags[@]}"
pc_build http_service c++ readme_http_service.cpp -std=c++17 "${quillora_flags[@]}"
pc_build record_consumer c++ record_consumer.cpp -std=c++17 "${quillora_flags[@]}"
pc_build record_publisher c++ record_publisher.cpp -std=c++17 "${quillora_flags[@]}"
pc_build exported_globals_c cc c/exported_globals.c "${quillora_flags[@]}"
pc_build exported_globals c++ exported_globals.cpp -std=c++17 "${quillora_flags[@]}"

# The peers start while the programs build.
"$build/testing/feed_peer/feed_peer_server" >"$work/feed_peer.txt" 2>"$work/feed_peer.err" &
peers+=($!)
feed_pid=$!
"$build/testing/rt_peer/rt_peer_server" --seconds 300 >"$work/rt_peer.txt" 2>"$work/rt_peer.err" &
peers+=($!)
rt_pid=$!

for entry in "${builds[@]}"; do
  wait "${entry%%:*}" || fail "${entry#*:} failed"
done

expect_line() {
  local out=$1 line=$2
  grep -qxF "$line" <<<"$out" || fail "no line \"$line\" in:"$'\n'"$out"
}
# Waits (at most 30 s) for a peer's line starting with `word`.
wait_peer() {
  local file=$1 word=$2 pid=$3 err=$4
  for _ in $(seq 1 300); do
    grep -q "^$word " "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "the peer stopped:"$'\n'"$(cat "$err")"
    sleep 0.1
  done
  fail "the peer printed no \"$word\" line:"$'\n'"$(cat "$err")"
}
peer_value() { sed -n "s/^$2 //p" "$1" | head -n 1; }

# The runs go in five groups at once; each group's programs run in turn.
# The tours.
run_tours() {
  out=$("$app/build/message_tour" "$app/data") || fail "message_tour failed"
  expect_line "$out" "encoded 41 bytes"
  for dir in "$app/c/build" "$app/pc"; do
    out=$("$dir/message_c_tour" "$app/data") || fail "$dir/message_c_tour failed"
    expect_line "$out" "C tour: dictionary $app/data/field_map.txt, 11 fields"
  done
}

# The global names: the logging-callback variable from C, the framework's
# free functions and banner from C++.
run_globals() {
  for program in "$app/c/build/exported_globals" "$app/pc/exported_globals_c"; do
    out=$("$program" 2>&1) || fail "$program failed:"$'\n'"$out"
    expect_line "$out" "s_logging_callback null"
    expect_line "$out" "s_logging_callback on_log"
  done
  for program in "$app/build/exported_globals" "$app/pc/exported_globals"; do
    out=$("$program" 2>&1) || fail "$program failed:"$'\n'"$out"
    expect_line "$out" "parse_folded_int 0x102 2"
    expect_line "$out" "seed_PRNG 0"
    expect_line "$out" "hxqrt_label @(#) release hxqrt library version 2.1.6 Build 1 built Apr 27 2020 @ 17:29:24 by build"
  done
  # The interfaces written as their declarations read (find_package build).
  out=$(CONFIG_PATH=$app/data "$app/build/declared_forms" 2>&1) ||
    fail "declared_forms failed:"$'\n'"$out"
  expect_line "$out" "declared forms: 0 failed"
  # The whole-exchange deadline holds against an endless body.
  out=$("$app/build/exchange_deadline" 2>&1) || fail "exchange_deadline failed:"$'\n'"$out"
}

# The C feed client against the feed peer, one build after the other (each
# login takes the next one-time-password counter from the shared path).
run_feed() {
  wait_peer "$work/feed_peer.txt" account "$feed_pid" "$work/feed_peer.err"
  account_value() { peer_value "$work/feed_peer.txt" account | tr ' ' '\n' | sed -n "s/^$1=//p"; }
  mkdir -p "$work/feed/etc"
  for client in "$app/c/build/feed_c_client" "$app/pc/feed_c_client"; do
    out=$(cd "$work/feed" && QUILLORA_CA_FILE=$(peer_value "$work/feed_peer.txt" ca_file) "$client" \
      --host "$(peer_value "$work/feed_peer.txt" auth)" --user "$(account_value user)" \
      --serial "$(account_value serial)" --key-id "$(account_value key_id)" \
      --key-file "$(account_value key_file)" --counter "$(account_value counter)" \
      --path "$work/feed" --seconds 10 --messages 2 '1|FX|USD|EURUSD|' 2>&1) ||
      fail "$client failed:"$'\n'"$out"
    expect_line "$out" "subscribed to 1|FX|USD|EURUSD|"
    grep -q '^dictionary etc/field_map.txt, ' <<<"$out" || fail "$client loaded no dictionary:"$'\n'"$out"
    grep -q '^message 2 1|FX|USD|EURUSD|' <<<"$out" || fail "$client received no 2 messages:"$'\n'"$out"
    # A clean run, subscribe to disconnect, logs no ERROR line.
    if grep -q '^ERROR' <<<"$out"; then fail "$client logged an ERROR line:"$'\n'"$out"; fi
  done
}

# The HTTP services, both at once, each asked for its route and stopped.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
run_http() {
  services=()
  for service in "$app/build/http_service" "$app/pc/http_service"; do
    port=$(free_port)
    dir=$work/service.${#services[@]}
    mkdir -p "$dir"
    (cd "$dir" && exec "$service" --port "$port") >"$dir/out.txt" 2>&1 &
    services+=("$!:$port:$service")
  done
  for entry in "${services[@]}"; do
    pid=${entry%%:*} rest=${entry#*:}
    port=${rest%%:*} service=${rest#*:}
    body=""
    for _ in $(seq 1 300); do
      body=$(curl -s -m 5 "http://127.0.0.1:$port/items/7") && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [ "$body" = "item 7" ] || fail "$service answered \"$body\" to GET /items/7"
    curl -s -m 5 -o /dev/null "http://127.0.0.1:$port/_/shutdown" || true
    wait "$pid" || fail "$service ended with status $?"
  done
}

# The record consumer against the record server, the publisher against the
# router, each build in turn. The consumer trusts the peers' CA, so it logs in
# with a token from the server's token service: a working log-in logs no
# ERROR line.
run_record() {
  wait_peer "$work/rt_peer.txt" router "$rt_pid" "$work/rt_peer.err"
  record=$(peer_value "$work/rt_peer.txt" record)
  router=$(peer_value "$work/rt_peer.txt" router)
  rt_ca=$(peer_value "$work/rt_peer.txt" ca_file)
  for dir in "$app/build" "$app/pc"; do
    out=$(QUILLORA_CA_FILE=$rt_ca RT_PASSWD=pw "$dir/record_consumer" "$record" alice SVC A.B 2>&1) ||
      fail "$dir/record_consumer failed:"$'\n'"$out"
    expect_line "$out" "A.B 1 hello A.B"
    if grep -q '^ERROR' <<<"$out"; then fail "$dir/record_consumer logged an ERROR line:"$'\n'"$out"; fi
    out=$("$dir/record_publisher" "$router" SVC 2>&1) || fail "$dir/record_publisher failed:"$'\n'"$out"
    expect_line "$out" "replied 1"
  done
  # A reply that cannot go out is refused (RT_E_LIMIT, -57); the good one
  # after it still answers the request.
  out=$("$app/build/publisher_refusal" "$router" SVC 2>&1) ||
    fail "$app/build/publisher_refusal failed:"$'\n'"$out"
  expect_line "$out" "refused -57"
  expect_line "$out" "replied 1"
  for _ in $(seq 1 100); do
    [ "$(grep -c '^router reply ITEM.1 42.5$' "$work/rt_peer.txt")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -c '^router reply ITEM.1 42.5$' "$work/rt_peer.txt")" -ge 2 ] ||
    fail "the router did not record both publishers' replies:"$'\n'"$(cat "$work/rt_peer.txt")"
  for _ in $(seq 1 100); do
    grep -q '^router reply ITEM.1 7.5$' "$work/rt_peer.txt" && break
    sleep 0.1
  done
  grep -q '^router reply ITEM.1 7.5$' "$work/rt_peer.txt" ||
    fail "the router did not record the good reply after the refused one:"$'\n'"$(cat "$work/rt_peer.txt")"
}

runs=()
for group in tours globals feed http record; do
  "run_$group" &
  runs+=("$!")
done
for pid in "${runs[@]}"; do
  wait "$pid" || exit 1
done

echo "install: built and ran the programs against $prefix in $((SECONDS - start)) s"
