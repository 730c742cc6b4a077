# make        install what is missing, configure and build (programs in build/bin/)
# make test   the same, every test, then the whole suite again under ASan and UBSan
# make demo   play the example track through the software card
# make fuzz   run every fuzz target for a bounded time (FUZZ_SECONDS each)

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# QUIET=0 shows every step of the configuration and the build; quiet, only
# warnings and errors show.
QUIET      ?= 1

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

.PHONY: all deps build test test-plain test-sanitize demo fuzz format clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@echo "Building in $(BUILD)/ (QUIET=0 shows every step)"
	@$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(HUSH)
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@echo "Building in $(ASAN_BUILD)/ with ASan and UBSan"
	@$(CONFIGURE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMPU_SANITIZE=ON $(HUSH)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPU_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
