#!/usr/bin/env bash
# Runs every benchmark program of a build. Each starts single-threaded, Ostrel and OpenBLAS alike;
# a program that measures threads sets both counts itself, line by line (bench_pool).
set -e
build=${1:-build-bench}
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 OSTREL_NUM_THREADS=1
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
