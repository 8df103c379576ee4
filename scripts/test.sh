#!/usr/bin/env bash
# Runs every test: the C++ unit tests (plain, under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the threaded units under ThreadSanitizer),
# the fuzz targets for a bounded time, and the Python tests against the module
# rebuilt into .venv. KORVANE_JOBS sets the build parallelism (default: all
# processors), KORVANE_FUZZ_SECONDS the time of each fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KORVANE_JOBS:-$(nproc)}

echo "== C++ unit tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

echo "== C++ unit tests under address,undefined sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_TESTS=ON -DKORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== threaded C++ units under the thread sanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_TESTS=ON -DKORVANE_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
  -R '^(Channel|SlotChannel|PollerWithWaker|ResponseCell|CellWriter|NotifyEvent|WaitInSlices|WaitCell|StartAndJoin|ThreadHandle|StartUp|SpawnThread|ThreadConfig|LogLevelMax|BoundedChannel|HspoRouting|HspoBroker|HspoBrokerTest|StmoRunner|StmoDriver|HmiDriver|RmiDriver)\.'

if ls tests/fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (bounded)"
  CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "$jobs"
  for f in tests/fuzz/*.cpp; do
    name=$(basename "$f" .cpp)
    corpus=build/fuzz/corpus-$name
    mkdir -p "$corpus"
    seeds=tests/fuzz/corpus/$name
    args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    "build/fuzz/$name" -max_total_time="${KORVANE_FUZZ_SECONDS:-20}" -max_len=4096 \
      -print_final_stats=0 "${args[@]}" 2>build/fuzz/$name.log \
      || { tail -50 build/fuzz/$name.log; exit 1; }
    tail -1 build/fuzz/$name.log
  done
fi

echo "== Python tests"
# The module in .venv is rebuilt from this tree first (incrementally), so the
# tests never run against an older build.
.venv/bin/python -m pip install -q --no-build-isolation . 2>&1 | grep -v '^WARNING: Location' || true
.venv/bin/python -m pytest -q tests/python
