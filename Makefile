# The two commands of the README, and the benchmarks.
.PHONY: deps build run test test-default test-asan fuzz-short bench clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The app finds vornishd in its build tree or starts it (through the back end).
run: build
	@if [ -x build/default/app/vornish-app ]; then \
	  exec build/default/app/vornish-app; \
	else \
	  echo "vornish: built; the desktop app is not linked yet (its back end is missing), nothing to run"; \
	fi

test-default: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset asan

fuzz-short: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	tests/fuzz/run-short.sh build/fuzz $(FUZZ_SECONDS)

test: test-default test-asan fuzz-short

bench: build
	bench/run.sh build/default

clean:
	rm -rf build
