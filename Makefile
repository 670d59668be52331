# SPDX-License-Identifier: MIT
# make         builds build/libserverlib.so (the build's output goes to
#              build/build.log; V=1 shows it instead)
# make test    builds and runs every test: plain, ASan+UBSan, TSan
#              (tests/CMakeLists.txt says where each kind is registered)
# make demo    runs the voice relay demo
# make docs    the API reference from the headers, build/docs/html/index.html;
#              a Doxygen warning (something undocumented) fails it
# make bench   runs the benchmarks (Release, no sanitizers) into build-bench/;
#              RECORD=1 also writes the table into BENCHMARKS.md
# make fuzz    runs each fuzzer for FUZZ_SECONDS (default 60)
# make loadtest runs the voice relay at 10,000 clients, steps it through 50 to 2000
#              and runs it across a link that drops 2% and 5% of packets
# make install installs under PREFIX (default /usr/local), staged under DESTDIR if set
# make deb     builds the Debian packages into build-deb/ and checks them
# COUNTS_FILE=<file>: make test and make fuzz also write their counts there,
#              one line "passed failed skipped" (CI sums them)
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
RECORD ?=
V ?=
export FUZZ_SECONDS RECORD
# CMake's own makefiles recurse; their directory lines say nothing here.
MAKEFLAGS += --no-print-directory

.PHONY: all deps test test-plain test-asan test-tsan bench fuzz demo docs loadtest install deb clean

CONFIGURE = cmake -S . -B build -DCMAKE_INSTALL_PREFIX="$(PREFIX)" $(CMAKE_FLAGS)
BUILD = cmake --build build -j $(JOBS)

all: deps
ifeq ($(V),1)
	$(CONFIGURE)
	$(BUILD)
else
	@mkdir -p build
	@echo "make: building into build/ (log: build/build.log)"
	@{ $(CONFIGURE) && $(BUILD); } >build/build.log 2>&1 || \
	  { tail -n 40 build/build.log; echo "make: the build failed; full log in build/build.log"; exit 1; }
endif

deps:
	@scripts/deps.sh base java dotnet

# The suite builds the reference too, to fail on anything undocumented.
test: deps
	@scripts/deps.sh docs
	@scripts/test.sh

docs: deps
	@scripts/deps.sh docs
	@mkdir -p build
	@{ $(CONFIGURE) && cmake --build build --target docs; } >build/docs.log 2>&1 || \
	  { { grep ': \(warning\|error\): ' build/docs.log || tail -n 20 build/docs.log; } | head -n 40; \
	    echo "make: the reference failed; full log in build/docs.log"; exit 1; }
	@echo "docs: build/docs/html/index.html"

bench: deps
	@scripts/deps.sh bench
	@scripts/bench.sh

fuzz: deps
	@scripts/deps.sh fuzz
	@scripts/fuzz.sh

demo: all
	@scripts/demo.sh

loadtest: all
	@scripts/deps.sh loadtest
	@scripts/loadtest.sh

deb: deps
	@scripts/deps.sh deb
	@scripts/deb.sh

install: all
	DESTDIR="$(DESTDIR)" cmake --install build

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-deb
