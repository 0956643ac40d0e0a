#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite three times:
# as built for use, under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer; then the fuzz targets. QZ_SKIP_SANITIZE=1, QZ_SKIP_TSAN=1 and
# QZ_SKIP_FUZZ=1 leave a stage out.
#
# The tests of one build run while the next build compiles: they spend most of their time
# waiting on peers and clocks, so the compiler, at the lowest priority, takes the processors
# they leave idle. Each stage's output is printed when it ends.
#
# QZ_DROP_TREES=1 removes the sanitizer and fuzz build trees once their stage is over, so
# that a run leaves only the tree that ships (CI sets it: its disk is shared).
#
# A stage that fails (a test, a build) does not stop the later ones: every stage runs, the
# failing tests of all of them are listed at the end, and the script then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "==> disk: $(df -h --output=avail . | tail -n1 | tr -d ' ') free where the trees are built"

jobs=$(nproc)
# Most tests spend their time waiting on peers and clocks, not on a processor: twice as many
# run side by side as there are processors.
test_jobs=$((jobs * 2))
export CTEST_OUTPUT_ON_FAILURE=1
passed=0
failed=0
work=$(mktemp -d)
tests_pid=""
tests_name=""
failures=()  # "stage: what failed", in the order found
cleanup() {
  if [ -n "$tests_pid" ]; then kill -- "-$tests_pid" 2>/dev/null || kill "$tests_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts ctest in the background with the given environment settings and arguments.
start_ctest() {
  tests_name=$1
  shift
  set -m
  (env "$@" >"$work/$tests_name.out" 2>&1; echo $? >"$work/$tests_name.rc") &
  tests_pid=$!
  set +m
}

# Waits for the stage started last, prints its output and adds its counts to the totals;
# a failing test is added to the failures.
finish_ctest() {
  [ -n "$tests_pid" ] || return 0
  wait "$tests_pid" || true
  tests_pid=""
  echo "==> tests: $tests_name"
  cat "$work/$tests_name.out"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$work/$tests_name.out" | tail -n1 || true)
  if [ -n "$line" ]; then
    local total bad
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  local rc
  rc=$(cat "$work/$tests_name.rc" 2>/dev/null || echo 1)
  if [ "${QZ_DROP_TREES:-0}" = 1 ] && [ "$tests_name" != normal ]; then rm -rf "build-$tests_name"; fi
  if [ "$rc" -ne 0 ]; then
    # ctest lists its failures as "  12 - Suite.Name (Failed)" after "The following tests FAILED:".
    local names
    names=$(sed -n '/The following tests FAILED:/,$p' "$work/$tests_name.out" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
    if [ -n "$names" ]; then
      while IFS= read -r n; do failures+=("$tests_name: $(sed -E 's/^[[:space:]]+//' <<<"$n")"); done <<<"$names"
    else
      failures+=("$tests_name: ctest exited $rc")
    fi
  fi
  return 0
}

# Configures and builds one tree; at the lowest priority while a stage of tests runs. The
# build's output goes to a log, printed when the build fails. A build that fails while tests
# run beside it is tried once more after they end (and, with QZ_DROP_TREES=1, after their tree
# is gone), with half the processors: what ends a build beside a stage of tests is most often
# memory or disk that the stage held. A tree that still does not build is a failure of its
# stage, whose tests are then left out; the end of its log and the free memory and disk are
# printed with the failures at the end.
build_failures=()
build_once() {
  local dir=$1 jobs_now=$2 log=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja "$@" >>"$log" 2>&1 || return 1
  if [ -n "$tests_pid" ]; then
    nice -n 19 cmake --build "$dir" -j "$jobs_now" >>"$log" 2>&1
  else
    cmake --build "$dir" -j "$jobs_now" >>"$log" 2>&1
  fi
}
build() {
  local dir=$1
  shift
  echo "==> build: $dir"
  local log="$work/build-$dir.log"
  : >"$log"
  if build_once "$dir" "$jobs" "$log" "$@"; then return 0; fi
  if [ -n "$tests_pid" ]; then
    echo "==> build: $dir failed beside the tests of $tests_name; tried again once they end"
    tail -n 20 "$log"
    finish_ctest
    local again=$(((jobs + 1) / 2))
    echo "==> build: $dir again, -j $again"
    echo "==> build: $dir again" >>"$log"
    if build_once "$dir" "$again" "$log" "$@"; then return 0; fi
  fi
  failures+=("$dir: the build failed")
  build_failures+=("$dir")
  {
    echo "==> $dir: the end of its build log"
    grep -E -B2 -A12 'FAILED:|error:|fatal error|Killed|No space left' "$log" | tail -n 60 || true
    tail -n 15 "$log"
    echo "    memory: $(free -m | awk '/^Mem:/{print $7 " MiB available of " $2}')," \
      "disk: $(df -h --output=avail . | tail -n1 | tr -d ' ') free"
  } >"$work/build-$dir.why"
  if [ "${QZ_DROP_TREES:-0}" = 1 ] && [ "$dir" != build ]; then rm -rf "$dir"; fi
  return 1
}

if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  start_ctest normal ctest --test-dir build -j "$test_jobs" --timeout 300
fi

if [ "${QZ_SKIP_SANITIZE:-0}" != 1 ]; then
  if build build-asan -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON -DQZ_BENCH=OFF; then
    finish_ctest
    start_ctest asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan -j "$test_jobs" --timeout 600
  fi
fi

if [ "${QZ_SKIP_TSAN:-0}" != 1 ]; then
  if build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TSAN=ON -DQZ_BENCH=OFF; then
    finish_ctest
    # Stops at the first report, so a race fails its test instead of scrolling past. Without
    # address-space randomisation: this runtime shadows fixed ranges of addresses, and a mapping
    # the kernel's randomisation puts elsewhere ends the program ("ThreadSanitizer failed to
    # allocate ..."), whatever the code under test does.
    start_ctest tsan TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
      setarch "$(uname -m)" -R ctest --test-dir build-tsan -j "$test_jobs" --timeout 600
  fi
fi

if [ -x scripts/fuzz.sh ] && [ "${QZ_SKIP_FUZZ:-0}" != 1 ]; then
  # Counted inputs, not seconds, end each target, so sharing the processors changes nothing
  # of what it tries.
  fuzz_rc=0
  nice -n 19 bash scripts/fuzz.sh || fuzz_rc=$?
  [ "$fuzz_rc" -eq 0 ] || failures+=("fuzz: scripts/fuzz.sh exited $fuzz_rc")
  if [ "${QZ_DROP_TREES:-0}" = 1 ]; then rm -rf "${QZ_FUZZ_BUILD:-build-fuzz}"; fi
fi
finish_ctest

for dir in "${build_failures[@]}"; do cat "$work/build-$dir.why"; done
if [ ${#failures[@]} -ne 0 ]; then
  echo "==> failed:"
  printf '  %s\n' "${failures[@]}"
fi
echo "tests: ${passed} passed, ${failed} failed"
[ ${#failures[@]} -eq 0 ]
