# Thin wrapper over CMake. Every target installs missing Debian packages first.
JOBS ?= $(shell nproc)
CMAKE_GEN = cmake -S . -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps run test tsan release bench fuzz clean demo package lint

deps:
	@./scripts/install-deps.sh

# Release build of the gateway, started in the foreground (Ctrl-C stops it).
run: deps
	$(CMAKE_GEN) -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS) --target vantrel
	./build/release/gateway/vantrel

# AddressSanitizer + UndefinedBehaviorSanitizer build; runs every test through CTest.
test: deps
	$(CMAKE_GEN) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_ASAN=ON -DVANTREL_BENCH=OFF >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer build; runs every test (the single-threaded ones cost little under it).
tsan: deps
	$(CMAKE_GEN) -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TSAN=ON -DVANTREL_BENCH=OFF >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

# Release build of every target (programs, tests, benchmarks), nothing run: a warning only the
# optimiser raises fails here, not first on a user's `make bench`.
release: deps
	$(CMAKE_GEN) -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS)

# Release build; runs every benchmark program.
bench: release
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# libFuzzer targets, built with clang; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ $(CMAKE_GEN) -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@for f in build/fuzz/fuzz/*_fuzz; do echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

# The naming rule (docs/naming.md, .clang-tidy) over every translation unit of the Release tree,
# then the fuzz targets against the clang tree's compile commands (configured only, not built).
# The compile commands carry GCC-only warning flags clang does not know; the compiler's own
# warnings are the build's business, so here they stay warnings and out of the report.
LINT_ARGS = -quiet -j $(JOBS) -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error
lint: deps
	$(CMAKE_GEN) -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	run-clang-tidy $(LINT_ARGS) -p build/release '$(CURDIR)/(app|base|bench|bridge|gateway|kcp|ops|relay|session|tests|tools|tunnel)/'
	CC=clang CXX=clang++ $(CMAKE_GEN) -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF >/dev/null
	run-clang-tidy $(LINT_ARGS) -p build/fuzz '$(CURDIR)/fuzz/'

# Release build of both programs, packed into a .deb with their man pages and systemd units
# (packaging/). The package builds only what it installs, not the tests and benchmarks.
package: deps
	$(CMAKE_GEN) -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
	cmake --build build/release -j $(JOBS) --target vantrel vantrel-bridge manpages
	cd build/release && cpack -G DEB

clean:
	rm -rf build

# Fetches a file through vantrel and vantrel-bridge on this machine and checks it (README).
demo: deps
	./scripts/demo.sh
