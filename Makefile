# Everything runs in the virtual environment .venv, made with a CPython 3.13 that
# scripts/find-python locates (never the python3 on PATH).
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: setup demo test clean

$(PY):
	python=$$(scripts/find-python) && "$$python" -m venv --clear $(VENV)
	$(PY) -m pip install -q --upgrade pip

# Builds the extension with CMake (through the package's build backend) and installs it.
setup: $(PY)
	$(PY) -m pip install -q '.[test]'

demo: setup
	$(PY) scripts/demo.py

test: setup
	$(PY) -m pytest

clean:
	rm -rf $(VENV) build
