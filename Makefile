# make run   - installs what is missing, builds, starts the app (and a local
#              discovery node); make run WINDOWS=2 opens two windows, two profiles
# make test  - installs, builds, runs every test headless
# make build - installs and builds
# make bench - builds and runs the benchmarks
# make fuzz  - builds the fuzz targets (run by hand, not by make test)
SHELL := /bin/bash
BUILD := build
JOBS ?= $(shell nproc)
WINDOWS ?= 1

.PHONY: all install build web native run test test-native test-web test-e2e bench fuzz clean

all: build

install:
	@bash tools/install-deps.sh

web: install
	npm run --silent build:web
	node tools/embed-assets.mjs apps/client/dist $(BUILD)/generated

native: web
	@[ -f $(BUILD)/build.ninja ] || cmake -S apps/client/native -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

build: native

run: build
	WINDOWS=$(WINDOWS) bash tools/run.sh

test: build
	$(MAKE) --no-print-directory test-native test-web test-e2e

test-native:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The command-table contract test needs the built tarnwick-cmd: here it fails
# when the binary is missing instead of skipping.
test-web:
	TARNWICK_REQUIRE_NATIVE=1 npm run --silent test:web

# Each end-to-end file runs in its own network namespace with its own X
# server (tests/e2e/harness), so the files run side by side. Each runs two or
# three windows of the real app, and a starved window lets its peer links time
# out: one file for every two cores.
E2E_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n > 0 ? n : 1 )))

test-e2e:
	E2E_JOBS=$(E2E_JOBS) npm run --silent test:e2e

bench: build
	@for b in bench/db.sh bench/crdt.sh bench/crypto.sh bench/files.sh bench/parse-inline.sh bench/idle-cpu.sh bench/message-load.sh; do bash "$$b" || exit 1; done

fuzz:
	@bash tools/install-deps.sh clang libclang-rt-14-dev
	bash apps/client/native/fuzz/build.sh $(BUILD)

clean:
	rm -rf $(BUILD) apps/client/dist
