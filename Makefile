# make        install what the build lacks (the compiler, CMake, pkg-config, the
#             JACK and ALSA headers, GoogleTest), configure and build (programs
#             in build/bin/)
# make test   the same with what the tests need besides (their servers, clients
#             and checkers), the format check, the build with warnings as
#             errors, every test, then the whole suite again under ASan and
#             UBSan; V=1 shows every line of ctest's, else only failures,
#             skips and the count
# make format-check  fail when a tracked source differs from its clang-format form
# make demo   the build and the demo's synthesizer; play the example track
#             through the software card
# make bench  the build and what the benchmarks measure against (build/bin/*_bench)
# make fuzz   run every fuzz target for a bounded time (FUZZ_SECONDS each)
# Each installs only the Debian packages its target needs (scripts/install-deps.sh
# --dry-run TARGET says which), with one line; apt's own output goes to
# build/apt.log.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# V=1 shows everything: every step of the build (as QUIET=0) and every line
# of the tests'.
V          ?= 0
# QUIET=0 shows every step of the configuration and the build; quiet, only
# warnings and errors show.
QUIET      ?= $(if $(filter 1,$(V)),0,1)

# make's notes on entering and leaving the build's folders tell a user nothing.
MAKEFLAGS += --no-print-directory
ifeq ($(QUIET),0)
STEPS      = ON
HUSH       =
else
STEPS      = OFF
HUSH       = >/dev/null
endif
CONFIGURE  = cmake --log-level=$(if $(HUSH),WARNING,STATUS) \
             -DCMAKE_RULE_MESSAGES=$(STEPS) -DCMAKE_TARGET_MESSAGES=$(STEPS)
# Warnings are errors in the tests' builds; a user's build only shows them.
MPU_WERROR ?= OFF
# BUILD_TESTING=OFF builds the programs, trackconv and the pages without the
# tests and the benchmarks, and without GoogleTest; make test always has them.
BUILD_TESTING ?= ON
SOURCES = $$(git ls-files '*.cpp' '*.h')
# Runs a tree's tests: only failures, skips and the count, unless V=1.
RUN_TESTS = scripts/run-tests.py $(if $(filter 1,$(V)),--verbose)

.PHONY: all deps build test demo bench fuzz fuzz-configure format format-check clean

all: build

# What the goals on the command line need, in one install.
deps:
	@scripts/install-deps.sh --log $(BUILD)/apt.log $(if $(filter OFF,$(BUILD_TESTING)),--without-tests) $(or $(MAKECMDGOALS),all)

build: deps
	@echo "Building in $(BUILD)/ (QUIET=0 shows every step)"
	@$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPU_WERROR=$(MPU_WERROR) -DBUILD_TESTING=$(BUILD_TESTING) $(HUSH)
	@cmake --build $(BUILD) -j $(JOBS)

test: MPU_WERROR = ON
test: BUILD_TESTING = ON
test: format-check build
	@$(RUN_TESTS) $(BUILD) plain -j $(JOBS)
	@echo "Building in $(ASAN_BUILD)/ with ASan and UBSan"
	@$(CONFIGURE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMPU_SANITIZE=ON -DMPU_VM_DIR=$(abspath $(BUILD))/vm -DMPU_WERROR=ON -DBUILD_TESTING=ON $(HUSH)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@$(RUN_TESTS) $(ASAN_BUILD) sanitized -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

bench: BUILD_TESTING = ON
bench: build
	@echo "The benchmarks are in $(BUILD)/bin/ (*_bench); bench/*/README.md says how each runs."

fuzz: deps fuzz-configure
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The fuzz targets' build configured, nothing built: a test builds the device
# library from it, so that a change that breaks this build shows in the tests.
fuzz-configure:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPU_FUZZ=ON

format: deps
	clang-format -i $(SOURCES)

format-check: deps
	@echo "Checking the format of every tracked source (make format rewrites them)"
	@clang-format --dry-run -Werror $(SOURCES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# make install   the programs, trackconv, the device library for other
#                programs, the manual pages and the examples under PREFIX
#                (default /usr/local; the examples in share/doc/mpu401-tools
#                and share/doc/libmpu401-dev); DESTDIR=DIR puts them under DIR.
#                It configures only a tree that was never configured, so that
#                `sudo make install` after `make` leaves no files owned by root.
# make package   Debian packages of the same files, in $(BUILD)/: the tools,
#                the shared library and the development files
PREFIX ?= /usr/local

.PHONY: install package

install:
	@[ -f $(BUILD)/CMakeCache.txt ] || $(MAKE) build
	@cmake --build $(BUILD) -j $(JOBS)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build
	@cd $(BUILD) && cpack -G DEB

# make mutants   change the code one operator, constant or statement at a time,
#                run its tests on each change and list the changes that no test
#                noticed, in build-mutants/survivors-TARGET.txt (TARGET=card,
#                trackdata, smf or all; MUTANT_JOBS workers, half the cores by
#                default; MUTANT_TIMEOUT seconds before a test run counts as
#                hung; MUTANT_MINUTES bounds the whole run; ONLY=FILE[:FROM-TO]
#                for one file or its lines; MUTANT_ARGS for the script's other
#                options, which scripts/mutants.py --help lists). A tool for
#                developers, not part of make test.
TARGET ?= all
MUTANT_JOBS ?=
MUTANT_TIMEOUT ?=
MUTANT_MINUTES ?=
ONLY ?=
MUTANT_ARGS ?=

.PHONY: mutants

mutants: deps
	@python3 scripts/mutants.py $(TARGET) $(if $(MUTANT_JOBS),--jobs $(MUTANT_JOBS)) \
	    $(if $(MUTANT_TIMEOUT),--timeout $(MUTANT_TIMEOUT)) \
	    $(if $(MUTANT_MINUTES),--minutes $(MUTANT_MINUTES)) $(if $(ONLY),--only $(ONLY)) \
	    $(MUTANT_ARGS)
