# Two entry points: `make run` and `make test`. Both install what is missing.
# `make check` runs the quick checks alone (no test suite).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Compiler warnings fail the build in CI (make check fails on them too).
WERROR     ?= $(if $(CI),ON,OFF)

.PHONY: deps configure build run test test-main test-asan test-tsan check format bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_WERROR=$(WERROR) -DKORVEL_KEEP_WARNINGS=ON $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/korvel

# Tests never reach a model hub: a closed loopback port and an empty cache
# (tests that need a hub start their own on loopback).
test-main test-asan: export HF_ENDPOINT = http://127.0.0.1:9
test-main test-asan: export HF_HUB_CACHE = $(CURDIR)/$(BUILD)/no-model-cache

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The C++ tests again with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF -DKORVEL_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 3000 -LE no_sanitizer

# The thumbnail service's tests and the headless transport's (whose server
# thread answers cached thumbnails) again with ThreadSanitizer (only what
# they need is built).
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON -DKORVEL_BENCH=OFF -DKORVEL_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target thumbnail_tests platform_tests platform_test_app
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/support/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 3000 -R '^(MakeThumbnail|Service|Headless|HeadlessProcess)\.'

test: test-main test-asan test-tsan

# The quick checks, without the test suite: the page's types, ESLint and
# Prettier, the C++ formatting, the folders' layering (make test runs these
# too, as the page.* and checks.* tests), and the normal build, which fails
# the check when the compiler warned about any of its objects, also about
# those already up to date (scripts/check-warnings.sh), as a build with
# warnings as errors would. Every check runs; make check fails when any does.
check: deps
	@status=0; \
	(cd ui && npm run --silent check) || status=1; \
	bash scripts/format-cxx.sh --check || status=1; \
	bash scripts/check-layers.sh || status=1; \
	{ $(MAKE) --no-print-directory build && bash scripts/check-warnings.sh $(BUILD); } || status=1; \
	exit $$status

# Formats the C++ and the page in place.
format: deps
	@bash scripts/format-cxx.sh
	cd ui && npm run --silent format -- --log-level=warn

bench: build
	@echo "Benchmarks are in $(BUILD)/bench/"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-check
