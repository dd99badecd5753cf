# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench asan tsan clean

all: build

# The package check is skipped while scripts/deps.txt and the installed set are as they were
# at the last check (a stamp in the build folder).
deps:
	@bash scripts/install-deps.sh $(BUILD_DIR)/.deps-checked

# A configured tree is configured again only when its build type or flags change; Ninja itself re-runs
# CMake when a CMakeLists.txt or a globbed folder changes.
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' $(BUILD_DIR)/CMakeCache.txt 2>/dev/null || [ "$$(cat $(BUILD_DIR)/.configure-flags 2>/dev/null)" != "$(CMAKE_FLAGS)" ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null && \
	  printf '%s' "$(CMAKE_FLAGS)" > $(BUILD_DIR)/.configure-flags; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the headless manager in the foreground: the HTTP API on 127.0.0.1:8090, its data in
# $(BUILD_DIR)/data unless TOLVANE_DATA_DIR names another folder. Ctrl-C (or `tolvane stop`)
# ends it. Extra flags go in ARGS, e.g. make run ARGS="--hostname 0.0.0.0".
run: build
	TOLVANE_DATA_DIR="$${TOLVANE_DATA_DIR:-$(CURDIR)/$(BUILD_DIR)/data}" ./$(BUILD_DIR)/tolvane manager --port 8090 $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:2

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

# The suite under AddressSanitizer + UBSan, and under ThreadSanitizer. The suppression files
# name third-party libraries only (fontconfig, GLib/GTK/WebKit); the test programs and the
# executables they start inherit the options. They use the same few shared precompiled
# headers as the normal build (about 100 MB each).
SAN_SUPP := $(CURDIR)/scripts
SAN_FLAGS := -DTOLVANE_BENCH=OFF
asan:
	LSAN_OPTIONS="suppressions=$(SAN_SUPP)/lsan.supp:print_suppressions=0" \
	UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DTOLVANE_SANITIZE=address $(SAN_FLAGS)"

tsan:
	TSAN_OPTIONS="suppressions=$(SAN_SUPP)/tsan.supp:print_suppressions=0:second_deadlock_stack=1" \
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DTOLVANE_SANITIZE=thread $(SAN_FLAGS)"

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
