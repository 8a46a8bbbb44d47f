# make test: set everything up (.venv with CPython 3.12, GoogleTest) and run every test.
# make demo: set everything up and run the example pipeline.
# make bench: build, then time the ops against plain Python, the statistics module and numpy.
# PYTHON=/path/to/python3.12 overrides the interpreter that the scripts find.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q
CPP_BUILD := build/cpp
WERROR ?= ON

.PHONY: all setup install cpp-test test demo bench lint format clean

all: test

$(VENV)/.ready: requirements-dev.txt
	@py=$$(tools/find-python.sh) && echo "using $$py" && $$py -m venv $(VENV)
	$(PIP) install -r requirements-dev.txt
	@touch $@

setup: $(VENV)/.ready
	@tools/ensure-gtest.sh

# The host first: the ops module imports it while it initialises.
install: setup
	$(PIP) install --no-build-isolation -C build-dir=build/host ./host
	$(PIP) install --no-build-isolation -C build-dir=build/module \
		-C cmake.define.QV_WERROR=$(WERROR) .

cpp-test: setup
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DQV_BUILD_TESTS=ON -DQV_WERROR=$(WERROR) \
		-DPython_EXECUTABLE=$(abspath $(PY)) \
		-Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && ../../$(VENV)/bin/ctest --output-on-failure

test: install cpp-test
	$(PY) -m pytest

# The example: rolling statistics of a synthetic sensor signal, as a CSV and a plot.
demo: install
	$(PIP) install matplotlib
	$(VENV)/bin/pipeline-backend run examples/rolling_stats.toml \
		--plot examples/out/rolling_stats.png --overwrite

# One process per comparison; prints the table, writes bench/results.json and bench/scaling.png.
bench: install
	$(PY) bench/run.py

lint: setup
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

format: setup
	$(VENV)/bin/ruff format .
	$(VENV)/bin/ruff check --fix .
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build $(VENV)
