# make test   set up .venv, build the extension modules, run the tests
# make demo   set up .venv, build, run the library's main job (examples/)
# make build  set up .venv and build the extension modules in place
# make test-sanitize  build the modules with ASan and UBSan into build-sanitize/ and run the tests on them
# make fuzz   fuzz the readers of untrusted files (FUZZ_TARGET=npy|transcript|checkpoint, FUZZ_SECONDS=600)

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)
TORCHAUDIO := $(shell sed -n 's/^torchaudio==//p' constraints.txt)

.PHONY: all venv build test demo bench clean sanitize-build test-sanitize fuzz-venv fuzz fuzz-merge

all: build

$(VENV)/.ready: constraints.txt requirements-dev.txt examples/requirements.txt src/velmora/torchaudio_cpu.py
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check -c constraints.txt -r requirements-dev.txt -r examples/requirements.txt
	$(PY) -m pip install --quiet --disable-pip-version-check --no-deps torchaudio==$(TORCHAUDIO)
	$(PY) -c "import pathlib, site; pathlib.Path(site.getsitepackages()[0], 'velmora-src.pth').write_text('$(CURDIR)/src\n')"
	$(PY) -m velmora.torchaudio_cpu
	touch $@

venv: $(VENV)/.ready

$(BUILD)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DVELMORA_INPLACE=ON -DVELMORA_TEST_MODULES=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

test: build
	WANDB_MODE=disabled MPLBACKEND=Agg $(PY) -m pytest -q

demo: build
	WANDB_MODE=$${WANDB_MODE:-disabled} MPLBACKEND=$${MPLBACKEND:-Agg} $(PY) examples/train_asr.py --config examples/asr_config.yaml

bench: build
	$(PY) bench/run.py

# The sanitizer build: its own build directory, and a package tree of its own (the Python files of src/
# copied beside the sanitized modules) that the tests import instead of src/.
SAN := build-sanitize
SAN_SITE := $(CURDIR)/$(SAN)/site
SAN_REPORTS := $(CURDIR)/$(SAN)/reports
SAN_CXX = $$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(SAN)/CMakeCache.txt)
# Every ASan report goes to a file under the directory given ($(SAN_REPORTS)/...), subprocesses' too, and
# any error there fails the run; UBSan's go to standard error (GCC's combined runtime ignores log_path for
# them). Both end the process that reports. An allocation too large to make fails with MemoryError, as
# without the sanitizer (np.load allocates what a header declares).
# $(2) and $(3): libraries preloaded before the runtimes, ASan options added.
san_env = LD_PRELOAD="$(2)$$($(SAN_CXX) -print-file-name=libasan.so):$$($(SAN_CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=$(3)detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1:log_path=$(1)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(1)/ubsan \
	VELMORA_SANITIZED=$(SAN_SITE) PYTHONPATH=$(SAN_SITE) WANDB_MODE=disabled MPLBACKEND=Agg
san_check = if grep -qs ERROR $(1)/*; then cat $(1)/*; echo "sanitizer reports in $(1)"; exit 1; fi

$(SAN)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
	  -DVELMORA_MODULE_DIR=$(SAN_SITE) -DVELMORA_TEST_MODULES=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

sanitize-build: $(SAN)/build.ninja
	$(VENV)/bin/cmake --build $(SAN) -j $(JOBS)
	mkdir -p $(SAN_SITE)
	cd src && find velmora pellucor -name '*.py' -exec cp --parents -u -t $(SAN_SITE) {} +
	cd $(SAN_SITE) && find velmora pellucor -name '*.py' | while read f; do test -f $(CURDIR)/src/$$f || rm $$f; done

test-sanitize: sanitize-build
	rm -rf $(SAN_REPORTS)/tests && mkdir -p $(SAN_REPORTS)/tests
	$(call san_env,$(SAN_REPORTS)/tests) $(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) \
	  || { $(call san_check,$(SAN_REPORTS)/tests); exit 1; }
	$(call san_check,$(SAN_REPORTS)/tests)

# Fuzzing (atheris), coverage-guided by the Python code on the way (NumPy's header reader, PyTorch's
# unpickler, the library's own). FUZZ_SANITIZE=1: against the sanitizer build. GCC's libasan carries empty
# stand-ins for libFuzzer's coverage hooks, which would take atheris's coverage, so libFuzzer itself is
# preloaded ahead of it as a library of its own ($(SAN)/libfuzzer.so, from LLVM's compiler-rt: Debian's
# libclang-rt-dev; without it the run stops at once and says what to install), and atheris uses that one;
# ASan then does not come first in the link order, which verify_asan_link_order=0 allows.
# FUZZ_SANITIZE=0: the normal build. A run grows
# fuzz/work/<target>/corpus; a finding stops it and is saved in fuzz/artifacts/. The resident set is
# limited; a single allocation may be larger (np.load allocates the header length a file declares before
# it reads: 4 GB for a 16-byte file, which fails with MemoryError or stays untouched).
FUZZ_TARGET ?= npy transcript checkpoint
FUZZ_SECONDS ?= 600
FUZZ_SANITIZE ?= 1
FUZZ_WORK := $(CURDIR)/fuzz/work
LIBFUZZER_A = $$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer_no_main-$$(uname -m).a 2>/dev/null | tail -n 1)
ifeq ($(FUZZ_SANITIZE),1)
FUZZ_NEEDS := $(SAN)/libfuzzer.so sanitize-build
fuzz_env = $(call san_env,$(SAN_REPORTS)/fuzz-$(1),$(CURDIR)/$(SAN)/libfuzzer.so:,verify_asan_link_order=0:)
else
FUZZ_NEEDS := build
fuzz_env = PYTHONPATH=$(CURDIR)/tests WANDB_MODE=disabled MPLBACKEND=Agg
endif

# A make target changes nothing on the system: a missing archive stops the run with what to install.
$(SAN)/libfuzzer.so:
	@test -n "$(LIBFUZZER_A)" || { \
	  echo "libFuzzer's archive /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer_no_main-$$(uname -m).a is missing:"; \
	  echo "Debian's package libclang-rt-dev provides it (or a versioned libclang-rt-NN-dev, such as libclang-rt-14-dev)."; \
	  echo "Install it with"; \
	  echo "    sudo apt-get install --no-install-recommends libclang-rt-dev"; \
	  echo "and run make fuzz again; make fuzz FUZZ_SANITIZE=0 fuzzes the normal build without it."; \
	  exit 1; } >&2
	mkdir -p $(SAN)
	c++ -shared -o $@ -Wl,--whole-archive "$(LIBFUZZER_A)" -Wl,--no-whole-archive -lpthread

$(VENV)/.fuzz-ready: $(VENV)/.ready fuzz/requirements.txt
	$(PY) -m pip install --quiet --disable-pip-version-check -r fuzz/requirements.txt
	touch $@

fuzz-venv: $(VENV)/.fuzz-ready

fuzz: fuzz-venv $(FUZZ_NEEDS)
	mkdir -p fuzz/artifacts
	for t in $(FUZZ_TARGET); do \
	  rm -rf $(SAN_REPORTS)/fuzz-$$t && mkdir -p $(SAN_REPORTS)/fuzz-$$t $(FUZZ_WORK)/$$t/corpus $(FUZZ_WORK)/$$t/seeds && \
	  $(call fuzz_env,$$t) $(PY) fuzz/seeds.py $$t $(FUZZ_WORK)/$$t/seeds && \
	  $(call fuzz_env,$$t) $(PY) fuzz/fuzz_$$t.py \
	    -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -malloc_limit_mb=65536 $$(test -f fuzz/$$t.dict && echo -dict=fuzz/$$t.dict) \
	    -artifact_prefix=$(CURDIR)/fuzz/artifacts/$$t- $(FUZZ_WORK)/$$t/corpus $(FUZZ_WORK)/$$t/seeds \
	    tests/fuzz_corpus/$$t || { $(call san_check,$(SAN_REPORTS)/fuzz-$$t); exit 1; }; \
	  $(call san_check,$(SAN_REPORTS)/fuzz-$$t); \
	done

# Minimises each target's corpus into tests/fuzz_corpus/<target>/, which the test suite replays (on the
# normal build), files cut to 2 kB.
fuzz-merge: fuzz-venv build
	for t in $(FUZZ_TARGET); do \
	  rm -rf $(FUZZ_WORK)/$$t/merged && mkdir -p $(FUZZ_WORK)/$$t/merged && \
	  PYTHONPATH=$(CURDIR)/tests WANDB_MODE=disabled $(PY) fuzz/fuzz_$$t.py -merge=1 -max_len=2048 $(FUZZ_WORK)/$$t/merged tests/fuzz_corpus/$$t \
	    $(FUZZ_WORK)/$$t/seeds $(FUZZ_WORK)/$$t/corpus && \
	  test -n "$$(ls $(FUZZ_WORK)/$$t/merged)" && \
	  rm -rf tests/fuzz_corpus/$$t && cp -r $(FUZZ_WORK)/$$t/merged tests/fuzz_corpus/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(SAN)
	find src tests -name '*.so' -delete
