#!/usr/bin/env bash
# Builds the library and runs the main job: a sender-to-receiver replay of a
# year of hourly Seattle weather readings, every fact checked on arrival.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target quandralveth_dicore
export QV_LIB="$PWD/build/release/quandralveth_dicore.so" PYTHONPATH="$PWD/python"
/usr/bin/python3 -m dicore version
/usr/bin/python3 -m dicore replay examples/data/weather/seattle-weather-hourly-normals.csv "$@"
