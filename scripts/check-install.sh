#!/usr/bin/env bash
# Installs both libraries into a scratch prefix and builds the example
# programs against that prefix alone, as an application would: once through
# find_package(quorvet) (testing/install/) and once through pkg-config. Then
# runs both message tours, which need no feed. The installed public headers
# must include only installed headers, and no installed file may name the
# source or build tree.
#
# Usage: check-install.sh [BUILD_DIR]
# With a build directory (the test command passes its sanitizer build), its
# two libraries are installed, and the applications are built with the same
# sanitizer flags, since a sanitizer's runtime must come first in a program.
# Without one, the two libraries are built on their own, plain, at -O1 (the
# headers' parsing, not the optimiser, takes most of the time).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
start=$SECONDS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
app_flags=()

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
    -DQV_BUILD_EXAMPLES=OFF -DQV_BUILD_FEED_PEER=OFF >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target quorvet quillora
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

# The application's side: the example sources and the dictionary, copied out.
mkdir -p "$work/app/data"
cp examples/message_tour.cpp examples/message_c_tour.c examples/feed_client.cpp \
  examples/feed_c_client.c "$work/app/"
cp examples/data/field_map.txt "$work/app/data/"
cp testing/install/CMakeLists.txt "$work/app/"

cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${app_flags[*]}" \
  -DCMAKE_CXX_FLAGS="${app_flags[*]}" >/dev/null
cmake --build "$work/app/build" -j "${JOBS:-$(nproc)}"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
mkdir -p "$work/app/pc"
read -ra quorvet_flags <<<"$(pkg-config --cflags --libs quorvet)"
read -ra quillora_flags <<<"$(pkg-config --cflags --libs quillora)"
pids=()
c++ -std=c++17 "${app_flags[@]}" -o "$work/app/pc/message_tour" "$work/app/message_tour.cpp" "${quorvet_flags[@]}" &
pids+=($!)
cc "${app_flags[@]}" -o "$work/app/pc/message_c_tour" "$work/app/message_c_tour.c" "${quorvet_flags[@]}" &
pids+=($!)
c++ -std=c++17 "${app_flags[@]}" -o "$work/app/pc/feed_client" "$work/app/feed_client.cpp" "${quillora_flags[@]}" &
pids+=($!)
cc "${app_flags[@]}" -o "$work/app/pc/feed_c_client" "$work/app/feed_c_client.c" "${quillora_flags[@]}" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || fail "a pkg-config build failed"; done

# The tours: the package's build finds the libraries through its run path,
# the pkg-config one through LD_LIBRARY_PATH.
expect_line() {
  local out=$1 line=$2
  grep -qxF "$line" <<<"$out" || fail "no line \"$line\" in:"$'\n'"$out"
}
out=$("$work/app/build/message_tour" "$work/app/data") || fail "message_tour failed"
expect_line "$out" "encoded 41 bytes"
out=$(LD_LIBRARY_PATH=$prefix/$libdir "$work/app/pc/message_c_tour" "$work/app/data") ||
  fail "message_c_tour failed"
expect_line "$out" "C tour: dictionary $work/app/data/field_map.txt, 11 fields"

echo "install: built and ran the examples against $prefix in $((SECONDS - start)) s"
