#!/usr/bin/env bash
# Builds the library and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target quandralveth_dicore qv_version
build/release/examples/qv_version
cd build/release && /usr/bin/python3 -c "import quandralveth_dicore as m; print(m.abi_info_py())"
