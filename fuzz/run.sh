#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz and runs each for a bounded time (FUZZ_SECONDS,
# default 60) on a copy of its seed corpus fuzz/corpus/<name>/, with fuzz/<name>.dict when there
# is one. FUZZ_TARGETS chooses the fuzzers (default: all). Exits non-zero on any crash, leak,
# undefined behaviour or timeout.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"expr read readsection npy cmd"}
CC=clang CXX=clang++ cmake -S . -B "$build" -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for name in $targets; do
  cmake --build "$build" -j "${JOBS:-4}" --target "fuzz_$name"
done
# Fuzzers run side by side, as many at once as there are processors (at most three, for memory),
# each still for its own full time; a fuzzer's output is shown when it ends.
slots=$(nproc 2>/dev/null || echo 1)
[ "$slots" -gt 3 ] && slots=3
logs="$build/fuzz/logs"
mkdir -p "$logs"
fuzz_one() {
  local name=$1
  local run="$build/fuzz/corpus-run/$name"
  rm -rf "$run"
  mkdir -p "$run" "$build/fuzz/artifacts/$name"
  cp -r fuzz/corpus/"$name"/. "$run"/
  local maxlen=4096
  case $name in expr | cmd) maxlen=512 ;; esac
  # A header of a few bytes may rightly ask for the largest block a tensor can have (2 GiB),
  # which the reader allocates before it finds the data short.
  local rss=2048
  case $name in read | readsection | npy) rss=5120 ;; esac
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
      -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/fuzz/artifacts/$name/" "$run" </dev/null
}
declare -A pids=()
failed=0
finish() {
  local name=$1 pid=${pids[$1]}
  local rc=0
  wait "$pid" || rc=$?
  echo "== fuzz_$name for ${seconds} s: exit $rc"
  if [ "$rc" -ne 0 ]; then
    cat "$logs/$name.log"
    failed=1
  else
    grep -E '^(stat::|Done )' "$logs/$name.log" || tail -n 5 "$logs/$name.log"
  fi
  unset "pids[$name]"
}
for name in $targets; do
  while [ "${#pids[@]}" -ge "$slots" ]; do
    wait -n || true
    for n in "${!pids[@]}"; do
      kill -0 "${pids[$n]}" 2>/dev/null || finish "$n"
    done
  done
  fuzz_one "$name" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
done
for n in "${!pids[@]}"; do
  finish "$n"
done
exit "$failed"
