#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the release build, the unit
# tests and the client's end-to-end tests again under ASan+UBSan, the system proxy and engine
# tests under TSan, each fuzz target for a while, and the front-end tests. Every build uses the
# project's compiler (clang 16, see cmake/compiler.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${TUQ_FUZZ_SECONDS:-60}
# The sanitizers' stack traces get names from clang 16's own symbolizer.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

bash scripts/install-deps.sh

# The executable embeds the built front end, so the page is built (and tested) first.
if [ -f web/package.json ]; then
  echo "== front end"
  (cd web && npm ci --no-audit --no-fund && npm run build && npm test)
fi

# Each build folder is configured afresh (its objects are kept while their commands stay the
# same): a folder made earlier with another compiler is made again with the project's.
echo "== release build"
cmake --fresh -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs"

echo "== sanitizer build"
cmake --fresh -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUQ_SANITIZE=ON -DTUQ_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"

echo "== thread sanitizer build (the unit tests only)"
cmake --fresh -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTUQ_TSAN=ON -DTUQ_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target tuq-app-tests

echo "== fuzz build"
cmake --fresh -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTUQ_FUZZ=ON -DTUQ_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"

echo "== fuzzing, ${fuzz_seconds}s per target"
pids=()
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  ("$bin" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$work" \
      >"build/fuzz/$name.log" 2>&1 && echo "fuzz $name: ok" \
    || { echo "fuzz $name: FAILED"; tail -50 "build/fuzz/$name.log"; exit 1; }) &
  pids+=($!)
done
fuzz_failed=0
for p in "${pids[@]}"; do wait "$p" || fuzz_failed=1; done
[ "$fuzz_failed" = 0 ] || { echo "fuzzing found a fault"; exit 1; }

echo "== unit tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan -L unit --output-on-failure -j"$jobs"

echo "== the client's end-to-end tests under ASan+UBSan"
# The real executable on its own paths: start-up options, links, both modes, the tray, the
# exits. A sanitizer report from any instrumented program fails its test (sanitizer_run.py).
ctest --test-dir build/asan -L e2e --output-on-failure

echo "== system proxy and engine tests under TSan"
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/app/tests/tsan.supp external_symbolizer_path=$symbolizer" build/tsan/app/tuq-app-tests \
  --gtest_filter='Sysproxy*:SysProxy*:*ApplyBackup*:*BackupReader*:*Recover*:Engine.*:EngineCrash.*'

echo "== all tests"
ctest --test-dir build/release --output-on-failure -j"$jobs"
