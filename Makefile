# make run   - installs what is missing, builds, places the desktop entry and
#              the icon under ~/.local/share, starts the app (and a local
#              discovery node); make run WINDOWS=2 opens two windows, two profiles
# make test  - installs, builds, runs every test headless
# make build - installs and builds
# make bench - builds and runs the benchmarks
# make fuzz  - builds the fuzz targets (make test builds them and runs each briefly)
SHELL := /bin/bash
BUILD := build
JOBS ?= $(shell nproc)
WINDOWS ?= 1

.PHONY: all install build configure run test test-native test-fuzz test-web test-e2e bench fuzz clean

all: build

# EXTRA_PACKAGES: what a target needs besides (make test: the fuzz build's
# compiler), installed with the rest in one go.
install:
	@bash tools/install-deps.sh $(EXTRA_PACKAGES)

# One CMake tree from the repository root. A build folder configured from
# another source folder (the native core's own, before) is made afresh.
configure: install
	@if [ -f $(BUILD)/CMakeCache.txt ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)" $(BUILD)/CMakeCache.txt; then \
	  echo "[build] $(BUILD) was configured from another folder: starting it afresh"; rm -rf $(BUILD); fi
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

# The web interface is built and embedded by the same build (a CMake step).
# Its build settings come from the environment (VITE_*); the file below
# changes only when they do, and a change rebuilds the interface.
build: configure
	@env | grep '^VITE_' | sort > $(BUILD)/web-settings.new || true
	@cmp -s $(BUILD)/web-settings.new $(BUILD)/web-settings.env || cp $(BUILD)/web-settings.new $(BUILD)/web-settings.env
	@rm -f $(BUILD)/web-settings.new
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash tools/install-desktop-entry.sh "$(abspath $(BUILD))/bin/tarnwick"
	WINDOWS=$(WINDOWS) bash tools/run.sh

test: EXTRA_PACKAGES = $(FUZZ_PACKAGES)
test: build
	$(MAKE) --no-print-directory test-native test-fuzz test-web test-e2e

test-native:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The command-table contract test needs the built tarnwick-cmd: here it fails
# when the binary is missing instead of skipping.
test-web:
	TARNWICK_REQUIRE_NATIVE=1 npm run --silent test:web

# Each end-to-end file runs in its own network namespace with its own X
# server (tests/e2e/harness), so the files run side by side. Each runs two or
# three windows of the real app, and a starved window lets its peer links time
# out: one file for every two cores, but two on two or three cores, where two
# side by side still hold.
E2E_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n > 1 ? n : ($(JOBS) > 1 ? 2 : 1) )))

test-e2e:
	E2E_JOBS=$(E2E_JOBS) npm run --silent test:e2e

bench: build
	cmake -S . -B $(BUILD) -DTARNWICK_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in bench/db.sh bench/crdt.sh bench/crypto.sh bench/files.sh bench/parse-inline.sh bench/idle-cpu.sh bench/message-load.sh bench/receipts.sh bench/screens.sh bench/startup.sh bench/restart.sh bench/node.sh bench/transfer.sh bench/own-sync.sh bench/chat.sh; do BUILD=$(BUILD) bash "$$b" || exit 1; done

# A build folder of its own: clang 16 with libFuzzer and libc++ (whose
# <expected> the core needs), only the fuzz targets. One configured with
# another compiler (clang 14, before) is made afresh.
FUZZ_PACKAGES := clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
fuzz:
	@bash tools/install-deps.sh $(FUZZ_PACKAGES)
	@if [ -f $(BUILD)/fuzz/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++-16$$' $(BUILD)/fuzz/CMakeCache.txt; then \
	  echo "[build] $(BUILD)/fuzz was configured with another compiler: starting it afresh"; rm -rf $(BUILD)/fuzz; fi
	@[ -f $(BUILD)/fuzz/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD)/fuzz -G Ninja -DTARNWICK_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS)

# Each fuzz target built and run briefly (a fixed number of inputs from a
# fixed seed and its committed seeds, the targets side by side): a target
# that does not start, finds a fault or reaches no new code fails the test.
test-fuzz: fuzz
	bash tools/fuzz-short-runs.sh $(BUILD)/fuzz

clean:
	rm -rf $(BUILD) apps/client/dist
