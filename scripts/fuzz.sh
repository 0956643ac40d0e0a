#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) and runs each for a
# bounded time. Exits non-zero when a target finds a crash.
#   QZ_FUZZ_BUILD    build directory (default build-fuzz)
#   QZ_FUZZ_SECONDS  total seconds of fuzzing at the most, shared out evenly (default 60, so
#                    that the stage with its build stays within about two and a half minutes)
#   QZ_FUZZ_RUNS     inputs per target (default: each target's own count below)
#   QZ_FUZZ_JOBS     build jobs (default: the number of processors)
#   QZ_FUZZ_SEED     libFuzzer seed (default 1, so a CI run of one commit always tries the
#                    same inputs; set 0 for a fresh random seed when hunting by hand)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QZ_FUZZ_SECONDS:-60}
seed=${QZ_FUZZ_SEED:-1}
# Each target with the longest input it is given (a ring buffer needs room for a report).
targets=(qz_digest_fuzz qz_deadlocks_fuzz qz_credentials_fuzz qz_apireply_fuzz qz_configfile_fuzz)
declare -A max_len=([qz_digest_fuzz]=512 [qz_deadlocks_fuzz]=8192 [qz_credentials_fuzz]=1024
                    [qz_apireply_fuzz]=4096 [qz_configfile_fuzz]=1024)
# Inputs per target: about half of what each ran in its share of the time on a machine
# as busy as CI's can be, so that the count, not the clock, ends the run and every CI run
# of a commit tries the same inputs.
declare -A runs_for=([qz_digest_fuzz]=80000 [qz_deadlocks_fuzz]=10000 [qz_credentials_fuzz]=40000
                     [qz_apireply_fuzz]=4000 [qz_configfile_fuzz]=1000)
# Hand-written starting inputs, read but never written to.
declare -A seeds=([qz_digest_fuzz]=fuzz/digest/seeds [qz_deadlocks_fuzz]=fuzz/deadlocks/seeds
                  [qz_credentials_fuzz]=fuzz/credentials/seeds [qz_apireply_fuzz]=fuzz/apireply/seeds
                  [qz_configfile_fuzz]=fuzz/configfile/seeds)
build=${QZ_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZ_FUZZ=ON -DQZ_TESTS=OFF -DQZ_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "${QZ_FUZZ_JOBS:-$(nproc)}"

per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1
status=0
for t in "${targets[@]}"; do
  bin=$(find "$build/fuzz" -type f -name "$t" -perm -u+x | head -n1)
  corpus=$(realpath -m "$build/corpus/$t")
  mkdir -p "$corpus"
  dirs=("$corpus")
  if [ -n "${seeds[$t]:-}" ]; then dirs+=("$(realpath "${seeds[$t]}")"); fi
  echo "fuzzing $t: ${QZ_FUZZ_RUNS:-${runs_for[$t]}} inputs, ${per}s at the most"
  if ! (cd "$(dirname "$bin")" && "./$t" -seed="$seed" -runs="${QZ_FUZZ_RUNS:-${runs_for[$t]}}" -max_total_time="$per" -max_len="${max_len[$t]}" \
          -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dirs[@]}"); then
    echo "fuzz target $t failed; the crashing input is in $(dirname "$bin")" >&2
    status=1
  fi
done
exit $status
