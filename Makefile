# Front door of the build: what a newcomer types.  CMake + Ninja do the work.
BUILD      ?= build
PREFIX     ?= /usr/local
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The server tests where links' threads meet: waits on the store, front-ends, transactions,
# parked requests, restarts of the database, the shared connections and bulk writes.
TSAN_TESTS ?= --gtest_filter=RemoteWait*:FrontEnd*:*Txn*:LockTimeout*:PgRestart*:Counts*:FindBatching*:PgPool*:Bulk*
# On SQLite, where a large select is read by two threads at once.
TSAN_SQLITE_TESTS ?= --gtest_filter=SqlTest.ALarge*:HostileTest.AResult*
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= 2
# ccache, when it is there, keeps what earlier builds compiled for the next ones.  Paths
# are hashed relative to this checkout, so a fresh clone anywhere (CI's) reuses what any
# other clone of the same sources compiled.
LAUNCHER   := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps build check check-asan check-tsan format-check fuzz demo install package clean

all: build

deps:
	@scripts/setup-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_SANITIZE=ON $(LAUNCHER)

check-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# ztServer's threads under ThreadSanitizer, built with clang (which also checks the server
# lock's annotations): the server tests on PostgreSQL, where each link is served on a
# thread of its own, and those of large selects on SQLite.  Any report, in the server or
# in the tests, fails the check.
$(TSAN_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZT_TSAN=ON $(LAUNCHER)

check-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target ztServer server_e2e_tests
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	cd $(TSAN_BUILD) && ZT_TEST_STORE=postgresql \
	  TSAN_OPTIONS=log_path=$(abspath $(TSAN_BUILD))/tsan-reports/report:second_deadlock_stack=1 \
	  tests/e2e/server/server_e2e_tests $(TSAN_TESTS)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS=log_path=$(abspath $(TSAN_BUILD))/tsan-reports/report:second_deadlock_stack=1 \
	  tests/e2e/server/server_e2e_tests $(TSAN_SQLITE_TESTS)
	@if [ -n "$$(ls -A $(TSAN_BUILD)/tsan-reports)" ]; then \
	  cat $(TSAN_BUILD)/tsan-reports/*; echo "check-tsan: ThreadSanitizer reports above"; exit 1; fi

# Tracked sources as .clang-format wants them.
format-check: deps
	@scripts/check-format

# Every libFuzzer target for FUZZ_SECONDS (60) on its corpus under fuzz/corpus/.
fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz-pass $(FUZZ_BUILD)

demo: build
	@scripts/demo $(BUILD)

# PREFIX chooses where, DESTDIR stages the tree (make install DESTDIR=/tmp/stage).
# Both build only what they install (not the tests).
install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zt_installed
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages zt-clients, zt-server and libzt-dev in $(BUILD).
package: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zt_installed
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
