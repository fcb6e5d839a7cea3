# make run: install what is missing, build, start the program (under Xvfb when there is no display).
# make test: install what is missing, build and run every test (plain, ASan+UBSan, TSan builds).
# make run-demo: as make run, with the demo board's driver library on the library path.
.PHONY: all deps build run run-demo test clean

BUILD_DIR ?= build

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DBUILD_TESTING=ON >/dev/null
	@cmake --build $(BUILD_DIR)

run: build
	@bash scripts/run.sh $(BUILD_DIR)/app/kestrix-ain

run-demo: build
	@LD_LIBRARY_PATH=$(CURDIR)/$(BUILD_DIR)/driver/demo$${LD_LIBRARY_PATH:+:$$LD_LIBRARY_PATH} \
		bash scripts/run.sh $(BUILD_DIR)/app/kestrix-ain

test: deps
	@bash scripts/test.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
