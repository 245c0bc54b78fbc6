#!/usr/bin/env bash
# Installs the dependencies with the comparison benchmarks' peers and makes a
# release build of everything, the benchmarks included, in build/release (the
# main job's build folder, so what it built is reused). bench/README.md says
# how to run them and bench/compare_table.py prints the ratio tables.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --bench

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
cmake --build "$build" -j "${JOBS:-$(nproc)}"
