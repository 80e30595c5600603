# Everything runs in the virtual environment .venv, made with a CPython 3.13 that
# scripts/find-python locates (never the python3 on PATH).
VENV ?= .venv
PY := $(VENV)/bin/python

.PHONY: setup demo test bench clean sanitize

$(PY):
	python=$$(scripts/find-python) && "$$python" -m venv --clear $(VENV)
	$(PY) -m pip install -q --upgrade pip

# Builds the extension with CMake (through the package's build backend) and installs it.
setup: $(PY)
	$(PY) -m pip install -q '.[test,distributed]'

demo: setup
	$(PY) scripts/demo.py

test: setup
	$(PY) -m pytest

# Native module against the pure-Python implementation in benchmarks/, with the speed-up of each.
bench: setup
	$(PY) benchmarks/bench.py

clean:
	rm -rf $(VENV) build

# The test suite against a build instrumented with AddressSanitizer and UBSan, in its own venv.
SAN_VENV ?= build/san-venv
sanitize:
	test -x $(SAN_VENV)/bin/python || "$$(scripts/find-python)" -m venv $(SAN_VENV)
	$(SAN_VENV)/bin/python -m pip install -q pytest
	$(SAN_VENV)/bin/python -m pip install -q . -Cbuild-dir=build/sanitize \
	    -Ccmake.define.KESTRELANE_SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=all"
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0 $(SAN_VENV)/bin/python -m pytest -p no:cacheprovider
