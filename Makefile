# The everyday entry points. The build itself is CMake's, in build/.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
# Parallel jobs for the builds and for CTest alike: JOBS when given, else
# CMAKE_BUILD_PARALLEL_LEVEL (from the environment or the command line), else every core.
JOBS       ?=
NJOBS      := $(or $(strip $(JOBS)),$(strip $(CMAKE_BUILD_PARALLEL_LEVEL)),$(shell nproc 2>/dev/null || echo 2))
CMAKE_ARGS ?=
TCLSH      ?= tclsh8.6
# make install PREFIX=/some/where DESTDIR=/staging: PREFIX replaces the prefix the build was
# configured with (/usr/local by default); DESTDIR, when given, is put before every path.
PREFIX     ?=
DESTDIR    ?=

.PHONY: all deps configure packages build test test-asan test-tsan demo shell bench fuzz install clean

all: build

deps:
	bash tools/deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(NJOBS)

# Only the libraries and their package indexes (Ostrel's, and Ostrel::tk's where Tk is found):
# what an install needs.
packages: configure
	cmake --build $(BUILD) --target ostrel_packages -j $(NJOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(NJOBS)

# The sanitizer build also counts every allocation the package asks for, so that
# tests/allocfail.test can make each one fail in turn while LeakSanitizer watches.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DOSTREL_SANITIZE=ON -DOSTREL_FAULT_INJECT=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(NJOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ctest --output-on-failure -j $(NJOBS)

# ThreadSanitizer over the whole suite, the worker pool's tests among them. The address space is
# left unrandomised where the system allows it: the sanitizer's fixed shadow mapping can clash
# with large mmap randomisation. The check of the exported symbols runs CMake itself, which
# hangs with the sanitizer preloaded, and has nothing to do with threads: it is left out, as are
# the suites that start other programs (which inherit the preloaded runtime and crash) and the
# single-threaded size limits, slow under the sanitizer. The element suites run once, on the
# widest instruction-set column: the narrower columns split work among threads exactly as it does
# (the plain and AddressSanitizer runs check each column's results).
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DOSTREL_TSAN=ON $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(NJOBS)
	cd $(TSAN_BUILD) && norand=$$(setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R); \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/tsan.supp) \
	  LD_PRELOAD="$$(gcc -print-file-name=libtsan.so)" \
	  $$norand ctest --output-on-failure -j $(NJOBS) -E '^(abi[.]|tcl[.](files|tk|limits)$$|io[.]internal$$|capi[.]isa[.](generic|avx2)$$)'

# The tour needs the library and its package index alone.
demo: configure
	cmake --build $(BUILD) --target ostrel -j $(NJOBS)
	TCLLIBPATH=$(abspath $(BUILD)) $(TCLSH) examples/tour.tcl

shell: build
	TCLLIBPATH=$(abspath $(BUILD)) $(TCLSH)

bench: deps
	bash bench/setup.sh
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(NJOBS)
	bash bench/run.sh $(BENCH_BUILD)

fuzz:
	bash tools/deps.sh fuzz
	bash fuzz/run.sh

install: packages
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) build-fuzz
