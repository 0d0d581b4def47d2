# The two commands of the README, and the benchmarks.
.PHONY: deps ui node-check build run install uninstall format format-check test test-default test-asan test-ui fuzz-short reliability reliability-short bench clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
RELIABILITY_MINUTES ?= 6

deps:
	@scripts/install-deps.sh

# The web front end (ui/dist), built before the app that embeds it.
UI_STAMP := ui/node_modules/.vornish-installed

node-check:
	@command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || \
	  { echo "vornish: building the front end needs Node.js 20 or later with npm; node or npm is not on PATH" >&2; exit 1; }
	@node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' || \
	  { echo "vornish: building the front end needs Node.js 20 or later; found $$(node --version)" >&2; exit 1; }

$(UI_STAMP): ui/package-lock.json | node-check
	cd ui && npm ci --no-audit --no-fund
	touch $@

ui: node-check $(UI_STAMP)
	cd ui && npm run build

build: deps ui
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The app finds vornishd in its build tree or starts it (through the back end).
run: build
	exec build/default/app/vornish-app

# Installs under PREFIX (staged under DESTDIR when set): the programs in
# lib/vornish, bin/vornish-app, the menu entry and the icons.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/default --prefix "$(or $(PREFIX),/usr/local)"

# Removes what the last install laid down: under DESTDIR/PREFIX when given,
# else where that install went.
uninstall:
	$(if $(filter command line environment,$(origin DESTDIR)),DESTDIR="$(DESTDIR)") \
	  cmake -DBUILD=build/default -DPREFIX="$(PREFIX)" -P scripts/uninstall.cmake

# The C++ sources in git (new files too) by .clang-format, the front end's
# sources, tests and settings by ui/.prettierrc.json.
CXX_FORMAT_FILES = $(shell git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc')

format: deps $(UI_STAMP)
	@clang-format -i $(CXX_FORMAT_FILES)
	cd ui && npm run --silent format

format-check: deps $(UI_STAMP)
	@clang-format --dry-run --Werror $(CXX_FORMAT_FILES) || \
	  { echo "vornish: C++ sources are not formatted; 'make format' formats them" >&2; exit 1; }
	@cd ui && npm run --silent format:check || \
	  { echo "vornish: ui/ is not formatted; 'make format' formats it" >&2; exit 1; }

test-default: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset asan

# The browser tests run the real test host and daemon: after the C++ build.
test-ui: build
	cd ui && npm test && npm run test:browser

fuzz-short: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	tests/fuzz/run-short.sh build/fuzz $(FUZZ_SECONDS)

# The daemon under load, kill -9, a full disk and hostile clients: the short
# form runs with the tests, the long one for RELIABILITY_MINUTES.
RELIABILITY := build/default/tests/reliability/reliability_test

reliability-short: build
	$(RELIABILITY) --short

reliability: build
	$(RELIABILITY) --minutes=$(RELIABILITY_MINUTES)

test: format-check test-ui test-default test-asan fuzz-short reliability-short

bench: build
	bench/run.sh build/default

clean:
	rm -rf build
