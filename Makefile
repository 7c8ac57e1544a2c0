# Thin wrapper around CMake: the commands of the README.
MAKEFLAGS += --no-print-directory
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build san-build test test-fast demo bench install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

san-build:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

# All tests, in the plain build and again under the sanitizers.
test: build san-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The plain build only, for a quick round while working.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	sh tools/demo.sh $(BUILD)/kiv

# MESSAGES and ROUNDS (default 100000 and 5) size the comparison with
# crashmail and the plain loop, for example make bench MESSAGES=20000.
bench: build
	cmake --build $(BUILD) --target kiv_bench kiv_sent_loop -j $(JOBS)
	$(BUILD)/bench/kiv_bench
	BUILD=$(abspath $(BUILD)) sh bench/compare_crashmail.sh

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
