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
for name in $targets; do
  echo "== fuzz_$name for ${seconds} s"
  run="$build/fuzz/corpus-run/$name"
  rm -rf "$run"
  mkdir -p "$run" "$build/fuzz/artifacts/$name"
  cp -r fuzz/corpus/"$name"/. "$run"/
  maxlen=4096
  case $name in expr | cmd) maxlen=512 ;; esac
  # A header of a few bytes may rightly ask for the largest block a tensor can have (2 GiB),
  # which the reader allocates before it finds the data short.
  rss=2048
  case $name in read | readsection | npy) rss=5120 ;; esac
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
      -rss_limit_mb="$rss" -malloc_limit_mb="$rss" -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$build/fuzz/artifacts/$name/" "$run" </dev/null
done
