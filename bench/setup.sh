#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build: OpenBLAS, for the product baselines only.
set -e
if ! ls /usr/include/*/openblas*/cblas.h /usr/include/openblas/cblas.h >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libopenblas-dev >/dev/null
  else
    echo "bench: libopenblas-dev is missing; the OpenBLAS baselines will be skipped" >&2
  fi
fi
