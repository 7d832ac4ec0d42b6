# Thin wrapper over CMake: `make run` and `make test` work on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# Options of `make run`, after --convert: make run ARGS="--port 9000 -t 8"
ARGS ?=

.PHONY: all deps build build-asan runtime run package cluster test test-asan fresh-check fuzz soak bench clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The server and the programs it runs, without the tests, on the packages that running needs.
runtime:
	scripts/install-deps --run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target velmora-runtime

# Any audio that ffmpeg reads, on 127.0.0.1:8080 with the shipped model unless ARGS says other.
run: runtime
	$(BUILD)/velmora-server --convert $(ARGS)

# The Debian package, $(BUILD)/velmora-server_<version>_<arch>.deb, on the packages that
# building and packaging need (neither the test tools nor what running needs) and from the
# runtime targets alone: CPack copies what they built.
package:
	scripts/install-deps --build --package
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target velmora-runtime
	cd $(BUILD) && cpack -G DEB

# Several servers behind nginx (scripts/cluster), each started like make run's server: the
# cluster's options in CLUSTER, the servers' in ARGS, e.g.
# make cluster CLUSTER="--servers 4 --port 9000" ARGS="-m models/quav-base.en.bin".
CLUSTER ?=
cluster: runtime
	scripts/install-deps --run --cluster
	scripts/cluster --server-binary $(BUILD)/velmora-server $(CLUSTER) -- --convert $(ARGS)

# Every test on the ordinary build, then again on the sanitizer build so that memory faults
# and undefined behaviour fail the run.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j 4
	cd $(ASAN_BUILD) && ctest --output-on-failure --no-tests=error -j 4 -LE '$(ASAN_SKIP_LABELS)' \
	  -E '$(ASAN_SKIP)'

# The sanitizer build's tests alone (those that measure memory, which quarantine skews, left out).
test-asan: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure --no-tests=error -j 4 -LE '$(ASAN_SKIP_LABELS)' \
	  -E '$(ASAN_SKIP)'

# What the sanitizer build need not run a second time. Tests that measure memory, which its
# quarantine skews (no-sanitizer); the clients of other languages (README recipes, the hosted
# API's wire client) and the short soak, which drive the server's code through the same routes
# as the end-to-end tests it runs; and long scenarios: crowds of clients, audio at real-time
# pace, queues of long files, whose code is that of shorter tests it runs, and which a crowd
# only makes slower under the sanitizers; and what is about processes and files rather than
# memory: where the model is looked for, what is left behind when programs die, ffmpeg's
# messages, the key on every route (the access rules' unit tests run).
ASAN_SKIP_LABELS := no-sanitizer|clients|hosted_api
ASAN_SKIP := ^soak_short$$|^ModelLocation\.|^Leftovers\.|FfmpegSpeaksOnlyInDebugMode|^Operations/KeyedServer\.|SmallRoutesAnswerWithinASecondWhileFiftyTranscriptionsWait|ThreeMinutesStreamAsTheyAreRecognised|CrowdsOfSlowClientsAreCutOnTime|SlowClientsAreCutAfterTheRequestTimeout|SixteenClientsAtOnce|TheJoinedClipsAtRealTimeAndFourTimesAsFast|AShortClipIsServedBeforeTheLongFiles|InferencesPostedDuringReloadsAreServed|TellsAMonitorWhatTheServerDoesWhileItTranscribes|SigtermLetsTheTranscriptionsInFlightFinish

# The README's make run and install-deps in a fresh Debian 12 root made from Debian's packages
# (scripts/fresh-check; root, or sudo): what a machine that has every package already hides.
fresh-check:
	scripts/fresh-check

fuzz:
	scripts/install-deps --fuzz
	scripts/fuzz

soak: build
	scripts/soak

bench: build
	scripts/install-deps --bench
	bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-*
