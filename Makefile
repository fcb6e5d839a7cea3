# make run: install what is missing, build, start the program (under Xvfb when there is no display).
# make test: install what is missing, build and run every test (plain, ASan+UBSan, TSan builds).
# make run-demo: as make run, on the demo board (kestrix-ain --demo).
# make package: build the .deb (cpack -G DEB) in the build folder.
.PHONY: all deps build run run-demo test package clean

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
	@bash scripts/run.sh $(BUILD_DIR)/app/kestrix-ain --demo

test: deps
	@bash scripts/test.sh

package: build
	@cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
