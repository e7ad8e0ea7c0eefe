# The two commands of the README: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
JOBS ?= $(shell nproc)
# The Python module builds against 3.12 (pyenv on this machine image) and is
# also tested under 3.13 when that is present.
PYENV_ROOT ?= $(HOME)/.pyenv
PY312 ?= $(lastword $(wildcard $(PYENV_ROOT)/versions/3.12.*))
PY313 ?= $(lastword $(wildcard $(PYENV_ROOT)/versions/3.13.*))

.PHONY: all setup configure build run test bench clean
all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DPython3_ROOT_DIR=$(PY312) \
	  -DPython3_FIND_STRATEGY=LOCATION -DPYTHON313_EXECUTABLE=$(PY313)/bin/python3.13 >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what running the proxy and the README's next steps need: the proxy and
# the front end, without the tests, benchmarks and Python module.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tolvark-proxy tolvark
	$(BUILD)/bin/tolvark-proxy

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
