#!/usr/bin/env bash
# Builds and runs every test: the release build (C++ and Python suites, a
# small concurrency stress), the same suites under AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer, the C++ suite and a larger
# stress under ThreadSanitizer, and a short smoke run of every fuzz harness.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

# ThreadSanitizer: only the C++ suite and the stress program are built here.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=thread >/dev/null
cmake --build build/tsan --target qv_tests qv_stress -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/qv_stress 4
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/qv_tests --gtest_brief=1

scripts/fuzz.sh 20
echo "all tests passed"
