#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build: OpenBLAS, for the product baselines, and,
# where Debian's numpy is installed, threadpoolctl, through which the NumPy column reports the BLAS
# kernel and threads that numpy runs.
set -e
if ! ls /usr/include/*/openblas*/cblas.h /usr/include/openblas/cblas.h >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libopenblas-dev >/dev/null
  else
    echo "bench: libopenblas-dev is missing; the OpenBLAS baselines will be skipped" >&2
  fi
fi
if /usr/bin/python3 -c 'import numpy' 2>/dev/null && ! /usr/bin/python3 -c 'import threadpoolctl' 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-threadpoolctl >/dev/null ||
      echo "bench: python3-threadpoolctl could not be installed; the NumPy column asks OpenBLAS itself" >&2
  fi
fi
