# Kelvo Patcher and KelvoMCP.
#   make demo   builds everything and shows both programs at work
#   make test   builds everything and runs every test
#   make bench  runs the benchmarks and prints their figures
#   make fuzz   runs every fuzz target for FUZZ_SECONDS (default 60) each

BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SUDO   := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# What a fresh Debian 12 machine lacks for building, testing and the demo.
# juce-modules-source brings the libcurl, FreeType and X11 development files.
APT_PACKAGES := cmake g++ make pkg-config git \
	juce-modules-source libfontconfig1-dev \
	libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev \
	libsodium-dev minisign libzstd-dev zstd libdivsufsort-dev bsdiff xdelta3 libmd4c-dev libmd4c-html0-dev \
	zip unzip tar gzip curl iproute2 strace time openssl ca-certificates \
	clang libclang-rt-14-dev llvm \
	xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core fonts-dejavu-extra
# Commands that may come from elsewhere than Debian (a newer Node.js, pyenv):
# their Debian packages are installed only when the command is missing.
COMMAND_PACKAGES := python3:python3 node:nodejs npm:npm

.PHONY: all deps node-deps build signed-variant sanitize-build sanitize-test fuzz-replay fuzz test bench demo clean

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	for cp in $(COMMAND_PACKAGES); do \
		command -v $${cp%%:*} >/dev/null 2>&1 || missing="$$missing $${cp#*:}"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "Installing:$$missing"; \
		$(SUDO) apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@$(MAKE) --no-print-directory -s node-deps

# Node packages for the tests against real MCP clients (pinned, not committed):
# installed when missing, and again when the lock file is newer than what npm
# last installed from it (its copy in node_modules/.package-lock.json).
MCP_CLIENT := tests/standin/mcp-client
node-deps:
	@if [ -f $(MCP_CLIENT)/package.json ] && { [ ! -d $(MCP_CLIENT)/node_modules ] \
			|| [ $(MCP_CLIENT)/package-lock.json -nt $(MCP_CLIENT)/node_modules/.package-lock.json ]; }; then \
		cd $(MCP_CLIENT) && npm ci --no-audit --no-fund --loglevel=error; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/CMakeCache.txt
	flock $(BUILD)/.lock cmake --build $(BUILD) -j$(JOBS)

# The tests and the demo also build the engine and patcher with a key of
# their own pinned; the key pair is made here, in the build folder, and is
# never committed.
SIGNING_KEY := $(abspath $(BUILD))/signing/minisign.pub

$(SIGNING_KEY):
	@mkdir -p $(@D)
	minisign -G -W -f -p $@ -s $(@D)/minisign.key >/dev/null

signed-variant: deps $(BUILD)/CMakeCache.txt $(SIGNING_KEY)
	@grep -qx 'KELVO_SIGNED_VARIANT_KEY_FILE:FILEPATH=$(SIGNING_KEY)' $(BUILD)/CMakeCache.txt \
		|| cmake -S . -B $(BUILD) -DKELVO_SIGNED_VARIANT_KEY_FILE=$(SIGNING_KEY)
	flock $(BUILD)/.lock cmake --build $(BUILD) -j$(JOBS)

# The sanitizer build: clang with AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's instrumentation, everything but the benchmarks, plus the fuzz targets.
SAN_BUILD    ?= build-asan
SAN_LOGS     := $(abspath $(SAN_BUILD))/sanitizer-logs
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := bridge_line http lookup signature unzip delta
SAN_FLAGS    := -O1 -gline-tables-only -DNDEBUG

# Every report stops the program that made it and is also written to a file in
# $(SAN_LOGS), so that a report in a child process whose end a test does not
# check still fails the run.
# strict_memcmp=0: memcmp is checked over the bytes it compares, not the whole
# length it is given; the binary diff's suffix search compares megabytes that
# way and would take minutes under the default.
SAN_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_memcmp=0:log_path=$(SAN_LOGS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(SAN_LOGS)/ubsan \
	ASAN_SYMBOLIZER_PATH=$(shell command -v llvm-symbolizer-14 || command -v llvm-symbolizer)

$(SAN_BUILD)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) -DKELVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SAN_FLAGS)" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$(SAN_FLAGS)"

# With the signed variant too, pinning the same test key as the first build's.
sanitize-build: deps $(SAN_BUILD)/CMakeCache.txt $(SIGNING_KEY)
	@grep -qx 'KELVO_SIGNED_VARIANT_KEY_FILE:FILEPATH=$(SIGNING_KEY)' $(SAN_BUILD)/CMakeCache.txt \
		|| cmake -S . -B $(SAN_BUILD) -DKELVO_SIGNED_VARIANT_KEY_FILE=$(SIGNING_KEY)
	flock $(SAN_BUILD)/.lock cmake --build $(SAN_BUILD) -j$(JOBS)

# Fails when any sanitizer report was written, and shows it.
define no_sanitizer_reports
	@if [ -n "$$(ls -A $(SAN_LOGS) 2>/dev/null)" ]; then \
		cat $(SAN_LOGS)/*; echo "Sanitizer reports above (in $(SAN_LOGS))."; exit 1; \
	fi
endef

sanitize-test: sanitize-build
	rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j$(JOBS)
	$(no_sanitizer_reports)

# Every seed and every input that once broke a target, run once through it.
fuzz-replay: sanitize-build
	rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@for t in $(FUZZ_TARGETS); do \
		files=$$(find fuzz/corpus/$$t tests/data/hostile/$$t -type f 2>/dev/null); \
		echo "fuzz_$$t: replaying $$(echo "$$files" | wc -w) inputs"; \
		$(SAN_ENV) $(SAN_BUILD)/bin/fuzz_$$t -timeout=10 $$files >$(SAN_BUILD)/fuzz-replay-$$t.log 2>&1 \
			|| { tail -n 40 $(SAN_BUILD)/fuzz-replay-$$t.log; exit 1; }; \
	done
	$(no_sanitizer_reports)

# Fuzzes each target for FUZZ_SECONDS from its seeds, the inputs that once broke it
# and what earlier runs found (kept in $(SAN_BUILD)/fuzz), JOBS targets at a time.
# A finding stops the run and is saved there as crash-*, timeout-* or leak-*.
fuzz: sanitize-build
	rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@$(MAKE) --no-print-directory -j$(JOBS) $(addprefix fuzz-target-,$(FUZZ_TARGETS))
	$(no_sanitizer_reports)

fuzz-target-%:
	@mkdir -p $(SAN_BUILD)/fuzz/$*
	@seeds=$$(for d in fuzz/corpus/$* tests/data/hostile/$*; do [ -d $$d ] && echo $$d; done); \
	$(SAN_ENV) $(SAN_BUILD)/bin/fuzz_$* -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
		-artifact_prefix=$(SAN_BUILD)/fuzz/$*- $(SAN_BUILD)/fuzz/$* $$seeds \
		>$(SAN_BUILD)/fuzz-$*.log 2>&1 \
		|| { tail -n 60 $(SAN_BUILD)/fuzz-$*.log; exit 1; }; \
	echo "fuzz_$*: $(FUZZ_SECONDS) s, $$(grep -E '^stat::number_of_executed_units' $(SAN_BUILD)/fuzz-$*.log | grep -oE '[0-9]+$$') runs"

# The whole suite, then again under the sanitizers, the replay and a short fuzz run.
test: signed-variant sanitize-build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory sanitize-test
	@$(MAKE) --no-print-directory fuzz-replay
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=20

bench: signed-variant
	@status=0; for b in bench/*/run.sh; do "$$b" "$(BUILD)" || status=1; done; exit $$status

demo: signed-variant
	tools/demo.sh "$(BUILD)"

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
