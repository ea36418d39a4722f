# Entry points: `make demo` bakes generated sample data, `make test` runs the whole test suite.
# Each target installs the missing Debian packages of its own kind of work (scripts/install-deps.sh
# MODE) and builds only what it runs or installs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: configure build test demo bench clean

# configure(MODE, OPTIONS): the packages of MODE, then the build folder configured with OPTIONS.
configure = scripts/install-deps.sh $(1) && \
  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAK_WERROR=ON $(2) $(CMAKE_FLAGS) >/dev/null
# A new build folder made for the programs alone leaves out the tests and benchmarks (whose
# packages the build mode does not install); a folder configured before keeps its settings.
programs_only = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DPAK_BUILD_TESTS=OFF -DPAK_BUILD_BENCH=OFF)
with_tests = -DPAK_BUILD_TESTS=ON -DPAK_BUILD_BENCH=ON

configure:
	@$(call configure,test,$(with_tests))

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The two programs the demo runs, nothing else.
demo:
	@$(call configure,build,$(programs_only))
	@cmake --build $(BUILD) --target pak-slicer pak-worldgen -j$(JOBS)
	@scripts/demo.sh $(BUILD)

# Release build, the large sample world and its bakes against the machine's floor (about 15 GB).
bench:
	@scripts/install-deps.sh test
	@scripts/bench.sh

clean:
	rm -rf $(BUILD)

# Fuzzing (clang-19 + libFuzzer): each target for FUZZ_SECONDS (default 60), then a summary table.
.PHONY: fuzz
fuzz:
	@scripts/fuzz.sh

# The whole suite built with g++ and the address and undefined-behaviour sanitizers.
.PHONY: test-sanitize
test-sanitize:
	@scripts/install-deps.sh test
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAK_WERROR=ON -DPAK_SANITIZE=ON \
	  -DPAK_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-sanitize -j$(JOBS)
	@cd build-sanitize && ctest --output-on-failure -j$(JOBS)

# The installed tool: pak-slicer, its man page and bash completion (written from its --help at build
# time), the browser reader's files and the docs. PREFIX defaults to /usr/local; DESTDIR=DIR stages
# the tree under DIR. Only what is installed is built (the install step itself builds nothing).
# Details in docs/install.md.
PREFIX ?= /usr/local
.PHONY: install deb
install:
	@$(call configure,package,$(programs_only))
	@cmake --build $(BUILD) --target pak_installed -j$(JOBS)
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package of the same files under /usr, in $(BUILD)/packages/.
deb:
	@$(call configure,package,$(programs_only))
	@cmake --build $(BUILD) --target pak_installed -j$(JOBS)
	@cd $(BUILD) && cpack -G DEB
