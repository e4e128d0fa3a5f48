# SPDX-License-Identifier: MIT
# Front door of the SnipKit build: `make test`, `make demo`, `make package`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# DEPS=no leaves the packages alone (a packager's build root, a machine without apt):
# whatever is missing then shows up in cmake's own checks.
DEPS ?= yes
# Every build tree this Makefile and .ci/run make, for `make clean`.
BUILD_TREES = build build-asan build-clang build-fuzz $(BUILD)

.PHONY: all build deps deps-programs configure test demo package clean

all: build

deps:
ifneq ($(DEPS),no)
	@sh scripts/deps.sh
endif

deps-programs:
ifneq ($(DEPS),no)
	@sh scripts/deps.sh --programs
endif

# Configures $(BUILD) on every run, which is quick once the cache exists and
# picks up packages installed since. A cache made with other CMAKE_FLAGS is
# dropped first: cmake would otherwise keep the old values of options that
# the new flags no longer name.
# The flags reach the shell through the environment for the comparison, so
# quotes inside them need no care.
export CMAKE_FLAGS
configure:
	@mkdir -p '$(BUILD)'
	@if [ "$$(cat '$(BUILD)/make-flags' 2>/dev/null)" != "$$CMAKE_FLAGS" ]; then \
	  rm -f '$(BUILD)/CMakeCache.txt'; fi
	@printf '%s\n' "$$CMAKE_FLAGS" > '$(BUILD)/make-flags.new'
	cmake -S . -B '$(BUILD)' $(CMAKE_FLAGS)
	@mv '$(BUILD)/make-flags.new' '$(BUILD)/make-flags'

build: deps
	@$(MAKE) --no-print-directory configure
	cmake --build '$(BUILD)' -j $(JOBS)

# Tests that change the machine (a sysctl, loop mounts, inode flags) run only when
# SNIPKIT_HOST_TESTS=1 is given, on the command line or in the environment.
export SNIPKIT_HOST_TESTS
test: build
	ctest --test-dir '$(BUILD)' --output-on-failure --no-tests=error -j $(JOBS)

# The tour needs only the three programs; the build's own chatter goes to a
# log that is shown only when the build fails.
demo: deps-programs
	@echo "Building snipr, datlens and hexfloat in $(BUILD)/ ..."
	@mkdir -p '$(BUILD)'
	@$(MAKE) --no-print-directory configure >'$(BUILD)/demo-build.log' 2>&1 && \
	  cmake --build '$(BUILD)' -j $(JOBS) --target snipr datlens hexfloat \
	    >>'$(BUILD)/demo-build.log' 2>&1 || \
	  { cat '$(BUILD)/demo-build.log'; echo "demo: the build failed (log: $(BUILD)/demo-build.log)"; exit 1; }
	@sh examples/demo.sh '$(BUILD)'

package: build
	cd '$(BUILD)' && cpack -G DEB

clean:
	rm -rf $(sort $(BUILD_TREES))
