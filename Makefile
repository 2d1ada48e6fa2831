# Thin wrapper over CMake presets: `make run` and `make test` are the quick start.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all deps build run test sanitize fuzz bench install package format format-check tidy clean

all: build

# What a fresh Debian machine lacks, installed (as root) or named (otherwise).
deps:
	.ci/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	build/stackrun < examples/demo.txt

test: build
	ctest --preset release -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# Both fuzz targets, FUZZ_SECONDS each (needs clang and libFuzzer).
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# The comparison with peers (bench/compare) and the micro-benchmark.
bench:
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build-bench/bench/machine-bench
	bench/compare --chart docs/performance.png

install: build
	cmake --install build --prefix $(PREFIX)

package: build
	cd build && cpack -G DEB

SOURCES = $(shell git ls-files '*.cpp' '*.hpp')

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

# The fuzz targets are built by clang only, so they get their flags here.
tidy: build
	printf '%s\n' $(filter-out fuzz/% examples/%,$(filter %.cpp,$(SOURCES))) | \
	  xargs -P $(JOBS) -n 1 clang-tidy -p build --quiet
	clang-tidy --quiet $(filter fuzz/%.cpp,$(SOURCES)) -- -std=c++20 -Iinclude -Imachine -Iapp -Itests
	clang-tidy --quiet examples/embed/embed.cpp -- -std=c++20 -Iinclude

clean:
	rm -rf build build-debug build-sanitize build-fuzz build-bench
