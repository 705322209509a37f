#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them, each group in
# a process of its own with its baselines, then counts the instructions of
# the 16-byte end-to-end message with callgrind, and last runs the host-habits
# benchmarks (kobu_habits_bench) and the MQTT bridge's (kobu_mqtt_bench,
# on a mosquitto of its own) five times each and prints their medians and
# targets.
# Usage: bench/run.sh [extra Google Benchmark flags, e.g. --benchmark_min_time=1]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench-release
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOBU_TESTS=OFF -DKOBU_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kobu_bench kobu_e2e_instructions kobu_h2t_instructions kobu_trace_instructions \
  kobu_habits_bench
echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|L1d|L2|L3)' || true
echo "== benchmarks"
"$build/bench/kobu_bench" --benchmark_color=false "$@"
echo "== instructions"
bench/callgrind.sh "$build"
echo "== host habits: messages waiting, many channels, playback, the channel server"
bench/habits_medians.sh "$build" 5 "$@"
echo "== the MQTT bridge against a plain libmosquitto publisher, on a broker of its own"
bench/mqtt_medians.sh "$build" 5
