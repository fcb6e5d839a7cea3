# SPDX-License-Identifier: GPL-3.0-or-later
# make run: install what is missing, build the program and the demo board, start the program
#   (under Xvfb when there is no display).
# make run-demo: as make run, on the demo board (kestrix-ain --demo).
#   Both pass the program's options in ARGS: make run-demo ARGS="--record data/take.wav".
# make test: install what is missing, build and run every test (plain, ASan+UBSan, TSan builds).
# make package: build the .deb (cpack -G DEB) in the build folder.
# make (make build): build everything, tests and benchmarks included.
.PHONY: all deps configure build program run run-demo test package clean

BUILD_DIR ?= build
# What make run needs: the program, and the demo board and replay libraries that --demo and
# --replay load from $(BUILD_DIR)/driver/demo/ and $(BUILD_DIR)/driver/replay/, and the page --web
# serves. The tests and benchmarks are left to make test and make build.
PROGRAM_TARGETS = kestrix-ain kestrix32demo kestrix32replay web

all: build

deps:
	@bash scripts/install-deps.sh

# The same build folder and settings as make test's plain build, so either reuses the other's work.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DBUILD_TESTING=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

program: configure
	@cmake --build $(BUILD_DIR) --target $(PROGRAM_TARGETS)

run: program
	@bash scripts/run.sh $(BUILD_DIR)/app/kestrix-ain $(ARGS)

run-demo: program
	@bash scripts/run.sh $(BUILD_DIR)/app/kestrix-ain --demo $(ARGS)

test: deps
	@bash scripts/test.sh

package: build
	@cmake --build $(BUILD_DIR) --target package

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
