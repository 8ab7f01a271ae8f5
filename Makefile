# Two commands do everything on a fresh Debian machine:
#   make check   installs what is missing, builds with sanitizers and runs every test
#   make demo    builds an optimised qor and the Python module, and runs them on a generated model
# and three install qor and the Python package like any tool and library:
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the optimised build under PREFIX
#   make deb     a Debian package (prefix /usr) in build/release/
#   make wheel   a wheel of the Python package in dist/
.PHONY: check ci-time demo deps deps-build deps-demo deps-check deps-ci-time deps-bench deps-fuzz deps-wheel build-check build-fuzz build-release fuzz bench tsan tsan-plane powercut clean install deb wheel

JOBS ?= $(shell nproc)
B := build
# What each job needs from Debian's packages; each target installs only its
# own list (what is missing of it), so the demo does not wait for the test
# and benchmark peers.
BUILD_PKGS := build-essential cmake ninja-build ccache pkg-config libfmt-dev libsqlite3-dev libssl-dev openssl \
              ca-certificates pybind11-dev python3-dev
DEMO_PKGS := $(BUILD_PKGS) python3-numpy
CHECK_PKGS := $(BUILD_PKGS) libgtest-dev libgmock-dev python3-pytest python3-numpy sqlite3 nginx-light mypy strace \
              python3-pip python3-setuptools python3-wheel python3-venv groff-base man-db
# `make ci-time` times `make check` with time(1).
CI_TIME_PKGS := $(CHECK_PKGS) time
BENCH_PKGS := $(BUILD_PKGS) libbenchmark-dev python3-numpy nginx-light curl aria2 ostree sqlite3 time strace
FUZZ_PKGS := $(BUILD_PKGS) clang-19 libclang-rt-19-dev
WHEEL_PKGS := $(BUILD_PKGS) python3-pip python3-setuptools python3-wheel python3-build
PREFIX ?= /usr/local

# install-missing <packages>: apt-get only what dpkg does not already have.
define install-missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing </dev/null >/dev/null; \
	fi
endef

deps: deps-check
deps-build:
	$(call install-missing,$(BUILD_PKGS))
deps-demo:
	$(call install-missing,$(DEMO_PKGS))
deps-check:
	$(call install-missing,$(CHECK_PKGS))
deps-ci-time:
	$(call install-missing,$(CI_TIME_PKGS))
deps-bench:
	$(call install-missing,$(BENCH_PKGS))
deps-fuzz:
	$(call install-missing,$(FUZZ_PKGS))
deps-wheel:
	$(call install-missing,$(WHEEL_PKGS))

build-fuzz: deps-fuzz
	@cmake -S . -B $(B)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 -DMV_FUZZ=ON >/dev/null
	@cmake --build $(B)/fuzz -j $(JOBS)

# Line tables only (-g1): sanitizer reports keep every frame's file and line,
# inlined ones included, and the compile skips the variable and type records
# that only a debugger reads (a sixth of a heavy file's compile time). -Og
# compiles the instrumented library in three fifths of -O1's time and its
# tests run as fast (the sanitizers' checks are most of their cost either way).
build-check: deps-check
	@cmake -S . -B $(B)/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DMV_SANITIZE=ON >/dev/null
	@cmake --build $(B)/check -j $(JOBS)

# One entry more than there are processors: a good part of the suite waits
# (on loopback peers, stated retry waits, writers it parks, filesystems it
# fills), and a processor left idle by a waiting entry is taken by the next.
check: build-check
	cd $(B)/check && ctest --output-on-failure -j $$(( $(JOBS) + 1 ))

# The cost of `make check` on a two-processor machine from a fresh clone of
# HEAD without a compiler cache, with its breakdown (CPUS=0,1 by default).
ci-time: deps-ci-time
	@sh bench/ci_time.sh $(CPUS)

# The optimised build: the program, the Python module and the documents
# (the benchmarks only under `make bench`, which turns them on in the same
# tree, so the library is compiled once for both).
RELEASE_CONFIGURE = cmake -S . -B $(B)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build-release: deps-build
	@$(RELEASE_CONFIGURE) -DMV_BENCH=OFF >/dev/null
	@cmake --build $(B)/release -j $(JOBS)

install: build-release
	DESTDIR="$(DESTDIR)" cmake --install $(B)/release

# A package's files live under /usr, where Debian's python3 finds the module.
deb: PREFIX = /usr
deb: build-release
	cd $(B)/release && cpack -G DEB

# Builds the extension through CMake in build/python-package.
wheel: deps-wheel
	/usr/bin/python3 -m build --no-isolation --wheel

# Only what the demo runs, qor and the Python module, and qor's command list
# and manual page (doc/ in the build tree), which cost a second beside them.
demo: deps-demo
	@$(RELEASE_CONFIGURE) >/dev/null
	@cmake --build $(B)/release -j $(JOBS) --target qor _quill qor_doc
	@sh demo/run $(B)/release

# Builds every benchmark program (the shell benchmarks in bench/ use them
# too) and runs the Google Benchmark ones.
bench: deps-bench
	@$(RELEASE_CONFIGURE) -DMV_BENCH=ON >/dev/null
	@cmake --build $(B)/release -j $(JOBS)
	@for b in $(B)/release/*_bench; do $$b; done

fuzz: build-fuzz
	@for t in $(B)/fuzz/*_fuzz; do n=$$(basename $$t); c=$(B)/fuzz-corpus/$$n; mkdir -p $$c; \
	  [ -d fuzz/corpus/$$n ] && cp -rn fuzz/corpus/$$n/. $$c/; \
	  $$t -max_total_time=$${SECONDS_EACH:-120} -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 $$c || exit 1; done

# Every writer cut before each of its syncs and at its end, with unsynced
# bytes dropped and with them turned to garbage (minutes; `make check` runs
# a sample; MV_POWERCUT_ALL=ops cuts before every operation).
powercut: build-check
	cd $(B)/check && MV_POWERCUT_ALL=$${MV_POWERCUT_ALL:-1} ctest -V -R '^powercut$$' --timeout 86400

TSAN_CONFIGURE = cmake -S . -B $(B)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DMV_TSAN=ON >/dev/null
# The plane tests load the stand-in CUDA driver from the build's fake-cuda/.
TSAN_ENV = LD_LIBRARY_PATH=$(CURDIR)/$(B)/tsan/fake-cuda

tsan: deps-check
	@$(TSAN_CONFIGURE)
	@cmake --build $(B)/tsan -j $(JOBS)
	cd $(B)/tsan && $(TSAN_ENV) ./morvelin_tests --gtest_filter='$(or $(TSAN_FILTER),*Ring*:*Concurrent*:*Thread*)'

# Every device plane test under ThreadSanitizer, in a test binary of their
# own (minutes; not part of check).
tsan-plane: deps-check
	@$(TSAN_CONFIGURE)
	@cmake --build $(B)/tsan -j $(JOBS) --target plane_tests
	cd $(B)/tsan && $(TSAN_ENV) ./plane_tests --gtest_brief=1

clean:
	rm -rf $(B) dist
