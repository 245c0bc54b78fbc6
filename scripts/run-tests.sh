#!/usr/bin/env bash
# Installs the dependencies, checks the sources' layout against
# .clang-format, compiles the libraries, tests and examples as an optimised
# gcc release build (warnings as errors; nothing run), builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors), and
# runs every test. Then builds the tests whose
# processes started a thread in that run with ThreadSanitizer and runs them. Then builds the README's
# libFuzzer configuration with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (only the two libraries, the
# cross-library test, the corpus replays and the fuzzers), runs the
# cross-library test and every corpus replay there, and fuzzes each target
# for FUZZ_RUNS (10,000) inputs, then for FUZZ_SECONDS (30) seconds, all
# targets at once.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints how long the stage before took, for the figures CI's time limit
# is measured against.
stage_name="" stage_start=$SECONDS
stage() {
  [ -z "$stage_name" ] || echo "stage $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1 stage_start=$SECONDS
}
trap 'stage ""' EXIT

stage "dependencies"
bash scripts/install-deps.sh --tests
stage "format and layer checks"
bash scripts/check-format.sh
python3 scripts/check-layers.py

jobs=$(nproc)
# Many cases wait on sockets and timers: run twice as many as there are cores.
test_jobs=$((jobs * 2))

# gcc diagnoses some faults only when it optimises (a free() inlined from an
# operator delete into a caller whose pointer came from operator new, say),
# and the sanitizer builds below do not: the libraries, tests and examples
# compiled as a release build, warnings as errors, nothing run. First, so
# that a warning fails before the long builds. At -O2, where gcc makes those
# diagnoses: -O3 only makes the build slower.
release_build=${RELEASE_BUILD_DIR:-build/gcc-release}
release_flags="-O2 -DNDEBUG"
stage "gcc release build"
CC=gcc CXX=g++ cmake -S . -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="$release_flags" -DCMAKE_CXX_FLAGS_RELEASE="$release_flags" \
  -DQV_WERROR=ON -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF -DQV_BUILD_EXAMPLES=ON
cmake --build "$release_build" -j "$jobs"

# Line tables are all the sanitizers' reports need; full debug information
# only makes the builds slower.
debug_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
build=${BUILD_DIR:-build/test}
stage "ASan+UBSan build"
# Warnings are errors in this build: every source, test and example is
# compiled here, so the code stays warning-free.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_flags[@]}" \
  -DQV_WERROR=ON -DQV_SANITIZE_ADDRESS=ON -DQV_SANITIZE_UNDEFINED=ON \
  -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF -DQV_BUILD_EXAMPLES=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each test (one test file's CTest entry) that starts a thread leaves its name
# here.
probe_dir=$(realpath "$build")/thread-probe
rm -rf "$probe_dir" && mkdir -p "$probe_dir"
stage "ASan+UBSan tests"
QV_THREAD_PROBE_DIR=$probe_dir ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
stage "install check"
bash scripts/check-install.sh "$build"  # the installed package, built against as an application would

# ThreadSanitizer: the tests that started a thread above, less the
# cases that race on purpose (each qv_add_tests call's TSAN_FILTER). Calls
# from inside the uninstrumented libzmq and libcurl are suppressed
# (testing/tsan.supp).
tsan_build=${TSAN_BUILD_DIR:-build/tsan}
stage "TSan build"
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${debug_flags[@]}" \
  -DQV_SANITIZE_THREAD=ON -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF -DQV_BUILD_EXAMPLES=OFF \
  -DQV_TSAN_TESTS="$(ls "$probe_dir" | paste -sd ';')"
cmake --build "$tsan_build" -j "$jobs"
stage "TSan tests"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/testing/tsan.supp} \
  ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs"

# Optimised as a release build (libFuzzer's speed) with line tables only,
# which is all the sanitizers' reports need. AddressSanitizer and
# UndefinedBehaviorSanitizer both: undefined behaviour aborts the input
# (-fno-sanitize-recover, and halt_on_error below) as a memory error does.
clang_build=${CLANG_BUILD_DIR:-build/clang}
clang_flags="-O2 -g1 -DNDEBUG"
stage "clang build"
CC=clang CXX=clang++ cmake -S . -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$clang_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$clang_flags" \
  -DQV_BUILD_FUZZERS=ON -DQV_SANITIZE_ADDRESS=ON -DQV_SANITIZE_UNDEFINED=ON -DQV_BUILD_TESTS=ON \
  -DQV_BUILD_BENCH=OFF -DQV_BUILD_EXAMPLES=OFF
cmake --build "$clang_build" -j "$jobs" --target qv_fuzz_checks
stage "clang replays"
ctest --test-dir "$clang_build" --output-on-failure -j "$jobs" \
  -R '^quorvet_handoff_test$|_corpus$'

# New inputs and any crash go to a scratch directory, never into the seeds.
# Two rounds, all targets at once in each. The first stops each target after
# FUZZ_RUNS (10,000) inputs (or a 60-second bound), so the fast ones finish
# early and leave the cores to the slow ones: every target reaches its
# 10,000 even on two cores. The second fuzzes every target for FUZZ_SECONDS
# (30) with no count, going on from the inputs the first found.
stage "fuzzing"
fuzz_out=$(mktemp -d)
trap 'rm -rf "$fuzz_out"; stage ""' EXIT
status=0
fuzz_round() {
  local round=$1
  shift
  local pids=() fuzzer corpus name entry
  while read -r fuzzer corpus; do
    [ -n "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    mkdir -p "$fuzz_out/$name"
    "$fuzzer" "$@" -print_final_stats=1 -artifact_prefix="$fuzz_out/$name-" \
      "$fuzz_out/$name" "$corpus" >"$fuzz_out/$name.$round.log" 2>&1 &
    pids+=("$!:$name")
  done <"$clang_build/fuzzers.txt"
  for entry in "${pids[@]}"; do
    name=${entry#*:}
    if wait "${entry%%:*}"; then
      echo "fuzz $round $name: $(grep -a -m1 'stat::number_of_executed_units' "$fuzz_out/$name.$round.log")"
    else
      echo "fuzz $round $name FAILED:"
      cat "$fuzz_out/$name.$round.log"
      status=1
    fi
  done
}
fuzz_round counted -runs="${FUZZ_RUNS:-10000}" -max_total_time=60
fuzz_round timed -max_total_time="${FUZZ_SECONDS:-30}"
exit $status
