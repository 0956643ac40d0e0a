#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite three times:
# as built for use, under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then the fuzz targets. QZ_SKIP_SANITIZE=1, QZ_SKIP_TSAN=1 and
# QZ_SKIP_FUZZ=1 leave a stage out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
passed=0
failed=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Runs ctest, keeping its own output, and adds its counts to the totals.
run_ctest() {
  local rc=0
  ctest "$@" 2>&1 | tee "$summary" || rc=$?
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$summary" | tail -n1 || true)
  if [ -n "$line" ]; then
    local total bad
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  return $rc
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
run_ctest --test-dir build -j "$jobs" --timeout 300

if [ "${QZ_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON -DQZ_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest --test-dir build-asan -j "$jobs" --timeout 600
fi

if [ "${QZ_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TSAN=ON -DQZ_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  # Stops at the first report, so a race fails its test instead of scrolling past.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
    run_ctest --test-dir build-tsan -j "$jobs" --timeout 600
fi

if [ -x scripts/fuzz.sh ] && [ "${QZ_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh
fi

echo "tests: ${passed} passed, ${failed} failed"
