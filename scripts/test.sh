#!/usr/bin/env bash
# Builds and runs the tests.
#   scripts/test.sh           the full gate (what CI runs): the release build
#                             (C++ and Python suites, a small concurrency stress,
#                             benchmarks built), the same suites under
#                             AddressSanitizer, UndefinedBehaviorSanitizer and
#                             LeakSanitizer, the C++ suite and a larger stress
#                             under ThreadSanitizer, and a short smoke run of
#                             every fuzz harness.
#   scripts/test.sh --quick   for development: the release suites only, built
#                             incrementally in build/release.
# Each tree builds only the targets its tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
scripts/deps.sh
jobs=$(nproc)
start=$SECONDS
phase() { echo "== $1 ($((SECONDS - start)) s so far)"; }

# What ctest runs in a tree: the C++ suite, the stress program, the library
# (Python suites), the C caller and the fuzz corpus replays.
test_targets=(--target qv_test_deps)

phase "release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
if [ "$quick" -eq 1 ]; then
  cmake --build build/release "${test_targets[@]}" -j"$jobs"
else
  cmake --build build/release -j"$jobs"  # benchmarks and examples too: they must keep compiling
fi
phase "release tests"
ctest --test-dir build/release --output-on-failure -j"$jobs"
if [ "$quick" -eq 1 ]; then
  echo "quick tests passed in $((SECONDS - start)) s (the full gate: scripts/test.sh)"
  exit 0
fi

phase "ASan+UBSan build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=address,undefined >/dev/null
cmake --build build/asan "${test_targets[@]}" -j"$jobs"
phase "ASan+UBSan tests"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

# ThreadSanitizer: only the C++ suite and the stress program are built here.
phase "TSan build"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=thread >/dev/null
cmake --build build/tsan --target qv_tests qv_stress -j"$jobs"
phase "TSan tests"
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/qv_stress 4
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/qv_tests --gtest_brief=1

phase "fuzz smoke"
scripts/fuzz.sh 20
echo "all tests passed in $((SECONDS - start)) s"
