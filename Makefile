# SPDX-License-Identifier: MIT
# Front door of the SnipKit build: `make`, `make test`, `make test-host`, `make demo`,
# `make package`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Arguments added to ctest's own, e.g. CTEST_FLAGS="-LE kit" or CTEST_FLAGS="-R SniprRem".
CTEST_FLAGS ?=
# DEPS=no leaves the packages alone (a packager's build root, a machine without apt):
# whatever is missing then shows up in cmake's own checks.
DEPS ?= yes
# Every build tree this Makefile and .ci/run make, for `make clean`.
BUILD_TREES = build build-asan build-clang build-fuzz $(BUILD)

.PHONY: all build deps configure test test-host demo package clean

all: build

# What scripts/deps.sh is asked for: the programs' build alone, unless the target
# asked for (whose value its prerequisites share) needs more: the tests their
# packages, the Debian package the packaging tools.
DEPS_ARGS = --programs
test test-host: DEPS_ARGS =
package: DEPS_ARGS = --programs dpkg-dev file

deps:
ifneq ($(DEPS),no)
	@sh scripts/deps.sh $(DEPS_ARGS)
endif

# Configures $(BUILD) on every run, which is quick once the cache exists and
# picks up packages installed since. A cache made with other CMAKE_FLAGS is
# dropped first: cmake would otherwise keep the old values of options that
# the new flags no longer name.
# The flags reach the shell through the environment for the comparison, so
# quotes inside them need no care. The steps are one shell command rather
# than a call of $(MAKE), which `make -n` would run for real.
export CMAKE_FLAGS
CONFIGURE = mkdir -p '$(BUILD)' && \
  if [ "$$(cat '$(BUILD)/make-flags' 2>/dev/null)" != "$$CMAKE_FLAGS" ]; then \
    rm -f '$(BUILD)/CMakeCache.txt'; fi && \
  printf '%s\n' "$$CMAKE_FLAGS" > '$(BUILD)/make-flags.new' && \
  cmake -S . -B '$(BUILD)' $(CMAKE_FLAGS) && \
  mv '$(BUILD)/make-flags.new' '$(BUILD)/make-flags'

configure:
	@echo "cmake -S . -B '$(BUILD)' $(CMAKE_FLAGS)"; $(CONFIGURE)

build: deps
	@echo "cmake -S . -B '$(BUILD)' $(CMAKE_FLAGS)"; $(CONFIGURE)
	cmake --build '$(BUILD)' -j $(JOBS)

# ctest says only "Skipped" of a skipped test; scripts/skipped-tests.sh adds each
# one's reason from ctest's log, after ctest's own summary.
CTEST = ctest --test-dir '$(BUILD)' --output-on-failure --no-tests=error -j $(JOBS)
SKIPPED = sh scripts/skipped-tests.sh '$(BUILD)'

# Tests that change the machine (a sysctl, loop mounts, inode flags) run only when
# SNIPKIT_HOST_TESTS=1 is given, on the command line or in the environment.
export SNIPKIT_HOST_TESTS
test: build
	$(CTEST) $(CTEST_FLAGS) || { $(SKIPPED); exit 1; }
	@$(SKIPPED)

# Those tests alone (as root).
test-host: build
	SNIPKIT_HOST_TESTS=1 $(CTEST) -L host $(CTEST_FLAGS) || { $(SKIPPED); exit 1; }
	@$(SKIPPED)

# The tour needs only the three programs; the build's own chatter goes to a
# log that is shown only when the build fails.
demo: deps
	@echo "Building snipr, datlens and hexfloat in $(BUILD)/ ..."
	@mkdir -p '$(BUILD)'
	@{ $(CONFIGURE); } >'$(BUILD)/demo-build.log' 2>&1 && \
	  cmake --build '$(BUILD)' -j $(JOBS) --target snipr datlens hexfloat \
	    >>'$(BUILD)/demo-build.log' 2>&1 || \
	  { cat '$(BUILD)/demo-build.log'; echo "demo: the build failed (log: $(BUILD)/demo-build.log)"; exit 1; }
	@sh examples/demo.sh '$(BUILD)'

package: build
	cd '$(BUILD)' && cpack -G DEB

# Testing/ is what ctest leaves where it is run without --test-dir.
clean:
	rm -rf $(sort $(BUILD_TREES)) Testing
