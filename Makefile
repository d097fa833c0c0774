# The two set-up commands of the README, plus helpers for development.
#   make run    install what is missing, build, start the service
#   make test   install what is missing, build with sanitizers, run every test

JOBS        ?= $(shell nproc)
BUILD       := build
RUN_DATA    := $(CURDIR)/$(BUILD)/run-data
CMAKE_GEN   := -G Ninja

PREFIX      ?= $(CURDIR)/$(BUILD)/install

.PHONY: run demo-config test bench compare format setup release install test-build gxx-build tsan standalone fuzz fuzz-build dist dist-test clean

setup:
	@scripts/setup

# The compiler of the program that ships (release, install, run, compare,
# gxx-build, and dist's native target), named on each configure so that a
# CXX or CC in the environment never picks another.
SHIP_CXX    := g++

# Built for size with link-time optimisation (cmake/Corvane.cmake); the
# sources of a module compiled as one unit, as in the test build, which
# roughly halves the compile time of a clean build.
release: setup
	@cmake -S . -B $(BUILD)/release $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(SHIP_CXX) -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS) --target corvane

# The program without its symbol tables, as it goes onto a device:
# $(PREFIX)/bin/corvane (default build/install).
install: release
	@cmake --install $(BUILD)/release --strip --prefix $(PREFIX) >/dev/null
	@echo "Installed $(PREFIX)/bin/corvane"

# Starts the service on build/run-data with the demo charger. The first time,
# `demo-config` writes a configuration for it (the service itself would start
# in first-run setup on an empty directory).
run: release demo-config
	CORVANE_DATA_DIR=$(RUN_DATA) $(BUILD)/release/src/corvane

# Writes build/run-data/config.yaml with the demo charger and a random web
# password (printed once) unless the file exists.
demo-config:
	@mkdir -p $(RUN_DATA)
	@if [ -e $(RUN_DATA)/config.yaml ]; then echo "$(RUN_DATA)/config.yaml exists; left as it is"; else \
	  pw=$$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n'); \
	  ( umask 077; printf 'charger_integration:\n  type: dummy\nweb:\n  host: 127.0.0.1\n  port: 8088\n  auth_enabled: true\n  username: admin\n  password: %s\n' "$$pw" > $(RUN_DATA)/config.yaml ); \
	  echo "Wrote $(RUN_DATA)/config.yaml: demo charger; web user admin, password $$pw"; fi

# The test builds (sanitizers, ThreadSanitizer) use clang: with the
# sanitizers at -O0 it compiles this code (Asio coroutines, Beast,
# nlohmann/json) in about 60% of g++'s CPU time, and it warns about other
# things, which both compilers must pass. The program that ships (release,
# run, compare, dist) stays on g++. UBSan's function-type check, which g++
# lacks, is off under clang (cmake/Corvane.cmake): clang 14 cannot emit it on
# coroutine frames.
TEST_CXX    := clang++

# The sanitizer build compiles all sources of a module, or of a test
# program, as one unit (unity build, batch size 0: the headers they share
# are read once), which cuts the compile time of a clean build; the g++
# build does the same. A source whose file-local names clash with its
# neighbours' is named in its CMakeLists.txt and built on its own. Line tables
# only (-g1): sanitizer reports keep file and line, the test binaries stay a
# fraction of the size and link faster.
test-build: setup
	@cmake -S . -B $(BUILD)/test $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DCORVANE_SANITIZE=address,undefined -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCORVANE_GXX_BUILD=$(CURDIR)/$(BUILD)/gxx >/dev/null
	@cmake --build $(BUILD)/test -j $(JOBS)

# The program that ships is g++ 12's, and g++ 12 builds some coroutine forms
# into crashes that the clang build never shows. So the tests also run what
# g++ makes: at the release's flags (without link-time optimisation, which
# only moves code generation to the link step), every program the black-box
# tests start, which they run from here, and the unit tests of the modules
# that use coroutines, which ctest runs a second time as gxx_<name>
# (tests/CMakeLists.txt, the target corvane_gxx_checked); the tests' own code
# there without optimisation (CORVANE_TEST_CODE_O0).
gxx-build: setup
	@cmake -S . -B $(BUILD)/gxx $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(SHIP_CXX) -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANE_LTO=OFF -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON -DCORVANE_TEST_CODE_O0=ON \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 >/dev/null
	@cmake --build $(BUILD)/gxx -j $(JOBS) --target corvane_gxx_checked

# Every source of src/ and tools/ read by the compiler on its own, as a
# build of that file alone would read it. The test and g++ builds compile a
# module's sources as one unit over a shared precompiled header, where a
# source that lacks an include gets it from a neighbour or from the header
# and nobody sees. No code is made (tools/compile_alone, clang's
# -fsyntax-only), and a source is read again only when it or a header it
# includes changes. The shared header's third-party part, which every build
# puts before each source, is read from its precompiled form; the project's
# own headers, which the other builds add to it, are not in it here.
# Part of `make test`, beside ctest with ThreadSanitizer.
standalone: setup
	@cmake -S . -B $(BUILD)/standalone $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON -DCORVANE_PCH_CODEGEN=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g0 \
	  -DCMAKE_UNITY_BUILD=OFF \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=$(CURDIR)/tools/compile_alone >/dev/null
	@ninja -C $(BUILD)/standalone -j $(JOBS) -k 0 $$(ninja -C $(BUILD)/standalone -t targets all | \
	  sed -n 's,^\(\(src\|tools\)/[^:]*\.o\):.*,\1,p')

# The runtime kit once more under ThreadSanitizer (unity build and line
# tables only, as the sanitizer build).
tsan: setup
	@cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DCORVANE_SANITIZE=thread -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
	@cmake --build $(BUILD)/tsan -j $(JOBS) --target test_runtime
	@TSAN_OPTIONS=halt_on_error=1 $(BUILD)/tsan/tests/test_runtime --gtest_brief=1

# ctest fills CTEST_SLOTS slots, four to a core: a test takes as many as the
# share of a core it keeps busy (tests/CMakeLists.txt): a unit test or the
# crowd test (its crowd of TLS clients) four, a browser test (chromium, node
# and the service) or a shard of the kill test two, any other black-box test
# one, as most of its time is spent waiting on the service and its peers.
# Four a job up to three jobs, so that two cores hold two unit tests, or
# four browser tests, or eight other black-box tests, and a test's limits
# hold on a machine no faster than that. Above that a little less, then two
# a job: a black-box test that gets the CPU it asks for keeps about half a
# core busy, so more would ask twice the machine of a larger one (on eight
# cores -j32 overloaded it until tests with a time limit failed). The
# ThreadSanitizer build and run, and then the standalone check of every
# source, go alongside at a low priority (`make -k tsan standalone`), in the
# time the waiting tests leave the cores idle; what is left of them when
# ctest ends is stopped and done at normal priority (on cores that something
# else keeps busy a low priority gets next to nothing, and never catches
# up); their output follows ctest's.
# CORVANE_PRIVATE_NET_REQUIRED: a black-box test that cannot get its private
# network namespace fails, saying why, instead of being skipped
# (tools/private_net.py); CORVANE_ALL_TESTS_REQUIRED does the same for a unit
# test that this machine cannot run (no IPv6 loopback, no nginx:
# tests/support/cannot_run.hpp). A green `make test` has run them all.
CTEST_SLOTS ?= $(shell j=$(JOBS); echo $$(( j <= 3 ? 4 * j : j <= 4 ? 12 : 8 + 2 * (j - 2) )))
test: test-build gxx-build
	@setsid nice -n 15 $(MAKE) --no-print-directory -k tsan standalone >$(BUILD)/beside.log 2>&1 & beside=$$!; \
	  trap 'kill -TERM -$$beside 2>/dev/null; exit 130' INT TERM; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 CORVANE_PRIVATE_NET_REQUIRED=1 CORVANE_ALL_TESTS_REQUIRED=1 \
	    ctest --test-dir $(BUILD)/test -j $(CTEST_SLOTS) --output-on-failure; rc=$$?; \
	  if kill -0 $$beside 2>/dev/null; then \
	    kill -TERM -$$beside 2>/dev/null; wait $$beside; \
	    echo "(the rest after ctest, at normal priority)" >>$(BUILD)/beside.log; \
	    $(MAKE) --no-print-directory -k tsan standalone >>$(BUILD)/beside.log 2>&1; beside_rc=$$?; \
	  else wait $$beside; beside_rc=$$?; fi; \
	  cat $(BUILD)/beside.log; \
	  [ $$beside_rc -eq 0 ] || echo "make tsan standalone failed ($$beside_rc)"; \
	  [ $$rc -eq 0 ] && [ $$beside_rc -eq 0 ]

# The fuzz targets (tests/fuzz) built with clang and libFuzzer, each run for
# FUZZ_SECONDS (default 600) from its committed corpus; new inputs go to
# build/fuzz/corpus/<target>, crashes to build/fuzz/crashes/<target>.
# `make test` runs the same targets once over the committed corpora.
FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= 1
fuzz-build: setup
	@cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_BUILD_TYPE= \
	  -DCMAKE_CXX_FLAGS="-O1 -g0" -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=address,undefined \
	  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS) --target corvane_fuzz_all

fuzz: fuzz-build
	@scripts/run_fuzz $(BUILD)/fuzz tests/fuzz/corpus $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: setup
	@cmake -S . -B $(BUILD)/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
	@cmake --build $(BUILD)/bench -j $(JOBS) --target corvane_bench
	$(BUILD)/bench/bench/corvane_bench

# The service beside its peers (nginx, mosquitto, libmodbus, pymodbus) in one
# table, medians of 3 runs; QUICK=1 for one short run, IDLE_CPU_SECONDS=n for
# a shorter idle CPU window (default 60).
compare: release
	@cmake --build $(BUILD)/release -j $(JOBS) --target corvane_modbus_peer corvane_control_panel_harness
	@bench/compare --build $(BUILD)/release $(if $(QUICK),--quick) \
	  $(if $(IDLE_CPU_SECONDS),--idle-cpu-seconds $(IDLE_CPU_SECONDS))

# The release assets of one version in build/dist/VERSION (scripts/dist):
#   make dist VERSION=x.y.z SIGNING_KEY=/path/outside/the/repository/key.pem
# SIGNING_KEY is the release-signing private key (without it the set is
# unsigned, and says so); RELEASE_SIGNING_KEY the public key the programs
# trust (default src/updater/release-signing-public.pem, which must be the
# signing key's public half); FEED_BASE the release feed address built in;
# DIST_TARGETS the targets, comma-separated (default all four a release
# carries). The ARMv6 target's compiler, C library and libraries are built
# from Debian's sources the first time (scripts/armv6-sysroot, cached in
# build/armv6-sysroot).
DIST_TARGETS ?= arm-unknown-linux-gnueabihf,armv7-unknown-linux-gnueabihf,aarch64-unknown-linux-gnu,x86_64-unknown-linux-gnu
dist:
	@scripts/setup --cross
	@test -n "$(VERSION)" || { echo "make dist needs VERSION=x.y.z"; exit 2; }
	@scripts/dist --version "$(VERSION)" --signing-key "$(SIGNING_KEY)" --public-key "$(RELEASE_SIGNING_KEY)" \
	  --feed-base "$(FEED_BASE)" --targets "$(DIST_TARGETS)" --jobs $(JOBS)

# Release builds signed with a key the test makes, installed and updated end
# to end inside a private network namespace (tests/dist): a whole release of
# the four targets, served as the public release feed lists it.
# Debian's python3, which has pytest (scripts/setup).
PYTHON      ?= /usr/bin/python3
# The ARMv6 toolchain is built (or found cached) before: its Debian sources
# cannot be fetched inside the namespace.
dist-test:
	@scripts/setup --cross
	@scripts/armv6-sysroot --jobs $(JOBS)
	@mkdir -p $(BUILD)
	@$(PYTHON) tools/private_net.py -- $(PYTHON) -m pytest -q -rs -p no:cacheprovider \
	  --basetemp=$(BUILD)/dist-test tests/dist --jobs $(JOBS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
