# The two commands of the README: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS ?= $(shell nproc)
# The Python module builds against 3.12 (pyenv on this machine image) and is
# also tested under 3.13 when that is present.
PYENV_ROOT ?= $(HOME)/.pyenv
PY312 ?= $(lastword $(wildcard $(PYENV_ROOT)/versions/3.12.*))
PY313 ?= $(lastword $(wildcard $(PYENV_ROOT)/versions/3.13.*))

PYTHON_FLAGS = -DPython3_ROOT_DIR=$(PY312) -DPython3_FIND_STRATEGY=LOCATION \
  -DPYTHON313_EXECUTABLE=$(PY313)/bin/python3.13
# The sanitizer builds: Debug, each in a folder of its own.
SANITIZE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: all setup configure build run test test-asan test-tsan bench bench-load bench-memory clean
all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(PYTHON_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what running the proxy and the README's next steps need: the proxy and
# the front end, without the tests, benchmarks and Python module.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tolvark-proxy tolvark
	$(BUILD)/bin/tolvark-proxy

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory build BUILD=$(ASAN_BUILD) \
	  CMAKE_FLAGS="$(SANITIZE_FLAGS) -DTOLVARK_SANITIZE=address,undefined"
	$(call sanitized_ctest,$(ASAN_BUILD),$(ASAN_BUILD), \
	  ASAN_OPTIONS=log_path=$(abspath $(ASAN_BUILD))/reports/asan \
	  UBSAN_OPTIONS=log_path=$(abspath $(ASAN_BUILD))/reports/ubsan:print_stacktrace=1)

# The proxy's tests under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZE_FLAGS) -DTOLVARK_SANITIZE=thread $(PYTHON_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target proxy_tests
	$(call sanitized_ctest,$(TSAN_BUILD),$(TSAN_BUILD)/proxy, \
	  TSAN_OPTIONS="suppressions=$(CURDIR)/testing/tsan_suppressions.txt log_path=$(abspath $(TSAN_BUILD))/reports/tsan")

# ctest in $(2) with the sanitizer settings $(3). The report of every process,
# the programs that tests start included (whose output a test may not show),
# goes to a file in $(1)/reports; any report fails the run.
define sanitized_ctest
	@rm -rf $(1)/reports && mkdir -p $(1)/reports
	@status=0; $(3) ctest --test-dir $(2) --output-on-failure -j $(JOBS) || status=$$?; \
	  if ls $(1)/reports/* >/dev/null 2>&1; then cat $(1)/reports/*; status=1; fi; exit $$status
endef

# BASELINE=<another build's tolvark-proxy> makes the load figures of
# bench_load come side by side with that program's, as ratios.
BASELINE ?=
bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && TOLVARK_BENCH_BASELINE="$(BASELINE)" "$$b"; done

# Only the load figures (a few minutes with a BASELINE), and only the memory bounds.
bench-load: build
	TOLVARK_BENCH_BASELINE="$(BASELINE)" $(BUILD)/bin/bench_load
bench-memory: build
	$(BUILD)/bin/bench_memory_bounds

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
