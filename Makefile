# Every target builds from nothing: a virtual environment from CPython 3.12, then the package.
PYTHON ?= $(shell tools/find-python.sh 3.12)
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d%d" % sys.version_info[:2])' 2>/dev/null)
VENV ?= .venv-cp$(PYVER)
BUILD_DIR ?= build/cp$(PYVER)
VPY := $(VENV)/bin/python
PIP_INSTALL := $(VPY) -m pip install --disable-pip-version-check -q
PYTEST_ARGS ?=

.PHONY: all demo test install venv bench clean

all: test

$(VPY):
	@test -n "$(PYTHON)" || { echo "error: CPython 3.12 not found (set PYTHON=...)"; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) --upgrade pip

venv: $(VPY)

# Build isolation is off so the build reuses its CMake tree between runs.
install: $(VPY)
	$(PIP_INSTALL) "scikit-build-core>=0.10,<2" "nanobind>=2.8,<3" "pytest>=8,<10" \
	    "hypothesis>=6.100,<7" "mypy>=1.18,<3" "build>=1.2,<2"
	$(PIP_INSTALL) --no-build-isolation -Cbuild-dir=$(BUILD_DIR) .

test: install
	cd tests && ../$(VPY) -m pytest $(PYTEST_ARGS)

demo: install
	$(VPY) demo/demo.py

bench: install
	$(PIP_INSTALL) ".[bench]"
	$(VPY) bench/bench.py

clean:
	rm -rf build .venv-cp* dist
