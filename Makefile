# The user's door: `make run` starts the program, `make test` runs every test suite.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTROVANA_WERROR=ON
endif

.PHONY: all deps configure build run test test-quick test-ui test-sanitize test-fuzz bench deb format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: build
	@$(BUILD)/shell/trovana

# Everything: the suites, the page, the sanitizer builds and the fuzzers.
test: test-quick test-sanitize test-fuzz

# The suites and the page tests on the ordinary build.
test-quick: build
	@ctest --test-dir $(BUILD) --output-on-failure -j2
	@if [ -f tests/ui/package.json ]; then $(MAKE) --no-print-directory test-ui; fi

test-ui: deps
	@cd tests/ui && npm ci --no-audit --no-fund --loglevel=error && node --test

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the threaded run, cancel and progress tests under ThreadSanitizer.
test-sanitize: deps
	@scripts/test-sanitize

# Each fuzzer for a bounded time (FUZZ_SECONDS, 60 by default), on its seeds.
test-fuzz: deps
	@if [ -x fuzz/run ]; then fuzz/run; fi

bench: build
	@bench/run $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf $(BUILD)

# The Debian package, trovana_VERSION_amd64.deb in the build folder.
deb: build
	@cd $(BUILD) && cpack -G DEB
