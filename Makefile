# Entry points: `make demo` bakes generated sample data, `make test` runs the whole test suite.
# Both install missing Debian packages and build as needed.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo bench clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAK_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

# Release build, the large sample world and its bakes against the machine's floor (about 15 GB).
bench: deps
	@scripts/bench.sh

clean:
	rm -rf $(BUILD)

# Fuzzing (clang-19 + libFuzzer): each target for FUZZ_SECONDS (default 60), then a summary table.
.PHONY: fuzz
fuzz:
	@scripts/fuzz.sh

# The whole suite built with g++ and the address and undefined-behaviour sanitizers.
.PHONY: test-sanitize
test-sanitize: deps
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAK_WERROR=ON -DPAK_SANITIZE=ON \
	  -DPAK_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-sanitize -j$(JOBS)
	@cd build-sanitize && ctest --output-on-failure -j$(JOBS)

# The installed tool: pak-slicer, its man page and bash completion (written from its --help at build
# time) and the browser reader's files. PREFIX defaults to /usr/local; DESTDIR=DIR stages the tree
# under DIR. Details in docs/install.md.
PREFIX ?= /usr/local
.PHONY: install deb
install: configure
	@cmake --build $(BUILD) --target pak-slicer pak_docs -j$(JOBS)
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package of the same files under /usr, in $(BUILD)/packages/.
deb: configure
	@cmake --build $(BUILD) --target pak-slicer pak_docs -j$(JOBS)
	@cd $(BUILD) && cpack -G DEB
