#!/usr/bin/env bash
# Runs every benchmark program of a build. Each starts single-threaded, Ostrel and OpenBLAS alike;
# a program that measures threads sets both counts itself, line by line (bench_pool).
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which some machines set to keep old OpenBLAS builds
# safe, hold a current one to an older kernel: the baselines run on OpenBLAS's own choice, as the
# NumPy column's peer does.
set -e
build=${1:-build-bench}
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 OSTREL_NUM_THREADS=1
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
