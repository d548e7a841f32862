# The two commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test deps build sanitize test-clang test-asan test-tsan test-portable-switch bench clean \
	fuzz fuzz-smoke fuzz-build

deps:
	@tools/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	@./build/qsortt

test: build
	ctest --preset default
	$(MAKE) --no-print-directory test-clang
	$(MAKE) --no-print-directory sanitize
	$(MAKE) --no-print-directory test-portable-switch
	$(MAKE) --no-print-directory fuzz-smoke

# Every test again built by clang with the runtime's checks on (assertions, lock order),
# the thread-safety analysis as errors and every runtime header compiled alone.
test-clang: deps
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang
	ctest --preset clang

# The runtime tests again under ASan+UBSan and under TSan.
sanitize: test-asan test-tsan

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	ctest --preset tsan

# Every test again with tasks switched by Boost.Context, the switch of processors for
# which the runtime has none of its own.
test-portable-switch: deps
	@cmake --preset portable-switch >/dev/null
	@cmake --build --preset portable-switch
	ctest --preset portable-switch

# The fuzz targets (fuzz/, libFuzzer with ASan+UBSan): `make fuzz` runs each for
# FUZZ_SECONDS, `make fuzz-smoke` (a phase of make test) for FUZZ_SMOKE_SECONDS.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

fuzz-build: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

fuzz: fuzz-build
	@tools/run-fuzzers.sh $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@tools/run-fuzzers.sh $(FUZZ_SMOKE_SECONDS)

bench: build
	bench/compare

clean:
	rm -rf build build-debug build-clang build-asan build-tsan build-portable-switch build-fuzz
