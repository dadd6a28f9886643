# Thin wrapper over CMake.  `make` builds the program and the shim objects
# only (no suite, so no GoogleTest); `make check` builds the suites too and
# runs every test, again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each fuzz target briefly.  `make check-fast` builds the plain tree
# and runs the unit and scripted suites only (tests/README.md has the labels).
#
# `make` and `make check` share one tree (BUILD) with the same flags, so that
# neither compiles again what the other compiled.  Warnings are errors in both
# with the compilers the project is checked with (GCC 12, clang 14), and plain
# warnings with any other: a stricter compiler on a user's machine warns but
# never stops `make` (CMakeLists.txt sets TUVO_WERROR's default).  The suites
# are configured in BUILD only once `make check` asks for them; `make` on a
# tree that has them builds the program alone all the same.  PREFIX is also
# built into the program (its system startup file: PREFIX/etc/tuvorc, or
# /etc/tuvorc for /usr), so `make install` takes the PREFIX `make` had.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc)
# The short fuzz run of `make check` (JOBS targets at a time), and the
# campaign of `make fuzz` (per target).
FUZZ_SECONDS ?= 5
FUZZ_CAMPAIGN_SECONDS ?= 300
# Faults each protocol must survive in `make soak` (HTTP, HTTPS and FTP: over 5,000 in all).
SOAK_FAULTS ?= 1700

BUILD := build
# The sanitizer tree holds the fuzz targets too (ASAN_BUILD/fuzz).
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
# The benchmark's optimized build stays apart, so that it never changes the
# build type or the warning settings cached for `make check`.
BENCH_BUILD := build-bench

.PHONY: all deps check-deps bench-deps configure test plain-build asan asan-build tsan tsan-build fuzz-build fuzz-quick fuzz check check-fast bench soak killtest install clean

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DTUVO_TESTS=OFF)
	cmake --build $(BUILD) -j $(JOBS) --target program

deps:
	@scripts/install-deps build || echo "make: some build dependencies are missing; building what can be built"

check-deps:
	scripts/install-deps check

bench-deps:
	scripts/install-deps bench

# The suites wait on sockets and children far more than they compute: they
# run more cases at a time than there are cores, and `make check` runs each
# suite beside its next stage (scripts/run-check says how).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
export BUILD ASAN_BUILD TSAN_BUILD JOBS TEST_JOBS FUZZ_SECONDS

check: check-deps
	scripts/run-check

check-fast: plain-build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L '^(unit|scripted)$$'

plain-build: check-deps
	scripts/run-check plain-build

asan: asan-build
	scripts/run-check asan-suite

asan-build: check-deps
	scripts/run-check asan-build

# Every suite under ThreadSanitizer, the -j ones among them (the
# program the suites run is the sanitized one too).  Not part of `make check`.
tsan: tsan-build
	scripts/run-check tsan-suite

tsan-build: check-deps
	scripts/run-check tsan-build

fuzz-build: check-deps
	scripts/run-check fuzz-build

fuzz-quick: fuzz-build
	scripts/run-check fuzz-run

# The campaign: every target for FUZZ_CAMPAIGN_SECONDS, JOBS at a time, from
# and into the committed corpora; fails while fuzz/artifacts/ holds an input.
fuzz: fuzz-build
	JOBS=$(JOBS) scripts/run-fuzzers --campaign $(ASAN_BUILD)/fuzz $(FUZZ_CAMPAIGN_SECONDS)

bench: bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTUVO_WERROR=OFF -DTUVO_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/run-bench $(BENCH_BUILD)

# The fault test of `make check`, run long: prints the faults survived per
# kind and how long the program took to recover from each.
soak: check-deps
	cmake -S . -B $(BUILD) -DTUVO_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS) --target fault_test tuvo
	TUVO_FAULTS=$(SOAK_FAULTS) $(BUILD)/tests/fault_test

# The kill campaign (not part of `make check`): runs killed at random
# moments by SIGKILL, SIGINT and SIGTERM, each run again with the same
# command; prints the counts per scenario and fails on any fault.
killtest: check-deps
	cmake -S . -B $(BUILD) -DTUVO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target tuvo
	scripts/run-killtest --tuvo $(BUILD)/tuvo $(KILLTEST_ARGS)

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD)
