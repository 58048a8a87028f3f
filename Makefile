# make test   set up .venv, build the extension modules, run the tests
# make demo   set up .venv, build, run the library's main job (examples/)
# make build  set up .venv and build the extension modules in place

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
JOBS ?= $(shell nproc)
TORCHAUDIO := $(shell sed -n 's/^torchaudio==//p' constraints.txt)

.PHONY: all venv build test demo bench clean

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

clean:
	rm -rf $(BUILD)
	find src tests -name '*.so' -delete
