#!/usr/bin/env bash
# Sets up, builds and runs every test, headless.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

# The full build: every test, warnings as errors.
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALDRIN_WERROR=ON
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"

# The core and platform without Qt (proves the core needs none), under the sanitizers.
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DHALDRIN_WERROR=ON \
    -DHALDRIN_WITH_WINDOWS=OFF -DHALDRIN_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "All tests passed ($root)."
