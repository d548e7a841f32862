# make run    builds the program alone (quietly) and runs it
# make check  the default build's tests: the quick loop
# make test   every test phase below, with a heading, a time and a summary line each
# make bench  the benchmarks (bench/compare)
# Each installs the Debian packages it needs first (tools/install-deps.sh).

# The phases of make test, in order; each is a make target. Adding a phase is adding its
# name here (and its target below). test-windows comes after check, whose end-to-end test
# programs it runs again against the Windows program.
TEST_PHASES = check test-clang test-asan test-tsan test-portable-switch test-trace fuzz-smoke \
	test-windows

.PHONY: run check test bench deps deps-test deps-bench deps-windows build $(TEST_PHASES) \
	sanitize clean fuzz fuzz-build windows test-windows

deps:
	@tools/install-deps.sh run

deps-test:
	@tools/install-deps.sh test

deps-bench:
	@tools/install-deps.sh bench

deps-windows:
	@tools/install-deps.sh windows

# Only the program: no tests, no benchmarks.
build: deps
	@tools/build.sh default qsortt

run: build
	@./build/qsortt

test: deps-test
	@tools/test-phases.sh $(TEST_PHASES)

# The default build (optimised, with debug info): unit and end-to-end tests, and the
# package's test (install, manual page, the .deb and its debug symbols: lintian, gdb).
check: deps-test
	@tools/build.sh --configure default
	@ctest --preset default

# Every test again built by clang with the runtime's checks on (assertions, lock order),
# the thread-safety analysis as errors and every runtime header compiled alone.
test-clang: deps-test
	@tools/build.sh --configure clang
	@ctest --preset clang

# The runtime tests again under ASan+UBSan and under TSan.
sanitize: test-asan test-tsan

test-asan: deps-test
	@tools/build.sh --configure asan
	@ctest --preset asan

test-tsan: deps-test
	@tools/build.sh --configure tsan
	@ctest --preset tsan

# Every test again with tasks switched by Boost.Context, the switch of processors for
# which the runtime has none of its own.
test-portable-switch: deps-test
	@tools/build.sh --configure portable-switch
	@ctest --preset portable-switch

# The trace build (-l writes a scheduling trace): only the program and the scenario
# program are built, the traces of budget-4 runs are checked (tests/trace/check_trace.py),
# and tools/trace-view's page of one is loaded by headless Chromium
# (tests/trace/check_trace_view.py): the tests of the trace preset's label.
test-trace: deps-test
	@tools/build.sh --configure trace qsortt qsortt_testprog
	@ctest --preset trace

# The fuzz targets (fuzz/, libFuzzer with ASan+UBSan): `make fuzz` runs each for
# FUZZ_SECONDS, `make fuzz-smoke` (a phase of make test) for FUZZ_SMOKE_SECONDS.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

fuzz-build: deps-test
	@tools/build.sh --configure fuzz fuzzers

fuzz: fuzz-build
	@tools/run-fuzzers.sh $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@tools/run-fuzzers.sh $(FUZZ_SMOKE_SECONDS)

# The Windows programs, cross-built with mingw-w64 against a GMP cross-built once per
# machine (tools/build-gmp-cross.sh, cached outside the clone): build-windows-x64/qsortt.exe
# (x86-64) and build-windows-x86/qsortt.exe (32-bit, large-address-aware).
windows: deps-windows
	@tools/windows.sh build

# Both Windows programs built; the x86-64 unit and end-to-end tests run under wine64 (and
# so do the Linux build's end-to-end tests, against the x86-64 program), the 32-bit ones
# only where the host runs 32-bit Windows programs (otherwise skipped, with the reason
# printed). tools/windows.sh says what runs where.
test-windows: deps-test deps-windows
	@tools/windows.sh test

bench: deps-bench
	@tools/build.sh --configure default qsortt_bench qsortt_processcost
	bench/compare

clean:
	rm -rf build build-debug build-clang build-asan build-tsan build-portable-switch build-trace \
		build-fuzz build-windows-x64 build-windows-x86 build-wine
