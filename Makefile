# The two commands of the README: `make run` and `make test`. Both install what
# is missing (scripts/bootstrap) and build first.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build run test lint test-native test-ui test-e2e package bench soak fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run

# Every suite runs even when an earlier one fails (the lint among them; the UI
# suite beside the native one); the exit status says whether all passed.
test: build
	@scripts/test

# ESLint over the front end's scripts; needs no build.
lint: bootstrap
	npm --prefix tests run --silent lint

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-ui: bootstrap
	npm --prefix tests run test:ui

test-e2e: build
	scripts/isolated npm --prefix tests run test:e2e

# The Debian package of the client, written to $(BUILD)/ (zeq-edge-dorvan_<version>_<arch>.deb).
package: build
	cd $(BUILD) && cpack

# The benchmark programs are not part of the default build.
bench: build
	cmake --build $(BUILD) --target benchmarks -j$(JOBS)
	@scripts/bench

# A day of the front end on Chromium's page clock, then half an hour of the real
# client's memory (ZEQ_SOAK=chromium or host for one; ZEQ_SOAK_HOURS); not part of test or bench.
soak: build
	@scripts/soak

fuzz: bootstrap
	@fuzz/run

clean:
	rm -rf $(BUILD)
