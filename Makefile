# Everyday entry points; CMake does the real work.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all setup configure build compile test run clean test-asan test-tsan setup-mipsel mipsel test-mipsel \
  static check-release dist test-mipsel-dist \
  setup-fuzz fuzz \
  setup-bench bench soak reliability-report

all: build

setup:
	@bash scripts/setup

# Every build made through this Makefile is a development build: warnings are errors there.
DEV_CMAKE_FLAGS ?= -DKELVO_WERROR=ON

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(DEV_CMAKE_FLAGS) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# Like every entry point, `make build` installs what is missing first (scripts/setup is
# idempotent); the targets below that have run the set-up already go straight to `compile`.
build: setup
	$(MAKE) compile

compile: configure
	cmake --build $(BUILD) -j $(JOBS)

test: setup
	$(MAKE) compile
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo: devserver, local web and echo services in the background, the client in front.
run: setup
	$(MAKE) compile
	BUILD=$(BUILD) bash scripts/demo $(ARGS)

# The same tests under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
test-asan: setup
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKELVO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

test-tsan: setup
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DKELVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

# Cross-build for 32-bit little-endian MIPS routers; its tests run here under qemu-mipsel.
MIPSEL_BUILD ?= build-mipsel
MIPSEL_CMAKE_FLAGS ?=
PYTHON ?= /usr/bin/python3
# Unit tests that the emulator, not the program, makes fail:
# - qemu-user 7.2 hands a socket's SO_ERROR to the program untranslated (the host's errno
#   numbers), so a refused connection reads "unknown error 111"; real MIPS kernels give
#   ECONNREFUSED (146).
# - A "threadsafe" death test re-executes the test program, and without a binfmt_misc entry for
#   mipsel the kernel cannot start it ("Exec format error").
MIPSEL_QEMU_EXCLUDE ?= ^DialTest\.RefusedReturnsTheErrorAndLogsNothing$$|^authRun\.RefusalPrintsTheTextAndEndsWithStatus1WithoutRetrying$$

setup-mipsel:
	@bash scripts/setup --mipsel

# The static OpenSSL builds of scripts/openssl-static (cached there; the toolchain file looks for
# the mipsel one in the same place).
OPENSSL_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kelvo/openssl

mipsel: setup-mipsel
	JOBS=$(JOBS) bash scripts/openssl-static mipsel $(OPENSSL_CACHE)/mipsel
	$(MAKE) compile BUILD=$(MIPSEL_BUILD) \
	  CMAKE_FLAGS="--toolchain $(CURDIR)/cmake/toolchain-mipsel.cmake \
	  -DKELVO_OPENSSL_ROOT=$(OPENSSL_CACHE)/mipsel $(MIPSEL_CMAKE_FLAGS)"

# The native release client, static like the mipsel one (runs on any Linux, musl systems such as
# Alpine included); the tests run in $(BUILD), so this tree builds the programs only.
STATIC_BUILD ?= build-static
STATIC_CMAKE_FLAGS ?=

static: setup
	JOBS=$(JOBS) bash scripts/openssl-static amd64 $(OPENSSL_CACHE)/amd64
	$(MAKE) compile BUILD=$(STATIC_BUILD) \
	  CMAKE_FLAGS="-DKELVO_STATIC=ON -DKELVO_OPENSSL_ROOT=$(OPENSSL_CACHE)/amd64 \
	  -DKELVO_BUILD_TESTS=OFF $(STATIC_CMAKE_FLAGS)"

# The unit tests under the emulator, then the mipsel client against a native devserver (from
# $(BUILD)).
test-mipsel: mipsel
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvo-devserver
	ctest --test-dir $(MIPSEL_BUILD) --output-on-failure -j $(JOBS) -E '^e2e$$|$(MIPSEL_QEMU_EXCLUDE)'
	KELVO_BUILD_DIR=$(abspath $(BUILD)) KELVO_MIPSEL_BUILD_DIR=$(abspath $(MIPSEL_BUILD)) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e/test_mipsel.py

# The README's deployment recipe, run as written in a fresh copy of the checkout (some minutes;
# not part of `make test`).
check-release: setup
	bash scripts/check-release

# Release tarballs of the static amd64 and mipsel clients in dist/ (scripts/dist), made from the
# builds in $(STATIC_BUILD) and $(MIPSEL_BUILD).
dist: mipsel static
	$(PYTHON) scripts/dist --build $(STATIC_BUILD) --mipsel-build $(MIPSEL_BUILD) --out dist

# The tarballs (tests/e2e/test_dist.py: contents, checksums, the same bytes again, the amd64
# client in an empty root) and the mipsel one's client end to end from an empty root under a
# static qemu-mipsel, names through /etc/hosts and through a dnsmasq, in a network namespace of
# the test's own (the empty-root runs need root; skipped with the reason otherwise). The devserver
# comes from $(BUILD).
test-mipsel-dist: dist
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvo-devserver
	KELVO_BUILD_DIR=$(abspath $(BUILD)) KELVO_MIPSEL_BUILD_DIR=$(abspath $(MIPSEL_BUILD)) \
	  KELVO_STATIC_BUILD_DIR=$(abspath $(STATIC_BUILD)) \
	  KELVO_DIST=$(abspath dist) KELVO_MIPSEL_DIST=$(abspath dist) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e/test_dist.py tests/e2e/test_mipsel.py

# Throughput, latency, connection rate, HTTP and memory against direct TCP and `ssh -R`, all on
# 127.0.0.1; prints a table of ratios and writes bench/results.md. BENCH_ARGS=--quick for a
# shorter run. Not part of `make test`: figures belong here, never in timed tests.
BENCH_ARGS ?=
# The capture's memory under bursts of large bodies, and the inspector page in Chromium under live
# load: e.g. CAPTURE_BENCH_ARGS="--settle 10" INSPECTOR_BENCH_ARGS="--duration 10" for a short run.
CAPTURE_BENCH_ARGS ?=
INSPECTOR_BENCH_ARGS ?=

setup-bench:
	@bash scripts/setup --bench

bench: setup-bench
	$(MAKE) compile
	g++ -std=c++20 -O2 -pthread bench/loadgen.cpp -o $(BUILD)/bench-loadgen
	@if [ -x $(BUILD)/bench/kelvo_tls_bench ]; then $(BUILD)/bench/kelvo_tls_bench; fi
	@if [ -x $(BUILD)/bench/kelvo_ws_frames_bench ]; then $(BUILD)/bench/kelvo_ws_frames_bench; fi
	$(PYTHON) bench/run.py --build $(BUILD) $(BENCH_ARGS)
	$(PYTHON) bench/capture_memory.py --build $(BUILD) $(CAPTURE_BENCH_ARGS)
	$(PYTHON) bench/inspector_page.py --build $(BUILD) $(INSPECTOR_BENCH_ARGS)
	$(PYTHON) bench/ws_tunnel.py --build $(BUILD)

# SOAK_GIB GiB through TCP and HTTP tunnels, checksummed, while faults are injected at random;
# fails when a byte that no fault cut on purpose is lost. Writes $(BUILD)/soak.json. Holds the
# fixed account API port, so not at the same time as the e2e tests. Not part of `make test`.
SOAK_GIB ?= 2
SOAK_SECONDS ?= 900
SOAK_ARGS ?=

soak: setup
	$(MAKE) compile
	$(PYTHON) soak/soak.py --build $(BUILD) --gib $(SOAK_GIB) --seconds $(SOAK_SECONDS) $(SOAK_ARGS)

# Fuzzing, the fault tests, a soak and optionally the sanitizers, gathered in docs/reliability.md.
REPORT_ARGS ?=

reliability-report: setup
	$(MAKE) compile
	$(PYTHON) scripts/reliability-report --build $(BUILD) $(REPORT_ARGS)

# The fuzz targets of fuzz/ with libFuzzer, each for FUZZ_SECONDS (the corpus replay is part of
# `make test`). FUZZ_CXX=clang++-14 builds them with clang instead of GCC.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= g++

setup-fuzz:
	@bash scripts/setup --fuzz

fuzz: setup-fuzz
	$(MAKE) configure BUILD=$(FUZZ_BUILD) \
	  CMAKE_FLAGS="-DKELVO_FUZZ=ON -DKELVO_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz

clean:
	rm -rf build build-asan build-tsan build-mipsel build-static build-fuzz dist
