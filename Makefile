# Thin wrapper around CMake: the commands of the README.
MAKEFLAGS += --no-print-directory
BUILD ?= build
SAN_BUILD ?= build-san
WIN_BUILD ?= build-win
DEB_BUILD ?= build-deb
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_SEED ?=
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test-build san-build win win-tests-build test-win test test-fast demo bench install deb clean fuzz fuzz-build fuzz-short

# The Windows build needs the MinGW-w64 cross compiler and wine64 to run its
# tests; "make test" builds and runs it only where both are installed.
HAVE_WIN := $(shell command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 && \
  { command -v wine64 >/dev/null 2>&1 || test -x /usr/lib/wine/wine64; } && echo yes)

all: build

# The programs only: cmake and g++ are all it needs (the tests stay off
# unless a test target has turned them on in this build folder).
build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The same folder with the tests (GoogleTest needed from here on).
test-build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

san-build:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_TESTS=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The Windows build (kiv.exe), cross-built with MinGW-w64.
win:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The Windows build with its unit and end-to-end tests.
win-tests-build:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=ON >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The Windows build's tests under wine64 (one wineserver for the run).
test-win: win-tests-build
	sh tools/wine-ctest.sh $(WIN_BUILD) $(JOBS)

# All tests: the plain build, again under the sanitizers, and the Windows
# build under wine where the cross compiler and wine64 are installed. The
# Windows build comes first, so that the plain build's tests can compare
# its packets with their own.
test: test-build san-build
ifeq ($(HAVE_WIN),yes)
	$(MAKE) win-tests-build
else
	@echo "make test: the Windows build is skipped (needs g++-mingw-w64-x86-64-posix and wine64)"
endif
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
ifeq ($(HAVE_WIN),yes)
	sh tools/wine-ctest.sh $(WIN_BUILD) $(JOBS)
else
	@echo "make test: the Windows build's tests under wine were skipped"
endif

# The plain build only, for a quick round while working.
test-fast: test-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	sh tools/demo.sh $(BUILD)/kiv

# MESSAGES and ROUNDS (default 100000 and 5) size the comparison with
# crashmail and the plain loop, SHAPES (default "uplinks crash hub") picks
# its node shapes, for example make bench MESSAGES=20000 SHAPES=hub.
bench: build
	cmake --build $(BUILD) --target kiv_bench kiv_sent_loop -j $(JOBS)
	$(BUILD)/bench/kiv_bench
	BUILD=$(abspath $(BUILD)) sh bench/compare_crashmail.sh

# libFuzzer targets (clang): each runs FUZZ_SECONDS after replaying its
# regression cases, from a fresh random seed. fuzz-short, which CI runs, runs
# each for 20 seconds from a fixed seed, so that its result repeats.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DKIV_FUZZ=ON -DKIV_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SEED=$(FUZZ_SEED) sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-short:
	$(MAKE) fuzz FUZZ_SECONDS=20 FUZZ_SEED=$(or $(FUZZ_SEED),1)

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, built from debian/ by dpkg-buildpackage (in
# build-debian) and checked by lintian; the .deb, .buildinfo and .changes
# end up in build-deb/. Needs debhelper, dpkg-dev and lintian.
deb:
	sh tools/make-deb.sh $(DEB_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(WIN_BUILD) $(DEB_BUILD) build-debian $(FUZZ_BUILD)
