# zorbel: build, test and demo.
PY ?= python3
export PIP_ROOT_USER_ACTION := ignore
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: all deps build cpp python test test-cpp test-python sanitize tsan fuzz bench demo clean

all: build

deps:
	@bash scripts/install-deps.sh

# The interpreter as the package build names it: the C++ tests record it,
# so configuring with another one would rebuild them at `make python`.
PY_EXE = $(shell $(PY) -c 'import sys; print(sys.executable)')

cpp: deps
	cmake --preset dev -DPython_EXECUTABLE=$(PY_EXE) >/dev/null
	cmake --build --preset dev -j $(JOBS)

# The package builds in the dev preset's folder with its settings, so the
# engine compiled for the C++ tests serves the module too. Its build runs
# as many compilers as JOBS says, like the C++ build's.
python: cpp
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
		-Cbuild-dir=build/dev -Ccmake.build-type=RelWithDebInfo \
		-Ccmake.define.ZORBEL_BUILD_TESTS=ON -Ccmake.define.ZORBEL_BUILD_BENCH=ON .

build: cpp python

test-cpp: cpp
	ctest --preset dev

test-python: python
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

# One sanitizer tree (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# serves the C++ tests and the fuzz targets, so the engine compiles once for
# both.
sanitize: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

# The C++ tests under ThreadSanitizer (clang), in a tree of their own. The
# test preset points the sanitizer at tests/cpp/tsan.supp and has Arrow
# allocate through malloc, which the sanitizer follows, instead of its own
# allocator, which it cannot.
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

fuzz: deps python
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target zorbel_fuzzers
	bash scripts/run-fuzzers.sh build/asan/tests/fuzz $(FUZZ_SECONDS) $(JOBS)
	ZORBEL_API_FUZZ_SECONDS=$(FUZZ_SECONDS) $(PY) -m pytest -q tests/python/test_api_fuzz.py

bench: cpp python
	bash scripts/run-benchmarks.sh

demo: python
	$(PY) examples/demo.py

clean:
	rm -rf build
