# make run    set up, build and serve the example deployment on :8080
# make test   set up, build and run every test (unit, sanitizers, fuzz, black-box, browser)
# make demo   the real site offline: the bundled API mirror and the server (Ctrl-C stops both)
JOBS ?= $(shell nproc)
PYTEST = /usr/bin/python3 -m pytest
FUZZ_SECONDS ?= 60

.PHONY: deps test-deps demo-deps build build-asan build-tsan build-fuzz run demo test unit unit-asan unit-tsan fuzz-short blackbox bench package clean

deps:
	scripts/install-deps.sh

test-deps:
	scripts/install-deps.sh --test

demo-deps:
	scripts/install-deps.sh --demo

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

build-asan: test-deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)

build-tsan: test-deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BENCH=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS) --target concurrent_tests

build-fuzz: test-deps
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

run: build
	exec build/cmd/quorvane/quorvane

demo: build demo-deps
	exec scripts/demo.sh build

unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

unit-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The suites labelled "concurrent" (many threads, the server's thread pool,
# the client's transfer thread) under ThreadSanitizer. Two stay out, kept by
# the normal and ASan runs: Server.SendsASharedBuffer (a 6 MB answer) takes
# 36 s alone there and fails when the machine is loaded;
# HTTPClient.RequestsOnTheWireAreBoundedProcessWide counts arrivals at the
# fake API, and at TSan's speed on a loaded machine a request whose connection
# failed goes out again, an eleventh arrival with ten requests on the wire.
unit-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan -L concurrent \
	  -E '^(Server\.SendsASharedBuffer|HTTPClient\.RequestsOnTheWireAreBoundedProcessWide)$$' \
	  --no-tests=error --output-on-failure -j $(JOBS)

fuzz-short: build-fuzz
	scripts/fuzz.sh $(FUZZ_SECONDS)

blackbox: build test-deps
	QUORVANE_BUILD=$(CURDIR)/build scripts/netns.sh $(PYTEST) -q tests/blackbox

test: test-deps unit unit-asan unit-tsan fuzz-short blackbox

# The Debian package (and its -dbgsym .ddeb) in build-package/.
package: deps
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DQV_INSTALL_ETC=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB

bench: build
	@echo "benchmarks: see bench/README.md"

clean:
	rm -rf build build-asan build-fuzz build-tsan build-package
