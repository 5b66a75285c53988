#!/usr/bin/env bash
# Installs, with Debian's packages, what building and testing need and this machine lacks:
# CMake, a C++ compiler, Tcl 8.6 with its headers, stubs library and Thread package, GoogleTest,
# clang-format, NumPy, Tk's headers, Xvfb and groff (to check the manual page); with "fuzz", also clang and its sanitizer and fuzzer
# runtimes. Does nothing when all is present.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
command -v tclsh8.6 >/dev/null || need+=(tcl8.6)
[ -f /usr/include/tcl8.6/tcl.h ] || need+=(tcl8.6-dev)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v clang-format >/dev/null || need+=(clang-format)
# The Thread package, for the tests that run products and apply functions from several threads.
echo 'exit [catch {package require Thread}]' | tclsh8.6 >/dev/null 2>&1 || need+=(tcl-thread)
# NumPy for the .npy round trips, Tk's headers for the photo bridge, Xvfb for its tests.
/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 || need+=(python3-numpy)
[ -f /usr/include/tcl8.6/tk.h ] || need+=(tk8.6-dev)
command -v Xvfb >/dev/null || need+=(xvfb)
# groff, which the manual page's test runs to find formatting warnings.
command -v groff >/dev/null || need+=(groff-base)
if [ "${1:-}" = fuzz ]; then
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 \
    || need+=(libclang-rt-14-dev)
fi
[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
if [ "$(id -u)" != 0 ]; then
  echo "run as root, or install these packages: ${need[*]}" >&2
  exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
