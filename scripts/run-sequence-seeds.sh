#!/usr/bin/env bash
# Runs the random-sequence tests with fresh seeds, for as long as one likes:
# each round draws SEEDS_PER_ROUND (20) new seeds and runs every sequence test
# with them (QV_SEQUENCE_SEEDS), then the next round, until SECONDS_TOTAL
# (600) have passed or a round fails. A failing test prints its seed and the
# sequence; run that seed again with QV_SEQUENCE_SEEDS=<seed> and the same
# command. CI runs the tests' own fixed seeds only (scripts/run-tests.sh).
#
#   bash scripts/run-sequence-seeds.sh [BUILD_DIR]   # default build/test
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/test}
total=${SECONDS_TOTAL:-600}
per_round=${SEEDS_PER_ROUND:-20}

# executable (under the build folder) and its gtest filter, one a line
tests=(
  "vorn/vorn_loop_tests TaskPoolSequences.*"
  "vorn/vorn_http_tests PooledClientSequences.*"
  "vorn/vorn_http_tests HttpAsyncClientConnectionSequences.*"
  "toolkit/cpp/toolkit_consumer_tests ConsumerSequencesDeathTest.*"
)

for entry in "${tests[@]}"; do
  exe=${entry%% *}
  [ -x "$build/$exe" ] || { echo "missing $build/$exe: build it first" >&2; exit 2; }
done

round=0
while [ "$SECONDS" -lt "$total" ]; do
  round=$((round + 1))
  seeds=$(for _ in $(seq "$per_round"); do echo $((RANDOM * 32768 + RANDOM)); done | paste -sd ,)
  echo "round $round: seeds $seeds"
  for entry in "${tests[@]}"; do
    exe=${entry%% *}
    filter=${entry#* }
    if ! QV_SEQUENCE_SEEDS=$seeds "$build/$exe" --gtest_filter="$filter" >/tmp/qv-seq.$$.log 2>&1; then
      cat /tmp/qv-seq.$$.log
      rm -f /tmp/qv-seq.$$.log
      echo "FAILED: $exe --gtest_filter=$filter with QV_SEQUENCE_SEEDS=$seeds" >&2
      exit 1
    fi
  done
done
rm -f /tmp/qv-seq.$$.log
echo "$round rounds of $per_round seeds passed"
