#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan, UBSan) in build/fuzz and runs
# each for SECONDS seconds, starting from a scratch copy of its committed seed
# corpus so that runs never grow fuzz/corpus. Fails on the first crash, leak,
# timeout or broken invariant; the reproducer is left in build/fuzz/artifacts.
#   scripts/fuzz.sh SECONDS [HARNESS...]    (default: every fuzz/fuzz_*.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [HARNESS...]}
shift
scripts/deps.sh

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz --target qv_fuzz -j"$(nproc)"

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for src in fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
fi

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for h in "${harnesses[@]}"; do
  work="$scratch/$h"
  mkdir -p "$work"
  if [ -d "fuzz/corpus/$h" ]; then cp -r "fuzz/corpus/$h/." "$work/"; fi
  dict=()
  if [ -f "fuzz/dict/$h.dict" ]; then dict=(-dict="fuzz/dict/$h.dict"); fi
  echo "== $h: ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "build/fuzz/fuzz/$h" "$work" "${dict[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
      -artifact_prefix="$artifacts/$h-" -print_final_stats=1 >"$scratch/$h.log" 2>&1; then
    tail -n 60 "$scratch/$h.log"
    echo "fuzz: $h failed (reproducer in $artifacts)" >&2
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec" "$scratch/$h.log" | tr '\n' ' '
  echo
done
echo "fuzz: all ${#harnesses[@]} harnesses ran ${seconds}s without a finding"
