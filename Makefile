# The two commands of the README: `make run` and `make test`.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-unit test-e2e bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/tests/support/driver/bk-driver --core $(BUILD_DIR)/core/BrivelKovrinCore

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 600

test-unit: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) -L unit --output-on-failure

test-e2e: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) -L e2e --output-on-failure

# Every benchmark binary under the build's bench/ tree, each in turn.
bench: build
	@set -e; n=0; \
	for b in $$(find $(BUILD_DIR)/bench -type f -perm -u+x \( -name '*_bench' -o -name 'bench_*' \) -not -path '*/CMakeFiles/*' | sort); do \
	  n=$$((n+1)); echo "== $$b"; $$b; \
	done; \
	[ $$n -gt 0 ] || { echo "bench: no benchmarks built"; exit 1; }

clean:
	@rm -rf build
