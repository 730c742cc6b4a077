# make        install what is missing, configure and build (programs in build/bin/)
# make test   the format check, the same build with warnings as errors, every
#             test, then the whole suite again under ASan and UBSan
# make format-check  fail when a tracked source differs from its clang-format form
# make demo   play the example track through the software card
# make fuzz   run every fuzz target for a bounded time (FUZZ_SECONDS each)

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Warnings are errors in the tests' builds; a user's build only shows them.
MPU_WERROR ?= OFF
SOURCES = $$(git ls-files '*.cpp' '*.h')

.PHONY: all deps build test demo fuzz format format-check clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPU_WERROR=$(MPU_WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: MPU_WERROR = ON
test: format-check build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMPU_SANITIZE=ON -DMPU_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMPU_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	clang-format -i $(SOURCES)

format-check: deps
	clang-format --dry-run -Werror $(SOURCES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
