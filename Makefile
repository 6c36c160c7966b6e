# The two commands: `make demo` runs an update on simulated boards, `make check`
# builds and runs every test. Both install what a fresh machine lacks first.
PRESET ?= debug
JOBS ?= $(shell nproc)
# cmake's own make runs as a fresh top level, so it does not print every directory.
FRESH := env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS

.PHONY: all deps build check check-asan check-arm demo bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@$(FRESH) cmake --build --preset $(PRESET) -j $(JOBS)

check: build
	@ctest --preset $(PRESET) -j $(JOBS)

check-asan:
	@$(MAKE) --no-print-directory check PRESET=asan

# The same tests built for 32-bit ARM and run under qemu-arm.
check-arm:
	@JOBS=$(JOBS) scripts/check-arm.sh

demo: build
	@scripts/demo.sh build/$(PRESET)/bin

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@for b in build/release/bin/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build
