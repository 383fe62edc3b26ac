# kelvane: build, test and demo entry points. `make help` lists them.
VENV      := .venv
PY        := $(VENV)/bin/python
BUILD     := build
ASAN      := build-asan
TSAN      := build-tsan
FUZZ_TREE := build-fuzz
FUZZ_SECONDS ?= 600
# processes of a campaign, each running one input at a time
FUZZ_JOBS ?= 2
BENCH_SIZE ?= 100MB
FUZZ_TARGETS := whole_program differential flatten files python
# the targets whose runs start threads (the pool, streamed decoding); not the
# Python target: the interpreter is not built for ThreadSanitizer
FUZZ_THREADED := whole_program differential files
JOBS      ?= $(shell nproc)
# Debian packages: the module needs the compiler and the C++ libraries; the
# tests add GoogleTest, and clang 19 with its runtime for the sanitizer builds.
APT_MODULE := g++ make tao-pegtl-dev robin-map-dev
APT_TESTS  := libgtest-dev googletest clang-19 libclang-rt-19-dev
# Python packages installed into $(VENV): the build backend and its tools
# for the module, everything the tests and the packaging use for the rest
# (the second file includes the first).
PY_BUILD_REQS := requirements-build.txt
PY_REQS   := tests/requirements.txt
DIST      := dist

SHELL     := /bin/bash
.SHELLFLAGS := -o pipefail -c
# the venv's cmake, ninja and Python come first
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
MAKEFLAGS += --no-print-directory
# pip's notes about this machine's extra package folders are not ours to show
PIP       := $(PY) -m pip --disable-pip-version-check -q
PIP_FILTER := 2>&1 | { grep -v "^WARNING: Location '" || true; }

# CI builds treat a warning in the project's own code as an error.
ifeq ($(CI),true)
WERROR    := -DKELVANE_WERROR=ON
endif

CMAKE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(WERROR)

.PHONY: help deps deps-module build module wheel sdist test test-cpp asan-tree test-asan test-tsan test-python \
        test-python-asan fuzz-regress fuzz-tree tsan-fuzz-tree fuzz fuzz-large-files fuzz-merge demo bench clean

help:
	@echo "make demo         install what is needed, build the module, print the table of examples/pocket.nc"
	@echo "make test         install what is needed, build, run every C++ and Python test (sanitizer build included)"
	@echo "make deps         install the Debian packages (apt-get) and the project venv $(VENV); quiet when all is there"
	@echo "make deps-module  install only what the module needs (what make demo uses)"
	@echo "make module       build and install the package into $(VENV) (what the demo needs)"
	@echo "make wheel        a manylinux wheel in $(DIST)/ (auditwheel repair)"
	@echo "make sdist        the source distribution in $(DIST)/"
	@echo "make build        the module and the C++ tests, in $(BUILD)/"
	@echo "make test-cpp     the C++ tests"
	@echo "make test-asan    the C++ tests built with clang, AddressSanitizer and UBSan, in $(ASAN)/"
	@echo "make test-tsan    the C++ tests that run threads, under ThreadSanitizer, in $(TSAN)/"
	@echo "make test-python  the Python tests against the installed package"
	@echo "make test-python-asan  the Python tests against the module of $(ASAN)/"
	@echo "make fuzz-regress each fuzz target over its seeds and corpus, then briefly (part of make test)"
	@echo "make fuzz         each fuzz target for FUZZ_SECONDS (default 600) s on FUZZ_JOBS (2) processes, without sanitizers"
	@echo "make fuzz-large-files  the files target with every input written as a file of 64 MiB and more"
	@echo "make fuzz-merge   minimise what make fuzz found into the kept corpora fuzz/corpus/"
	@echo "make bench        the C++ benchmarks, then whole runs against the scan limit (BENCH_SIZE, default 100MB)"
	@echo "make clean        remove the build trees and $(DIST)/ (the venv stays)"

# Installs the Debian packages of $(1) that are missing; quiet when all are there.
APT_INSTALL = missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
# The venv, then the pinned packages of the requirements file $(1) (and of
# the files it includes), named as they are installed.
PIP_INSTALL = [ -x $(PY) ] || { echo "creating the virtual environment $(VENV)"; python3 -m venv $(VENV); }; \
	echo "installing Python packages into $(VENV): $$(cat $(1) $(PY_BUILD_REQS) | grep -v '^[-\#]' | sort -u | tr '\n' ' ')"; \
	$(PIP) install -r $(1) $(PIP_FILTER)

# Installs what the module, the tests and the packaging need.
deps: $(VENV)/.installed
	@$(call APT_INSTALL,$(APT_MODULE) $(APT_TESTS))

# Installs only what the module needs: the demo's share of deps.
deps-module: $(VENV)/.installed-build
	@$(call APT_INSTALL,$(APT_MODULE))

$(VENV)/.installed: $(PY_REQS) $(PY_BUILD_REQS)
	@$(call PIP_INSTALL,$(PY_REQS))
	@touch $@ $(VENV)/.installed-build

$(VENV)/.installed-build: $(PY_BUILD_REQS)
	@$(call PIP_INSTALL,$(PY_BUILD_REQS))
	@touch $@

# The package, built with scikit-build-core from $(BUILD) and installed into
# the venv; ninja shows the progress of the compile.
module: deps-module
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) --target _internal
	@echo "installing kelvane into $(VENV)"
	@$(PIP) install --no-build-isolation --no-deps -C build-dir=$(BUILD) . $(PIP_FILTER)

# A wheel of the module built in $(BUILD), from the objects make module
# compiled, checked and tagged by auditwheel as a manylinux wheel (the module
# links only the C and C++ runtimes).
wheel: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) --target _internal
	@rm -rf $(BUILD)/wheel $(DIST)/kelvane-*.whl && mkdir -p $(DIST)
	@$(PIP) wheel --no-build-isolation --no-deps -C build-dir=$(BUILD) -w $(BUILD)/wheel . $(PIP_FILTER)
	@out=$$(auditwheel repair -w $(DIST) $(BUILD)/wheel/kelvane-*.whl 2>&1) || { echo "$$out"; false; }
	@echo "wheel: $$(ls $(DIST)/kelvane-*.whl)"

# The source distribution: what building the package from source needs.
sdist: deps
	@rm -f $(DIST)/kelvane-*.tar.gz
	@out=$$($(PY) -m build --sdist --no-isolation --outdir $(DIST) . 2>&1) || { echo "$$out"; false; }
	@echo "sdist: $$(ls $(DIST)/kelvane-*.tar.gz)"

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DKELVANE_TESTS=ON >/dev/null
	@cmake --build $(BUILD)
	@$(MAKE) module

# Runs the tests of a build tree: the summary when all pass, else every
# line that is not a pass.
CTEST = ctest --output-on-failure -j $(JOBS) > ctest.log 2>&1 \
	  && tail -n 3 ctest.log || { grep -vE ' Passed |^ +Start ' ctest.log; false; }

test-cpp: build
	@echo "C++ tests"
	@cd $(BUILD) && $(CTEST)

# One clang tree with AddressSanitizer and UBSan serves the C++ tests, the
# Python module and the fuzz targets.
asan-tree: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKELVANE_SANITIZE=ON -DKELVANE_FUZZ=ON -DKELVANE_TESTS=ON -DKELVANE_PYTHON=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(WERROR) >/dev/null
	@cmake --build $(ASAN)
	@mkdir -p $(ASAN)/python/kelvane
	@rm -f $(ASAN)/python/kelvane/_internal*.so
	@cp python/kelvane/*.py $(ASAN)/_internal.abi3.so $(ASAN)/python/kelvane/

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The fuzz targets keep shorter allocation stacks and a smaller quarantine of
# freed memory than the tests: both cost time on every allocation, and a fuzz
# finding is replayed from its saved input anyway. A unit may take up to a
# minute: a DEF of millions of elements, its variable changes recorded and
# compared on four paths, is slow under the sanitizers but no hang.
FUZZ_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=10:quarantine_size_mb=32 \
	    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZ_FLAGS := -dict=fuzz/nc.dict -timeout=60 -rss_limit_mb=2048 -max_len=1024
# The Python target under the sanitizers, as the module's sanitized tests run:
# objects from malloc, where AddressSanitizer sees them, and the leaks of the
# interpreter's own allocations suppressed.
FUZZ_PYTHON_ENV := PYTHONMALLOC=malloc \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/python/lsan.supp:print_suppressions=0
# Each target's corpus: the inputs of past campaigns that reach new code,
# minimised, kept in the repository and replayed by every make test.
FUZZ_CORPUS = fuzz/corpus/$(1)

# The C++ tests once more under AddressSanitizer and UBSan; any report fails.
test-asan: asan-tree
	@echo "C++ tests under AddressSanitizer and UBSan"
	@cd $(ASAN) && rm -f report.* && export $(ASAN_ENV) && \
	  export ASAN_OPTIONS=$$ASAN_OPTIONS:log_path=$(CURDIR)/$(ASAN)/report \
	  UBSAN_OPTIONS=$$UBSAN_OPTIONS:log_path=$(CURDIR)/$(ASAN)/report \
	  && { $(CTEST) || { cat report.* 2>/dev/null | head -n 120; false; }; }

# The Python tests against the sanitized module: the runtime, whose file name
# names the machine's architecture and is therefore asked of the compiler, is
# preloaded into Python, leaks of the module's own allocations are reported, CPython's
# and the Arrow libraries' are suppressed (tests/python/lsan.supp).
test-python-asan: asan-tree
	@echo "Python tests against the module built with AddressSanitizer and UBSan"
	@runtime=$$(clang-19 -print-libgcc-file-name -rtlib=compiler-rt | sed 's/builtins/asan/; s/\.a$$/.so/'); \
	  [ -f "$$runtime" ] || { echo "no AddressSanitizer runtime at $$runtime"; exit 1; }; \
	  export $(ASAN_ENV) LSAN_OPTIONS=suppressions=$(CURDIR)/tests/python/lsan.supp:print_suppressions=0 \
	  LD_PRELOAD=$$runtime \
	  PYTHONPATH=$(CURDIR)/$(ASAN)/python PYTHONMALLOC=malloc KELVANE_SANITIZED=1 && \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

# The C++ tests that run threads under ThreadSanitizer.
test-tsan: tsan-fuzz-tree
	@echo "C++ tests that run threads, under ThreadSanitizer"
	@cd $(TSAN) && rm -f report.* && \
	  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(CURDIR)/$(TSAN)/report \
	  && { $(CTEST) || { cat report.* 2>/dev/null | head -n 120; false; }; }

# Each fuzz target over its seeds and its kept corpus under AddressSanitizer
# and UBSan, then for a short while from them; the targets that run threads
# replay both under ThreadSanitizer too. The replays run side by side, as many
# as there are cores, the longest first. A replay fails on an input that runs
# for two minutes, and when it ends without libFuzzer's DONE line (a process
# that left from inside an input has not replayed the rest).
FUZZ_REPLAYS := $(addprefix fuzz-replay-asan-,python files $(filter-out python files,$(FUZZ_TARGETS))) \
	$(addprefix fuzz-replay-tsan-,$(FUZZ_THREADED))
fuzz-regress: asan-tree tsan-fuzz-tree
	@echo "fuzz targets: seeds and corpora, then 10 s each; under ThreadSanitizer: $(FUZZ_THREADED)"
	@$(MAKE) -j $(JOBS) -O $(FUZZ_REPLAYS)

fuzz-replay-asan-%:
	@t=$*; extra=""; [ $$t = python ] && extra="$(FUZZ_PYTHON_ENV)"; \
	  mkdir -p $(ASAN)/corpus/$$t $(call FUZZ_CORPUS,$$t) && export $(FUZZ_ENV) && \
	  env $$extra $(ASAN)/fuzz_$$t -runs=0 -timeout=120 fuzz/seeds $(call FUZZ_CORPUS,$$t) > $(ASAN)/fuzz_$$t.log 2>&1 && \
	  grep -q '^#.*DONE' $(ASAN)/fuzz_$$t.log && \
	  env $$extra $(ASAN)/fuzz_$$t $(FUZZ_FLAGS) -max_total_time=10 \
	    -artifact_prefix=$(ASAN)/ $(ASAN)/corpus/$$t fuzz/seeds >> $(ASAN)/fuzz_$$t.log 2>&1 \
	  && grep -h '^#.*DONE' $(ASAN)/fuzz_$$t.log | sed "s/^/  $$t: /" \
	  || { tail -n 60 $(ASAN)/fuzz_$$t.log; exit 1; }

fuzz-replay-tsan-%:
	@t=$*; export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 && \
	  $(TSAN)/fuzz_$$t -runs=0 -timeout=120 fuzz/seeds $(call FUZZ_CORPUS,$$t) > $(TSAN)/fuzz_$$t.log 2>&1 \
	  && grep -q '^#.*DONE' $(TSAN)/fuzz_$$t.log \
	  && echo "  $$t under ThreadSanitizer: $$(sed -n 's/^#\([0-9]*\).*DONE.*/\1/p' $(TSAN)/fuzz_$$t.log) inputs, no report" \
	  || { tail -n 80 $(TSAN)/fuzz_$$t.log; exit 1; }

# The fuzz targets without sanitizers, for the volume of a campaign: -O2 with
# the C++ library's own checks (bounds of containers, iterators) switched on.
fuzz-tree: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_TREE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -D_GLIBCXX_ASSERTIONS" \
	  -DKELVANE_FUZZ=ON -DKELVANE_PYTHON=ON -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(WERROR) >/dev/null
	@cmake --build $(FUZZ_TREE)

# The fuzz targets in the thread-sanitized tree, to replay corpora only.
tsan-fuzz-tree: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DKELVANE_TSAN=ON -DKELVANE_TESTS=ON -DKELVANE_PYTHON=OFF \
	  -DKELVANE_FUZZ=ON -DKELVANE_FUZZ_REPLAY=ON $(WERROR) >/dev/null
	@cmake --build $(TSAN)

# The campaign: every target for FUZZ_SECONDS on FUZZ_JOBS processes, from
# its kept corpus and the seeds, what it finds kept in $(FUZZ_TREE)/corpus;
# a crash, hang or leak is saved in $(FUZZ_TREE)/ and the campaign goes on.
# make fuzz-merge then minimises it into the kept corpus.
fuzz: fuzz-tree
	@for t in $(FUZZ_TARGETS); do \
	  echo "fuzz_$$t for $(FUZZ_SECONDS) s on $(FUZZ_JOBS) processes"; \
	  mkdir -p $(FUZZ_TREE)/corpus/$$t $(call FUZZ_CORPUS,$$t) && \
	  $(FUZZ_TREE)/fuzz_$$t $(FUZZ_FLAGS) -fork=$(FUZZ_JOBS) -ignore_crashes=1 -ignore_timeouts=1 \
	    -ignore_ooms=1 -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_TREE)/ \
	    $(FUZZ_TREE)/corpus/$$t $(call FUZZ_CORPUS,$$t) fuzz/seeds > $(FUZZ_TREE)/fuzz_$$t.log 2>&1; \
	  grep -E '^#[0-9]+: cov' $(FUZZ_TREE)/fuzz_$$t.log | sed -n '1p;$$p' | sed "s/^/  /"; \
	done

# Program files of 64 MiB and more, written from every input of the files
# target's seeds and kept corpus (about a second each), then from mutations
# for FUZZ_SECONDS.
fuzz-large-files: fuzz-tree
	@mkdir -p $(FUZZ_TREE)/corpus/large_files && export KELVANE_FUZZ_LARGE_FILES=1 && \
	  $(FUZZ_TREE)/fuzz_files $(FUZZ_FLAGS) -jobs=$(FUZZ_JOBS) -workers=$(FUZZ_JOBS) \
	    -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(FUZZ_TREE)/ \
	    $(FUZZ_TREE)/corpus/large_files $(call FUZZ_CORPUS,files) fuzz/seeds > $(FUZZ_TREE)/fuzz_large_files.log 2>&1; \
	  grep -h 'DONE' fuzz-*.log 2>/dev/null | sed "s/^/  /"; mv fuzz-*.log $(FUZZ_TREE)/ 2>/dev/null || true

# Each target's kept corpus and what campaigns found, minimised together
# (the fewest inputs that reach all they reach) into the kept corpus. For the
# files target, the inputs that write small files go first: an input that
# writes megabytes (repeated over chunks, across the halves' cut) is kept only
# where it reaches code that no small one reaches (an edge, not a count), so
# that the corpus replays fast under the sanitizers. The Python target keeps
# no input that takes more than a second or 400 MB (a DEF of a million
# elements, recorded on two runs), for the same reason.
fuzz-merge: fuzz-tree
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_TREE)/merged/$$t && mkdir -p $(FUZZ_TREE)/merged/$$t $(FUZZ_TREE)/corpus/$$t \
	    $(call FUZZ_CORPUS,$$t) && \
	  { [ $$t != files ] || KELVANE_FUZZ_FILES_CHEAP_ONLY=1 $(FUZZ_TREE)/fuzz_files $(FUZZ_FLAGS) \
	    -set_cover_merge=1 $(FUZZ_TREE)/merged/$$t $(call FUZZ_CORPUS,$$t) $(FUZZ_TREE)/corpus/$$t \
	    > $(FUZZ_TREE)/merge_$$t.log 2>&1; } && \
	  $(FUZZ_TREE)/fuzz_$$t $(FUZZ_FLAGS) $$([ $$t != files ] || echo -use_counters=0) \
	    $$([ $$t != python ] || echo -rss_limit_mb=400 -timeout=1) \
	    -set_cover_merge=1 $(FUZZ_TREE)/merged/$$t \
	    $(call FUZZ_CORPUS,$$t) $(FUZZ_TREE)/corpus/$$t >> $(FUZZ_TREE)/merge_$$t.log 2>&1 \
	  || { tail -n 30 $(FUZZ_TREE)/merge_$$t.log; exit 1; }; \
	  rm -rf $(call FUZZ_CORPUS,$$t) && mv $(FUZZ_TREE)/merged/$$t $(call FUZZ_CORPUS,$$t) && \
	  echo "  $$t: $$(ls $(call FUZZ_CORPUS,$$t) | wc -l) inputs, $$(cat $(call FUZZ_CORPUS,$$t)/* | wc -c) bytes"; \
	done

# The wheel and the source distribution are built first: a test installs
# the wheel into a new venv (another builds its own sdist and checks its files).
test-python: module wheel sdist
	@echo "Python tests"
	@$(PY) -m pytest -q tests/python

test: test-cpp test-asan test-tsan test-python test-python-asan fuzz-regress

demo: module
	@$(PY) examples/demo.py

bench: module
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DKELVANE_BENCH=ON >/dev/null
	@cmake --build $(BUILD)
	@for b in $(BUILD)/bench_*; do [ -x $$b ] && $$b; done
	@echo "whole runs from Python against the scan limit, $(BENCH_SIZE) programs (best of 3)"
	@$(PY) bench/throughput.py --size $(BENCH_SIZE)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ_TREE) $(DIST)
