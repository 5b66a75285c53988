#!/usr/bin/env bash
# Builds the ostrel::expr fuzzer with clang in build-fuzz and runs it for a bounded time
# (FUZZ_SECONDS, default 60) on a copy of the seed corpus. Exits non-zero on any crash, leak,
# undefined behaviour or timeout.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-fuzz
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B "$build" -DOSTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_expr
rm -rf fuzz/corpus-run
mkdir -p fuzz/corpus-run "$build/fuzz/artifacts"
find fuzz/corpus -maxdepth 1 -type f -exec cp {} fuzz/corpus-run/ \;
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/fuzz_expr" -max_total_time="$seconds" -max_len=512 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict=fuzz/expr.dict \
    -artifact_prefix="$build/fuzz/artifacts/" fuzz/corpus-run
