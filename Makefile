# Thin wrapper over CMake presets: `make run` and `make test` are the quick start.
SHELL := /bin/bash
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
# The interpreter the Python module is built for (the one with numpy).
PYTHON ?= /usr/bin/python3

.PHONY: all help deps build python web playground run test exhaustive sanitize tsan fuzz bench bench-smoke install uninstall package format format-check tidy clean

all: build

# Every target with its "##" line.
help:
	@awk -F':.*## ' '/^[a-z-]+:.*## / { printf "  make %-13s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

# What a fresh Debian machine lacks, installed (as root) or named (otherwise).
deps: ## install (as root) or name the Debian packages this machine lacks
	.ci/install-deps

build: deps ## the release build in build/
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

python: build ## the Python package, into build/python (PYTHONPATH=build/python)
	cmake --build --preset release --target python
	@echo "import it with: PYTHONPATH=build/python $$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' build/CMakeCache.txt)"

web: deps ## the playground page, build/web/index.html (Emscripten)
	cmake --preset release
	cmake --build --preset release --target web -j $(JOBS)

# Served on this machine only; the page also works opened as a file.
PLAYGROUND_PORT ?= 8018
playground: web ## build the playground and serve it on 127.0.0.1 (PLAYGROUND_PORT)
	@echo "stackrun playground: http://127.0.0.1:$(PLAYGROUND_PORT)/ (or open build/web/index.html)"
	cd build/web && $(PYTHON) -m http.server --bind 127.0.0.1 $(PLAYGROUND_PORT)

run: build ## build, then run stackrun on examples/demo.txt
	build/stackrun < examples/demo.txt

test: build ## build, then run every test
	ctest --preset release -j $(JOBS)

# Every value of the range through the number formatter, against
# std::to_chars (not part of `make test`: 2e9 lines).
exhaustive: build ## every value through the number formatter, against std::to_chars
	build/tests/format-exhaustive $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps ## the whole suite under AddressSanitizer and UBSan
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The whole suite under ThreadSanitizer: the parallel road and evaluate.
tsan: deps ## the whole suite under ThreadSanitizer
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Both fuzz targets, FUZZ_SECONDS each (needs clang and libFuzzer).
fuzz: ## both fuzz targets, FUZZ_SECONDS each (clang)
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# The micro-benchmarks, then bench/compare: its workloads, tables and
# charts go to build/bench/, nothing else is written; then the genetic
# search's tables, on standard output (numba: its side-by-side evaluator).
BENCH_DEPS = libbenchmark-dev valgrind gnuplot gforth time python3-numba
bench: ## the micro-benchmarks and bench/compare, written under build/bench/
	.ci/install-deps $(BENCH_DEPS)
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build-bench/bench/machine-bench
	build-bench/bench/number-bench
	build-bench/bench/evaluate-bench
	bench/compare
	PYTHONPATH=build-bench/python $(PYTHON) bench/gp_bench.py

# The benchmarks build and run on tiny workloads, in under a minute (CI).
bench-smoke: ## the benchmarks built and run on tiny workloads (CI)
	.ci/install-deps $(BENCH_DEPS)
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/compare --scale 0.001 --runs 1 --out build/bench-smoke
	PYTHONPATH=build-bench/python $(PYTHON) bench/python_bench.py --runs 1 --programs 50 --inputs 50 \
	  --binary build-bench/stackrun
	PYTHONPATH=build-bench/python $(PYTHON) bench/gp_bench.py --smoke

install: build ## install under PREFIX (default /usr/local)
	cmake --install build --prefix $(PREFIX)
	@# Kept apart: the install and package tests rewrite CMake's own list.
	cp build/install_manifest.txt build/installed.txt

uninstall: ## remove what the last make install put in place
	@test -f build/installed.txt || { echo "nothing was installed from build/"; exit 1; }
	packaging/uninstall.sh build/installed.txt
	rm build/installed.txt

# STACKRUN_MAINTAINER="Name <address>" sets the packages' maintainer.
package: build ## the Debian packages stackrun, libstackrun-dev, python3-stackrun in build/ (set STACKRUN_MAINTAINER)
	cd build && cpack -G DEB $(if $(STACKRUN_MAINTAINER),-D 'CPACK_DEBIAN_PACKAGE_MAINTAINER=$(STACKRUN_MAINTAINER)')

SOURCES = $(shell git ls-files '*.cpp' '*.hpp')

format: ## clang-format the sources in place
	clang-format -i $(SOURCES)

format-check: ## check that the sources are formatted
	clang-format --dry-run --Werror $(SOURCES)

# Silent when all is clean. Only the compile commands are needed, not a
# build; the fuzz targets (built by clang only) and the consumers of the
# installed library (built outside this tree) get their flags here. clang-tidy counts the warnings it filtered out: those lines go.
TIDY_NOISE = '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers'
tidy: ## clang-tidy, every warning an error; silent when all is clean
	@cmake --preset release >/dev/null
	@{ printf '%s\n' $(filter-out fuzz/% examples/% tests/consumer/%,$(filter %.cpp,$(SOURCES))) | \
	     xargs -P $(JOBS) -n 1 clang-tidy -p build --quiet && \
	   clang-tidy --quiet $(filter fuzz/%.cpp,$(SOURCES)) -- -std=c++20 -Iinclude -Imachine -Iapp -Itests && \
	   clang-tidy --quiet examples/embed/embed.cpp tests/consumer/consumer.cpp -- -std=c++20 -Iinclude; } 2>&1 | \
	  { grep -Ev $(TIDY_NOISE) || true; }; exit $${PIPESTATUS[0]}

clean: ## remove every build directory
	rm -rf build build-debug build-sanitize build-tsan build-fuzz build-bench build-ci
