# Conventional front door over CMake. `make demo` builds the three programs
# (no test suite, no GoogleTest needed) and converts a generated sample
# system; `make test` builds everything and runs the whole suite.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build test demo asan-test bench fuzz package-check clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The suite is asked for: configuring fails, naming the package, when
# GoogleTest is missing.
test:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DDBMOVE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

asan-test:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDBMOVE_SANITIZE=ON -DDBMOVE_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target dbmove dbtool mksample
	bash tools/demo.sh $(BUILD)/bin

bench:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DDBMOVE_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)/bin

# Installs into temporary prefixes, builds and runs the examples against
# them, builds the Debian package and runs the programs out of it.
package-check:
	JOBS=$(JOBS) bash .ci/package-check $(BUILD)

# Each fuzz target for FUZZ_SECONDS (clang with libFuzzer needed).
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DDBMOVE_FUZZ=ON -DDBMOVE_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-shared $(ASAN_BUILD) $(FUZZ_BUILD) demo
