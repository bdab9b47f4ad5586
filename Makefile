# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
# Every build here treats our warnings as errors (VEKO_WERROR); a plain CMake configure does not.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# The tests of the code that shares state between threads (sessions too), also run under ThreadSanitizer.
TSAN_TESTS ?= common_async_test network_transport_test network_service_test
# Left out there: the one real 15 s wait, and the 16 MiB message that ThreadSanitizer slows to near
# the 15 s receive limit (its concurrency is that of the smaller messages).
TSAN_SKIP ?= -Connection.RecvMessageWaitsFifteenRealSeconds:Connection.KeyExchangeCarriesTheLargestSealedMessage
DEMO_DIR ?= $(BUILD)/demo-data
# bench-cluster: transfers per second submitted, and for how long.
LOAD_RATE ?= 1250
LOAD_SECONDS ?= 60
# bench-memory: how many minutes four idle validators run.
MEMORY_MINUTES ?= 30
# Extra ctest arguments of `make test` and `make test-asan` (.ci/run asks for a JUnit report).
CTEST_FLAGS ?=
# The compiler cache (Debian's ccache, which CMake uses when it finds it): paths below this checkout
# are hashed relative to it and the working folder is left out of the hash, so a fresh clone in
# another folder reuses what an earlier one compiled. Its size leaves room for the four build types.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_MAXSIZE ?= 20G

.PHONY: all deps configure build demo test test-asan test-tsan bench bench-cluster bench-memory fuzz clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEKO_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds only what the demo runs (the veko-node target), not the tests and benchmarks.
demo:
	@echo "make demo: instala lo que falte, compila solo veko-node (la primera vez unos 2-3 minutos con"
	@echo "8 núcleos; después segundos), muestra la curva monetaria y un génesis, y luego arranca un"
	@echo "clúster local de 4 validadores que finaliza una transferencia (entre 1,5 y 3 minutos más)."
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD) -j $(JOBS) --target veko-node
	@scripts/demo.sh $(BUILD)
	@scripts/demo-cluster.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEKO_SANITIZE=ON -DVEKO_BUILD_BENCH=OFF -DVEKO_WERROR=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L unit $(CTEST_FLAGS)

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEKO_SANITIZE_THREAD=ON -DVEKO_BUILD_BENCH=OFF -DVEKO_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
		exe=$$(find $(TSAN_BUILD)/src -name $$t -type f | head -n 1); \
		echo "== $$exe"; TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $$exe --gtest_filter=$(TSAN_SKIP); \
	done

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Four validator processes under a transfer load through JSON-RPC (bench/cluster_load.sh): builds
# veko-node and the load tool only. Five to ten minutes at the default 1,250 transfers/s for 60 s.
bench-cluster: configure
	@cmake --build $(BUILD) -j $(JOBS) --target veko-node cluster_load_tool
	@bench/cluster_load.sh $(BUILD) --rate $(LOAD_RATE) --seconds $(LOAD_SECONDS)

# Resident memory of four idle validator processes, one sample a minute (bench/cluster_memory.sh).
bench-memory: configure
	@cmake --build $(BUILD) -j $(JOBS) --target veko-node
	@bench/cluster_memory.sh $(BUILD)/src/node/veko-node $(MEMORY_MINUTES)

# Every fuzz target for FUZZ_SECONDS seconds (clang-16 with libFuzzer and the sanitizers).
fuzz: deps
	@FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) VEKO_WERROR=ON scripts/fuzz.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
