# The two commands a newcomer needs:
#   make demo   builds dovra and runs the demo
#   make test   builds dovra and runs every test
# Both install missing dependencies first (scripts/setup.sh).

BUILD ?= build/dev
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# The test binaries share a precompiled header: ccache caches it and the files
# that include it only when it may ignore the header's macros and timestamps.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all setup configure build demo test test-cpp test-python install fuzz tsan asan asan-ort bench bench-ort clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DDOVRA_BUILD_TESTS=ON -DDOVRA_BUILD_EXAMPLES=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Python demo runs an ONNX model end to end; the C++ graph demo follows.
# Both come from the development tree, built once (the module the Python
# tests import, and the graph demo); `make install` is what users run.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target dovra graph-demo
	@PYTHONPATH=$(CURDIR)/$(BUILD)/src/dovra-python python3 examples/demo.py
	@$(BUILD)/examples/graph-demo

test-cpp: build
	@if grep -rn '__FILE__' tests --include='*.cpp' --include='*.hpp'; then \
	  echo "tests must find fixtures through dovra::testing::fixtures_dir(), not __FILE__ (relative under ccache)"; exit 1; fi
	@scripts/check_cpu_seam.sh
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

install: setup
	@python3 -m pip install -q --root-user-action=ignore --no-build-isolation .

# The Python tests import the module the development tree built, so one build
# serves both test suites; `make install` is what users run.
test-python: build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/src/dovra-python python3 -m pytest -q tests/python

test: test-cpp test-python

# The protobuf and TextFormat readers under libFuzzer, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: setup
	@fuzz/run.sh $(FUZZ_SECONDS)

# The task runtime's tests and the shared KV byte budget's concurrency test
# under ThreadSanitizer, in their own tree with binaries of their own (no
# kernels); the runs are bounded so a deadlock fails instead of hanging.
TSAN_BUILD ?= build/tsan
TSAN_TIMEOUT ?= 900
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DDOVRA_BUILD_TESTS=ON -DDOVRA_BUILD_PYTHON=OFF -DDOVRA_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target test-task-runtime test-scheduler-concurrency test-nbits-column-dispatch
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout $(TSAN_TIMEOUT) \
		$(TSAN_BUILD)/tests/test-task-runtime
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout $(TSAN_TIMEOUT) \
		$(TSAN_BUILD)/tests/test-scheduler-concurrency
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout $(TSAN_TIMEOUT) \
		$(TSAN_BUILD)/tests/test-nbits-column-dispatch

# The CPU provider's and the session's tests (kernels with random shapes and
# indices, the executor's buffers and views) under AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own tree built at -Og (a fraction of
# the compile time of -O2 under the sanitizers, with the same checks).
ASAN_BUILD ?= build/asan
ASAN_ENV = ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/sanitizers/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1"
asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DDOVRA_BUILD_TESTS=ON -DDOVRA_BUILD_PYTHON=OFF -DDOVRA_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target test-dovra-ep-cpu test-dovra-session
	@$(ASAN_ENV) $(ASAN_BUILD)/tests/test-dovra-ep-cpu --gtest_brief=1
	@$(ASAN_ENV) $(ASAN_BUILD)/tests/test-dovra-session --gtest_brief=1

# The ONNX Runtime binding's tests under AddressSanitizer and LeakSanitizer,
# in their own tree with only the binding's components.
ASAN_ORT_BUILD ?= build/asan-ort
asan-ort: setup
	@cmake -S . -B $(ASAN_ORT_BUILD) -G Ninja -DDOVRA_BUILD_TESTS=ON -DDOVRA_BUILD_PYTHON=OFF -DDOVRA_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_ORT_BUILD) -j $(JOBS) --target test-talvo-ort test-talvo-runtime-config
	@$(ASAN_ENV) $(ASAN_ORT_BUILD)/tests/test-talvo-ort --gtest_brief=1
	@ASAN_OPTIONS="detect_leaks=1" $(ASAN_ORT_BUILD)/tests/test-talvo-runtime-config --gtest_brief=1

# Dispatch overhead of the task runtime against plain loops, and of the SPMD
# decode pool against the task pool; session build time of long node chains.
BENCH_BUILD ?= build/bench
bench: setup
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DDOVRA_BUILD_BENCH=ON -DDOVRA_BUILD_PYTHON=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target task_runtime_dispatch decode_pool_dispatch session_build_chain
	@$(BENCH_BUILD)/bench/task_runtime_dispatch
	@$(BENCH_BUILD)/bench/decode_pool_dispatch
	@$(BENCH_BUILD)/bench/session_build_chain

# The ONNX Runtime binding's per-run overhead against onnxruntime's Python API.
bench-ort: setup
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DDOVRA_BUILD_BENCH=ON -DDOVRA_BUILD_PYTHON=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target ort_binding
	@python3 bench/ort_binding.py --binary $(BENCH_BUILD)/bench/ort_binding

clean:
	rm -rf build
