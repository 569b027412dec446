# Kelvo Patcher and KelvoMCP.
#   make demo   builds everything and shows both programs at work
#   make test   builds everything and runs every test
#   make bench  runs the benchmarks and prints their figures

BUILD  ?= build
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
SUDO   := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# What a fresh Debian 12 machine lacks for building, testing and the demo.
# juce-modules-source brings the libcurl, FreeType and X11 development files.
APT_PACKAGES := cmake g++ make pkg-config git \
	juce-modules-source libfontconfig1-dev \
	libgtest-dev libgmock-dev libbenchmark-dev libssl-dev zlib1g-dev \
	libsodium-dev minisign \
	zip unzip tar gzip curl \
	xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core
# Commands that may come from elsewhere than Debian (a newer Node.js, pyenv):
# their Debian packages are installed only when the command is missing.
COMMAND_PACKAGES := python3:python3 node:nodejs npm:npm

.PHONY: all deps node-deps build signed-variant test bench demo clean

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

# Node packages for the tests against a real MCP client (pinned, not committed).
node-deps:
	@if [ -f tests/standin/mcp-client/package.json ] && [ ! -d tests/standin/mcp-client/node_modules ]; then \
		cd tests/standin/mcp-client && npm ci --no-audit --no-fund --loglevel=error; \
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

test: signed-variant
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	@status=0; for b in bench/*/run.sh; do "$$b" "$(BUILD)" || status=1; done; exit $$status

demo: signed-variant
	tools/demo.sh "$(BUILD)"

clean:
	rm -rf $(BUILD)
