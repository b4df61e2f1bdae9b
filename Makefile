# Conventional front door over CMake. `make demo` builds the three programs
# (no test suite, no GoogleTest needed) and converts a generated sample
# system; `make test` builds everything and runs the whole suite.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

DEB_BUILD ?= build-deb
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build test demo asan-test bench fuzz deb package-check clean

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

# The Debian packages dbmove, libdbmove-engine1 and libdbmove-engine-dev in
# $(DEB_BUILD)/, built as Debian builds its own: for /usr (multiarch library
# folder), with dpkg-buildflags' hardened flags, stripped, both libraries.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CXXFLAGS) $$($(DEB_FLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	  -DBUILD_SHARED_LIBS=ON -DDBMOVE_STATIC_TOO=ON -DDBMOVE_LTO_PROGRAMS=ON -DDBMOVE_DEBIAN=ON \
	  -DDBMOVE_TESTS=OFF -DDBMOVE_EXAMPLES=OFF
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && rm -f *.deb && cpack -G DEB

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
	rm -rf $(BUILD) $(BUILD)-shared $(ASAN_BUILD) $(DEB_BUILD) $(FUZZ_BUILD) demo
