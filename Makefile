# The two commands of the README: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each harness runs under `make fuzz`; FUZZ=<Name> runs that harness alone.
FUZZ_SECONDS ?= 60
FUZZ ?=
FUZZ_JOBS ?= 4
# `make fuzz-smoke` (CI): every harness for FUZZ_SMOKE_SECONDS from its corpus, FUZZ_SMOKE_PARALLEL at once.
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SMOKE_PARALLEL ?= $(JOBS)
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN  := -G Ninja

.PHONY: run test build deps configure install asan-build asan-test bench fuzz fuzz-build fuzz-smoke clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: deps $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The library and the program only; the tests and benchmarks are built by `make test` and `make bench`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrovane-cli
	@./$(BUILD)/kestrovane why

# The program, the library, its headers, CMake package and pkg-config file, under PREFIX (DESTDIR is honoured).
PREFIX ?= /usr/local
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kestrovane-cli
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Every test alone through CTest, then each room's test program whole (tests that only fail after others show there).
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300
	@scripts/run-test-programs $(BUILD) $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (no benchmarks).
asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTROVANE_SANITIZE=ON -DKESTROVANE_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

asan-test: asan-build
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# libFuzzer programs (clang, AddressSanitizer and UndefinedBehaviorSanitizer) for every parser of outside text,
# each run for FUZZ_SECONDS. New inputs go to $(FUZZ_BUILD)/corpus/<Name> (the checked-in seeds in
# fuzz/corpus/<Name> are only read); crashes are written to $(FUZZ_BUILD)/crashes/. A harness whose inputs must be
# large gets its own options from fuzz/<Name>.options (e.g. -max_len=...). The coverage each run reached is
# printed after it; its whole output is kept in $(FUZZ_BUILD)/logs/<Name>.log. `make fuzz-build` only builds them.
fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DKESTROVANE_FUZZ=ON -DKESTROVANE_SANITIZE=ON -DKESTROVANE_TESTS=OFF -DKESTROVANE_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(FUZZ_JOBS)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/crashes $(FUZZ_BUILD)/logs
	@set -e; for src in $(if $(FUZZ),fuzz/$(FUZZ).cpp,fuzz/*.cpp); do \
	  name=$$(basename $$src .cpp); mkdir -p $(FUZZ_BUILD)/corpus/$$name; echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  options=$$(cat fuzz/$$name.options 2>/dev/null || true); log=$(FUZZ_BUILD)/logs/$$name.log; status=0; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./$(FUZZ_BUILD)/fuzz/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 $$options \
	    -artifact_prefix=$(FUZZ_BUILD)/crashes/$$name- $(FUZZ_BUILD)/corpus/$$name fuzz/corpus/$$name \
	    >$$log 2>&1 || status=$$?; \
	  grep -E '^#[0-9]+' $$log | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+/   coverage: /'; \
	  if [ $$status -ne 0 ]; then tail -n 60 $$log; echo "== $$name failed (see $$log)"; exit $$status; fi; \
	done

# The same programs, every harness run for a short time from its checked-in corpus, several at once (CI runs
# this): any crash, leak, hang or memory blow-up fails. See fuzz/smoke.
fuzz-smoke: fuzz-build
	@fuzz/smoke $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_SMOKE_PARALLEL)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
