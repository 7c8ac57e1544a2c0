# Thin wrapper around CMake: the commands of the README.
MAKEFLAGS += --no-print-directory
BUILD ?= build
SAN_BUILD ?= build-san
WIN_BUILD ?= build-win
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build san-build win test-win test test-fast demo bench install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

san-build:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The Windows build (kiv.exe), cross-built with MinGW-w64.
win:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The Windows build's tests under wine64.
test-win: win
	sh tools/wine-ctest.sh $(WIN_BUILD) $(JOBS)

# All tests, in the plain build and again under the sanitizers.
test: build san-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The plain build only, for a quick round while working.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	sh tools/demo.sh $(BUILD)/kiv

bench: build
	cmake --build $(BUILD) --target kiv_bench -j $(JOBS)
	$(BUILD)/bench/kiv_bench

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(WIN_BUILD)
