# Set-up, build and test. `make run` runs the main example, `make test` every test.
SHELL := /bin/bash
.DEFAULT_GOAL := run

# Python 3.12: first on PATH if it really runs, else from pyenv.
PYTHON312 := $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12 $$HOME/.pyenv/versions/3.12*/bin/python3.12; do \
    if "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then echo "$$p"; break; fi; done)
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# One build folder serves the editable install's extension, the C++ tests and the benchmarks, so
# the core library compiles once for all of them.
BUILD := build/cpp
TSAN_BUILD := build/tsan
ASAN_BUILD := build/asan
FUZZ_BUILD := build/fuzz
FUZZ_TARGETS := pauli_term_file majorana_term_file model_file
# The fuzz compiler: a Debian clang-N with its runtime package libclang-rt-N-dev (libFuzzer and
# the sanitizers). Debian 12's default clang, 14, rejects the engine's code (parenthesised
# aggregate initialisation; sized deallocation is off by default there).
FUZZ_CLANG_VERSION ?= 19
FUZZ_CC := clang-$(FUZZ_CLANG_VERSION)
FUZZ_CXX := clang++-$(FUZZ_CLANG_VERSION)
# Per target: at least FUZZ_RUNS inputs; no input may take more than 2 GB or FUZZ_TIMEOUT seconds.
FUZZ_RUNS ?= 1000000
FUZZ_TIMEOUT ?= 30
FUZZ_FLAGS ?= -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=$(FUZZ_TIMEOUT) -print_final_stats=1

.PHONY: run test install venv gtest cpp-test py-test tsan asan asan-build bench cpp-bench clang fuzz fuzz-check clean

$(VENV)/.ready: pyproject.toml
	@if [ -z "$(PYTHON312)" ]; then echo "error: Python 3.12 is required (python3.12 on PATH, or installed with pyenv)" >&2; exit 1; fi
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" cmake ninja numpy tqdm pytest
	touch $@

venv: $(VENV)/.ready

# Configures the shared folder as the editable install does (same interpreter, same flags), so
# that switching between the two rebuilds nothing.
CONFIGURE = PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DTARVEX_WERROR=ON

# Editable install with a persistent build folder: only changed files recompile, and only the
# extension's (pyproject.toml names its target).
install: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
	    -Cbuild-dir=$(BUILD) -Ccmake.define.TARVEX_WERROR=ON -e '.[test]'

gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	    echo "installing libgtest-dev"; \
	    (apt-get update -qq && apt-get install -y -qq libgtest-dev) >/dev/null || \
	    (sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev) >/dev/null; fi

# Builds everything in the shared folder (extension, C++ tests and, so that none can rot, the
# benchmarks, all with warnings as errors) and runs the C++ tests.
cpp-test: venv gtest
	$(CONFIGURE) -DTARVEX_BUILD_EXTENSION=ON -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=ON >/dev/null
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

py-test: install
	$(PY) -m pytest -q tests/python

# Runs $(1) and, beside it at the lowest priority, $(2), whose output (held in build/$(3)) follows
# that of $(1); fails when either fails.
beside = status=0; (renice -n 19 -p $$BASHPID >/dev/null; $(2)) >build/$(3) 2>&1 & pid=$$!; ($(1)) || status=1; \
    wait $$pid || status=1; cat build/$(3); exit $$status

# The Python suites leave most cores idle: the sanitizer's build runs beside the plain suite, and
# its C++ tests and the fuzz front-end check beside the sanitized suite, at the lowest priority,
# so the suites' timing checks keep the cores they use.
test: cpp-test
	@$(call beside,$(MAKE) --no-print-directory py-test,$(MAKE) --no-print-directory asan-build,beside-py-test.log)
	@$(call beside,$(ASAN_PY_TEST),$(ASAN_CPP_TEST) && $(MAKE) --no-print-directory fuzz-check,beside-asan-py-test.log)

run: install
	$(PY) examples/main.py

# The engine's C++ tests under ThreadSanitizer.
tsan: venv gtest
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_EXTENSION=OFF -DTARVEX_TSAN=ON -DTARVEX_WERROR=ON >/dev/null
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The fuzz compiler with libFuzzer, installed when missing.
clang:
	@probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'; \
	fuzzer_links() { echo "$$probe" | $(FUZZ_CXX) -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null >/dev/null 2>&1; }; \
	if ! fuzzer_links; then \
	    pkgs="$(FUZZ_CC) libclang-rt-$(FUZZ_CLANG_VERSION)-dev"; \
	    echo "installing $$pkgs"; \
	    (apt-get update -qq && apt-get install -y -qq $$pkgs) >/dev/null || \
	    (sudo apt-get update -qq && sudo apt-get install -y -qq $$pkgs) >/dev/null; \
	    if ! fuzzer_links; then echo "error: $(FUZZ_CXX) cannot link a libFuzzer target" >&2; exit 1; fi; fi

FUZZ_CONFIGURE = PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DTARVEX_FUZZ=ON -DTARVEX_BUILD_EXTENSION=OFF

# The file-reader fuzz targets under libFuzzer with the address and undefined-behaviour
# sanitizers, one after another. Inputs found go to $(FUZZ_BUILD)/corpus, findings to
# $(FUZZ_BUILD)/findings; the checked-in seeds (tests/fuzz/corpus) are only read.
fuzz: venv clang
	$(FUZZ_CONFIGURE) >/dev/null
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/findings
	for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	    echo "== fuzzing $$t"; \
	    $(FUZZ_BUILD)/fuzz_$$t $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t -runs=$(FUZZ_RUNS) $(FUZZ_FLAGS) \
	        -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- || exit 1; \
	done

# Keeps `make fuzz` building: every source of the fuzz build (the core library and the targets)
# through the fuzz compiler's front end with the fuzz build's flags, without code generation.
fuzz-check: venv clang
	$(FUZZ_CONFIGURE) >/dev/null
	$(PY) tests/fuzz/front_end_check.py $(FUZZ_BUILD)/compile_commands.json -j $(JOBS)

# The C++ tests and the Python suite under AddressSanitizer and UndefinedBehaviorSanitizer: any
# report ends the run. One build folder holds the tests and the sanitized extension module, which
# a venv of its own (site-packages of the main venv, no editable-install hook) imports first, for
# the test processes and the ones they start. The interpreter is not built with the sanitizer:
# the runtime and libstdc++ are preloaded (the runtime must come first, and its exception hook
# needs libstdc++ there at start), leak checks are left to the C++ tests, and pytest captures
# only Python-level output so a report reaches the terminal.
ASAN_OPTS := halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1
ASAN_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc

$(ASAN_BUILD)/venv/.ready: $(VENV)/.ready
	rm -rf $(ASAN_BUILD)/venv
	$(PYTHON312) -m venv --without-pip $(ASAN_BUILD)/venv
	printf '%s\n' $(CURDIR)/$(ASAN_BUILD)/python "$$($(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" \
	    > "$$($(ASAN_BUILD)/venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/tarvex_asan.pth"
	touch $@

asan-build: venv gtest $(ASAN_BUILD)/venv/.ready
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DTARVEX_BUILD_TESTS=ON -DTARVEX_ASAN=ON -DTARVEX_WERROR=ON \
	    -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=$(CURDIR)/$(ASAN_BUILD)/python/tarvex >/dev/null
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(ASAN_BUILD) -j $(JOBS)
	ln -sf $(CURDIR)/python/tarvex/*.py $(ASAN_BUILD)/python/tarvex/

ASAN_CPP_TEST = (cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=1 $(ASAN_ENV) ctest --output-on-failure -j $(JOBS))
# The sanitized suite, the longest stage, runs in ASAN_PY_SHARDS processes at once (one per two
# cores, three at most), each taking every N-th test; their reports follow one another.
ASAN_PY_SHARDS ?= $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n < 1 ? 1 : n > 3 ? 3 : n )))
ASAN_PY_TEST = rm -f $(ASAN_BUILD)/pytest-*.log; pids=; for i in $$(seq 0 $$(( $(ASAN_PY_SHARDS) - 1 ))); do \
    ASAN_OPTIONS=$(ASAN_OPTS):detect_leaks=0 $(ASAN_ENV) \
    LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
    $(ASAN_BUILD)/venv/bin/python -m pytest -q --capture=sys -p no:cacheprovider \
    --shard=$$i/$(ASAN_PY_SHARDS) tests/python >$(ASAN_BUILD)/pytest-$$i.log 2>&1 & pids="$$pids $$!"; done; \
    failed=0; for p in $$pids; do wait $$p || failed=1; done; cat $(ASAN_BUILD)/pytest-*.log; exit $$failed

asan: asan-build
	$(ASAN_CPP_TEST)
	$(ASAN_PY_TEST)

# Options of bench/bench.py, e.g. BENCH_ARGS="--only ising-5x5 --threads 1,8".
BENCH_ARGS ?=
bench: install
	$(PY) bench/bench.py $(BENCH_ARGS)

# The C++ benchmarks (bench/*.cpp), each built as its own executable and run in turn.
cpp-bench: venv
	$(CONFIGURE) -DTARVEX_BUILD_BENCH=ON >/dev/null
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(BUILD) --target tarvex_benchmarks -j $(JOBS)
	for src in bench/*.cpp; do $(BUILD)/$$(basename $$src .cpp) || exit 1; done

clean:
	rm -rf build $(VENV)
