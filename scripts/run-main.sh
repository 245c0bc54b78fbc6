#!/usr/bin/env bash
# Installs the dependencies (with the comparison benchmarks' peers), makes a
# release build with every benchmark and runs the example programs (C++ and
# C), as an application would use the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --bench

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"
"$build/examples/message_tour" examples/data
"$build/examples/message_c_tour" examples/data
