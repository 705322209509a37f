#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, in build-fuzz) when needed and runs
# each one for SECONDS seconds on its committed seed corpus, one after the
# other. Any crash, leak, timeout or sanitizer report fails the run; the
# reproducer is left in build-fuzz/findings/<harness>/.
# Usage: fuzz/run.sh SECONDS [harness ...]     (default: every harness)
#   KOBU_FUZZ_JOBS=N  runs N harnesses at once (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [harness ...]}
shift
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(process_buffer intake read_request mailbox playback command api rsp_stream gdb_target mqtt_record mqtt_bridge)
fi
build=build-fuzz
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzzer"); done
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOBU_FUZZ=ON -DKOBU_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local h=$1
  local corpus="$build/corpus/$h" findings="$build/findings/$h"
  mkdir -p "$corpus" "$findings"
  # The working corpus grows in the build tree; the committed seeds stay as they are.
  "$build/fuzz/${h}_fuzzer" -max_total_time="$seconds" -runs=10000000 -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$h" \
      >"$build/$h.log" 2>&1 || { echo "FINDING in $h (see $build/$h.log, $findings/)"; tail -40 "$build/$h.log"; return 1; }
  echo "$h: $(grep -E '^stat::number_of_executed_units' "$build/$h.log" | awk '{print $2}') executions," \
       "$(grep -oE 'cov: [0-9]+' "$build/$h.log" | tail -1)"
}
jobs=${KOBU_FUZZ_JOBS:-1}
status=0
pids=()
for h in "${harnesses[@]}"; do
  run_one "$h" & pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
