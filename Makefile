# Entry points. `make test` and `make demo` do all set-up on a fresh machine.
BUILD      ?= build
BENCHBUILD ?= build-bench
DEMOBUILD  ?= build-demo
FUZZBUILD  ?= build-fuzz
FUZZ_SECONDS ?= 60
BROKER     ?= dxtrade
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local

CMAKE_TEST = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISKLOT_SANITIZE=ON
CMAKE_BENCH = cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLOT_TESTS=OFF -DBRISKLOT_BENCH=ON
# The demo is what a trader would run: optimised, no sanitizers, in a folder of its own.
CMAKE_DEMO = cmake -S . -B $(DEMOBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLOT_TESTS=OFF -DBRISKLOT_SANITIZE=OFF
# libFuzzer needs clang; every object is instrumented, only the fuzz programs are built.
CMAKE_FUZZ = cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISKLOT_FUZZ=ON -DBRISKLOT_TESTS=OFF -DBRISKLOT_GUI=OFF

.PHONY: all deps build test demo bench fuzz install format format-check clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	$(CMAKE_TEST)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests.sh $(BUILD)

demo: deps
	$(CMAKE_DEMO)
	BROKER=$(BROKER) scripts/demo.sh $(DEMOBUILD)

bench: deps
	$(CMAKE_BENCH)
	cmake --build $(BENCHBUILD) -j $(JOBS)
	bench/run.sh $(BENCHBUILD)

# Each fuzz target for FUZZ_SECONDS (FUZZ_RUNS=N: N executions instead); see fuzz/run.sh.
fuzz: deps
	$(CMAKE_FUZZ)
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZBUILD)

# The optimised build of the demo, installed under PREFIX (bin/, share/applications/, icons).
install: deps
	$(CMAKE_DEMO)
	cmake --build $(DEMOBUILD) -j $(JOBS)
	cmake --install $(DEMOBUILD) --prefix $(PREFIX)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(BENCHBUILD) $(DEMOBUILD) $(FUZZBUILD)
