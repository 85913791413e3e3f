# Entry points. `make test` and `make demo` do all set-up on a fresh machine.
BUILD      ?= build
BENCHBUILD ?= build-bench
DEMOBUILD  ?= build-demo
BROKER     ?= dxtrade
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local

CMAKE_TEST = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISKLOT_SANITIZE=ON
CMAKE_BENCH = cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLOT_TESTS=OFF -DBRISKLOT_BENCH=ON
# The demo is what a trader would run: optimised, no sanitizers, in a folder of its own.
CMAKE_DEMO = cmake -S . -B $(DEMOBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLOT_TESTS=OFF -DBRISKLOT_SANITIZE=OFF

.PHONY: all deps build test demo bench install format format-check clean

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
	rm -rf $(BUILD) $(BENCHBUILD) $(DEMOBUILD)
