#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) and runs each for a
# bounded time. Exits non-zero when a target finds a crash.
#   QZ_FUZZ_BUILD    build directory (default build-fuzz)
#   QZ_FUZZ_SECONDS  total seconds of fuzzing at the most (default 60)
#   QZ_FUZZ_RUNS     inputs per target (default 600000)
#   QZ_FUZZ_SEED     libFuzzer seed (default 1, so a CI run of one commit always tries the
#                    same inputs; set 0 for a fresh random seed when hunting by hand)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QZ_FUZZ_SECONDS:-60}
runs=${QZ_FUZZ_RUNS:-600000}
seed=${QZ_FUZZ_SEED:-1}
targets=(qz_digest_fuzz)
build=${QZ_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZ_FUZZ=ON -DQZ_TESTS=OFF -DQZ_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)"

per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1
status=0
for t in "${targets[@]}"; do
  bin=$(find "$build/fuzz" -type f -name "$t" -perm -u+x | head -n1)
  corpus=$(realpath -m "$build/corpus/$t")
  mkdir -p "$corpus"
  echo "fuzzing $t for ${per}s"
  if ! (cd "$(dirname "$bin")" && "./$t" -seed="$seed" -runs="$runs" -max_total_time="$per" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 "$corpus"); then
    echo "fuzz target $t failed; the crashing input is in $(dirname "$bin")" >&2
    status=1
  fi
done
exit $status
