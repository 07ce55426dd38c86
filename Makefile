# The two commands of the README: `make run` and `make test`. Each first installs whatever Debian
# packages are missing, then configures and builds with CMake and Ninja.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Rebuilds reuse earlier compilations where ccache is installed; without it nothing changes.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build run test test-long test-fresh sanitize-test tsan-test bench fuzz install clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# For a person: the web interface on the default vault (vault/ at the top of the clone) at
# http://127.0.0.1:8765, asking for the owner account on the first run. MCP clients do not need
# this: they start scripts/mcp_server themselves.
run: build
	@TESSALIN_BIN=$(abspath $(BUILD_DIR))/tessalin scripts/run_web

# The long forms (label "long") are left out here; `make test-long` runs them.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE long

# The abuse and crash tests at full size (README, Reliability), one at a time: about 17 minutes.
test-long: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -L long

# `make test` in a fresh minimal Debian 12 root (debootstrap) with a clone of the committed HEAD,
# as a new user would run it; needs root, about 5 minutes on 15 cores; not part of CI.
test-fresh:
	@scripts/test-fresh

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer; tests/lsan.supp
# names the one leak report that is not this program's.
sanitize-test: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTSL_SANITIZE=address,undefined -DTSL_BUILD_BENCH=OFF $(LAUNCHER) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
		ctest --output-on-failure -j $(JOBS) -LE long

# The web server, broker and chat tests (label "threads") built with ThreadSanitizer; a data race
# fails the test that meets it.
tsan-test: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTSL_SANITIZE=thread -DTSL_BUILD_BENCH=OFF $(LAUNCHER) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target threaded_tests
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L threads -LE long

bench: build
	@$(BUILD_DIR)/store_bench

# libFuzzer targets (clang, ASan+UBSan) built in build-fuzz and each run for FUZZ_SECONDS seconds
# (default 60), e.g. `make fuzz FUZZ_SECONDS=600`; see fuzz/run.sh.
fuzz:
	@scripts/install-deps --fuzz
	@fuzz/run.sh build-fuzz

install: build
	@cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR)
