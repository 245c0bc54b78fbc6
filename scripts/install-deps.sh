#!/usr/bin/env bash
# Installs every build and run-time dependency from Debian packages, and
# those of the tests but one. With --tests, also libclang's Python bindings
# for the install check; with --bench, also the peers the comparison
# benchmarks measure against (never needed by the libraries or the tests).
# Does nothing when they are all present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  libssl-dev libcrypto++-dev libzmq3-dev cppzmq-dev libcurl4-openssl-dev
  zlib1g-dev libboost-dev libboost-thread-dev libboost-system-dev
  libboost-program-options-dev rapidjson-dev libtinyxml-dev
  libgtest-dev libgmock-dev libbenchmark-dev netbase
  clang libclang-rt-14-dev clang-format
)
# The install check's reading of the installed headers (libclang's Python
# bindings, scripts/check-exports.py): only the tests need them.
test_packages=(python3-clang-14)
# nginx: bench/http_server_bench starts /usr/sbin/nginx itself with its own
# configuration; the package's system service is never used.
bench_packages=(
  libprotobuf-dev protobuf-compiler libflatbuffers-dev flatbuffers-compiler
  capnproto libcapnp-dev libspdlog-dev nginx
)

for arg in "$@"; do
  case "$arg" in
    --bench) packages+=("${bench_packages[@]}") ;;
    --tests) packages+=("${test_packages[@]}") ;;
    *) echo "usage: $0 [--tests] [--bench]" >&2; exit 2 ;;
  esac
done

# One query for every package: those installed print their names.
installed=" $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
  sed -n 's/^installed //p' | tr '\n' ' ' || true)"
missing=()
for p in "${packages[@]}"; do
  case "$installed" in
    *" $p "*) ;;
    *) missing+=("$p") ;;
  esac
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
