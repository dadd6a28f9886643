# Thin wrapper over CMake.  `make` builds the program and the shim objects;
# `make check` builds everything with warnings as errors and runs every test,
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and runs each
# fuzz target briefly.  `make check-fast` builds the plain tree and runs the
# unit and scripted suites only (tests/README.md has the labels).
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
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
# The sanitizer and fuzz trees run code checked at every access, where -O1
# keeps the checks and most of the speed; line tables are all their reports
# need, and full debug information would double what the linker writes.
LEAN_FLAGS := -O1 -g1 -fno-omit-frame-pointer
# The benchmark's optimized build stays apart, so that it never changes the
# build type or the warning settings cached for `make check`.
BENCH_BUILD := build-bench

.PHONY: all deps check-deps bench-deps configure test plain-build asan asan-build fuzz-build fuzz-quick fuzz check check-fast bench soak install clean

all: deps
	cmake -S . -B $(BUILD) -DTUVO_WERROR=OFF
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/install-deps build || echo "make: some build dependencies are missing; building what can be built"

check-deps:
	scripts/install-deps check

bench-deps:
	scripts/install-deps bench

# The suites spend much of their time waiting on sockets and children, not
# on the processor: they run more at a time than there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

check: check-deps
	scripts/check-layers
	$(MAKE) plain-build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)
	$(MAKE) asan fuzz-quick

check-fast: check-deps
	$(MAKE) plain-build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L '^(unit|scripted)$$'

plain-build:
	cmake -S . -B $(BUILD) -DTUVO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

asan: asan-build
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)

asan-build: check-deps
	cmake -S . -B $(ASAN_BUILD) -DTUVO_WERROR=ON -DTUVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG="$(LEAN_FLAGS)" -DCMAKE_CXX_FLAGS_DEBUG="$(LEAN_FLAGS)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)

fuzz-build: check-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DTUVO_FUZZ=ON -DTUVO_TESTS=OFF -DTUVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(LEAN_FLAGS) -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(LEAN_FLAGS) -DNDEBUG"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-quick: fuzz-build
	JOBS=$(JOBS) scripts/run-fuzzers $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS)

# The campaign: every target for FUZZ_CAMPAIGN_SECONDS, JOBS at a time, from
# and into the committed corpora; fails while fuzz/artifacts/ holds an input.
fuzz: fuzz-build
	JOBS=$(JOBS) scripts/run-fuzzers --campaign $(FUZZ_BUILD)/fuzz $(FUZZ_CAMPAIGN_SECONDS)

bench: bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTUVO_WERROR=OFF -DTUVO_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/run-bench $(BENCH_BUILD)

# The fault test of `make check`, run long: prints the faults survived per
# kind and how long the program took to recover from each.
soak: check-deps
	cmake -S . -B $(BUILD) -DTUVO_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target fault_test tuvo
	TUVO_FAULTS=$(SOAK_FAULTS) $(BUILD)/tests/fault_test

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
