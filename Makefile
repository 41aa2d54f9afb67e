# Entry points: `make demo` (the main command: `kelvarn fit` on the bundled results) and `make test`
# (the whole suite). Both set up first.
PY := .venv/bin/python
export PATH := $(CURDIR)/.venv/bin:$(PATH)
CMAKE_PY = -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
GCC_LIB = $$(gcc -print-file-name=$(1))

.PHONY: setup demo test native bench bench-predict sanitize sanitize-address sanitize-thread clean

setup:
	@bash scripts/setup.sh

demo: setup
	.venv/bin/kelvarn fit data/premier_league_2008_2013.csv --seed 1 --output demo-output

native: setup
	@cmake -S . -B build/native -G Ninja -DKELVARN_NATIVE_ONLY=ON -DKELVARN_NATIVE_TESTS=ON >/dev/null
	@cmake --build build/native -j2 >/dev/null

test: native
	KELVARN_NATIVE_DIR=build/native $(PY) -m pytest

bench: native
	KELVARN_NATIVE_DIR=build/native $(PY) bench/sweep.py
	$(PY) bench/fit.py
	$(PY) bench/against_graph_tool.py

# Held-out prediction on the bundled results; its Davidson peer needs scipy, installed here.
bench-predict: setup
	$(PY) -m pip install -q --disable-pip-version-check scipy
	$(PY) bench/predict.py

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer, the fit, stop and interrupt tests
# under ThreadSanitizer (the Dask cluster tests stay out of that run: their worker processes are
# interpreters whose own threads ThreadSanitizer reports at exit). The long statistical runs of the
# sampler's law (marked `law`) are skipped under the sanitizers, as shorter tests run the same code;
# KELVARN_SANITIZE_LAWS=1 runs them too. Not part of `make test`: run it as `make sanitize`.
sanitize: sanitize-address sanitize-thread

sanitize-address: setup
	@cmake -S . -B build/asan $(CMAKE_PY) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARN_NATIVE_TESTS=ON \
	  -DKELVARN_SANITIZE=address,undefined >/dev/null
	@cmake --build build/asan -j2 >/dev/null
	LD_PRELOAD="$(call GCC_LIB,libasan.so) $(call GCC_LIB,libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  KELVARN_SANITIZED=1 KELVARN_BUILD_DIR=build/asan $(PY) -m pytest -q

sanitize-thread: setup
	@cmake -S . -B build/tsan $(CMAKE_PY) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARN_NATIVE_TESTS=ON \
	  -DKELVARN_SANITIZE=thread >/dev/null
	@cmake --build build/tsan -j2 >/dev/null
	LD_PRELOAD="$(call GCC_LIB,libtsan.so)" TSAN_OPTIONS=halt_on_error=1 \
	  KELVARN_SANITIZED=1 KELVARN_BUILD_DIR=build/tsan $(PY) -m pytest -q tests \
	  -k "(fit or progress or interrupt or stops) and not cluster"

clean:
	rm -rf build
