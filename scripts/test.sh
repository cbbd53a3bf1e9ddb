#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# A tree of its own, apart from the example's `build`: the tests' library audits its locks, the example's does not.
build_dir=${HSPEX_BUILD_DIR:-build-tests}
# Every core by default; HSPEX_JOBS lowers it where as many compilers at once would swap.
jobs=${HSPEX_JOBS:-$(nproc)}
# The benchmarks are built (not run) so that they compile and the module graph check holds them too.
cmake -S . -B "$build_dir" -G Ninja -DHSPEX_BENCHMARKS=ON -DHSPEX_LOCK_AUDIT=ON ${HSPEX_CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "$jobs"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
