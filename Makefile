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

.PHONY: all setup build run test test-asan test-tsan bench clean
all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(PYTHON_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/tolvark-proxy

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=$(ASAN_BUILD) \
	  CMAKE_FLAGS="$(SANITIZE_FLAGS) -DTOLVARK_SANITIZE=address,undefined"

# The proxy's tests under ThreadSanitizer.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZE_FLAGS) -DTOLVARK_SANITIZE=thread $(PYTHON_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target proxy_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/testing/tsan_suppressions.txt" \
	  ctest --test-dir $(TSAN_BUILD)/proxy --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
