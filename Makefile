# The user's door: `make run` starts the program, `make test` runs every test suite.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTROVANA_WERROR=ON
endif

.PHONY: all deps configure build run test test-quick test-ui test-sanitize test-fuzz bench deb format clean \
	windows-deps windows test-windows

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: build
	@$(BUILD)/shell/trovana

# Everything: the suites, the page, the sanitizer builds, the fuzzers and the
# Windows build's suites under wine.
test: test-quick test-sanitize test-fuzz test-windows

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

# The Windows build: trovana-cli.exe and the engine's suites, cross-compiled
# with mingw-w64 against the libraries scripts/windows-deps builds once into
# a cached prefix (WINDOWS_PREFIX to use another).
WINDOWS_BUILD ?= build-windows
WINDOWS_PREFIX ?= $(shell scripts/windows-deps --print-prefix 2>/dev/null)
# Wine's own profile, kept with the build; no Mono or Gecko installer asked.
WINEPREFIX ?= $(abspath $(WINDOWS_BUILD))/wine
export WINEPREFIX
export WINEDEBUG ?= -all
export WINEDLLOVERRIDES ?= mscoree,mshtml=

windows-deps:
	@if [ ! -f "$(WINDOWS_PREFIX)/.complete" ]; then scripts/windows-deps; fi

windows: windows-deps
	@cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/windows-toolchain.cmake \
		-DTROVANA_WINDOWS_PREFIX="$(WINDOWS_PREFIX)" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_BUILD)

# The engine, command-line and settings suites under wine. The wine prefix is
# made first, once: two suites starting wine at once on a new prefix race to
# make it, and one of them fails to start.
test-windows: windows
	@wineboot --init >/dev/null 2>&1
	@ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j2

bench: build
	@bench/run $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf $(BUILD)

# The Debian package, trovana_VERSION_amd64.deb in the build folder.
deb: build
	@cd $(BUILD) && cpack -G DEB
