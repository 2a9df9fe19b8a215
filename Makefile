# Everyday entry points; CMake does the real work.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all setup configure build test run clean test-asan test-tsan

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: setup
	$(MAKE) build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo: devserver, local web and echo services in the background, the client in front.
run: setup
	$(MAKE) build
	BUILD=$(BUILD) bash scripts/demo $(ARGS)

# The same tests under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
test-asan: setup
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKELVO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

test-tsan: setup
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DKELVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

clean:
	rm -rf build build-asan build-tsan
