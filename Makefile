# The two commands: `make demo` runs an update on simulated boards, `make check`
# builds and runs every test. Both install what a fresh machine lacks first.
PRESET ?= debug
# The optimised build that the tools a person runs come from: `make demo`,
# `make tools` and `make bench` use it (the tests keep the debug build).
TOOLS_PRESET ?= release
JOBS ?= $(shell nproc)
# cmake's own make runs as a fresh top level, so it does not print every directory.
FRESH := env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS

.PHONY: all deps build tools check check-asan check-arm check-clang fuzz-check demo bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@$(FRESH) cmake --build --preset $(PRESET) -j $(JOBS)

# The programs a person runs (the driver library comes with qlnctl), not the tests.
TOOL_TARGETS := qlnctl simboard simboard-service Suspend Dawnbell
tools: deps
	@cmake --preset $(TOOLS_PRESET) >/dev/null
	@$(FRESH) cmake --build --preset $(TOOLS_PRESET) -j $(JOBS) --target $(TOOL_TARGETS)

check: build
	@ctest --preset $(PRESET) -j $(JOBS)
	@if [ "$(PRESET)" = debug ]; then $(MAKE) --no-print-directory fuzz-check; fi

# The libFuzzer targets (clang), each fuzzed for FUZZ_SECONDS from its seeds and
# its past findings, which also run once on their own. Part of make check.
FUZZ_SECONDS ?= 30
fuzz-check: deps
	@cmake --preset fuzz -DQLN_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@$(FRESH) cmake --build --preset fuzz -j $(JOBS)
	@ctest --preset fuzz -j $(JOBS)

check-asan:
	@$(MAKE) --no-print-directory check PRESET=asan

# The same tests built with clang, warnings as errors (build/clang).
check-clang:
	@$(MAKE) --no-print-directory check PRESET=clang

# The same tests built for 32-bit ARM and run under qemu-arm.
check-arm:
	@JOBS=$(JOBS) scripts/check-arm.sh

# The demo runs qlnctl and simboard (qlnctl loads the driver): only those are built.
demo: deps
	@cmake --preset $(TOOLS_PRESET) >/dev/null
	@$(FRESH) cmake --build --preset $(TOOLS_PRESET) -j $(JOBS) --target qlnctl simboard
	@scripts/demo.sh build/$(TOOLS_PRESET)/bin

# Every benchmark, one after the other, then each measured ratio and bound with
# its target in one table (also kept in build/$(TOOLS_PRESET)/bench.txt). Fails
# when a benchmark fails or a target is missed.
bench: tools
	@$(FRESH) cmake --build --preset $(TOOLS_PRESET) -j $(JOBS) --target benchmarks
	@scripts/bench.sh build/$(TOOLS_PRESET)/bin

clean:
	rm -rf build
