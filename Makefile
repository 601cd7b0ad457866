# The two commands: `make run` starts the application, `make test` builds and runs every test.
# Both first run scripts/setup, which installs whatever is missing: `make run` what building and
# running need, `make test` and the other test targets the test tools as well.
BUILD ?= build
JOBS ?= 8
SETUP_ARGS =

.PHONY: setup configure build run test bench soak window-rss headless-rss sanitize asan tsan clean

setup:
	@bash scripts/setup $(SETUP_ARGS)

# Targets that need the test tools (the setting reaches their prerequisites, setup among them).
test bench soak window-rss headless-rss sanitize asan tsan: SETUP_ARGS = --tests

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/tolvane $(ARGS)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --no-tests=error

bench: build
	@$(BUILD)/bench/tolvane_bench $(ARGS)

# The window under Xvfb on software rendering for MINUTES minutes of import, search, hover,
# preview and settings.
MINUTES ?= 60
soak: build
	@xvfb-run -a -s "-screen 0 1280x820x24" dbus-run-session -- bash bench/soak/window_soak.sh \
	  $(BUILD)/tolvane $(BUILD)/test-helpers/screen_colours $(MINUTES)

# The real window's resident memory on the main-road benchmark's library (TOLVANE_MAIN_BENCH_FRAMES
# frames, default 100000) after SEARCHES searches typed into the page, beside the memory probe's.
SEARCHES ?= 100
window-rss: build
	@xvfb-run -a -s "-screen 0 1280x820x24" /usr/bin/python3 bench/rss/window_rss.py $(BUILD) $(SEARCHES)

# The same library in the program started without its window (HEADLESS_ROUNDS starts, default 3):
# the first search after each start and the resident memory and its peak after SEARCHES searches.
headless-rss: build
	@/usr/bin/python3 bench/rss/window_rss.py $(BUILD) $(SEARCHES) --headless

# The unit suite under AddressSanitizer and UndefinedBehaviorSanitizer (asan), and the tests of
# the concurrent parts under ThreadSanitizer (tsan), each in a build folder of its own. Any
# finding fails its test.
ASAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
# The async runtime, the log, the servers and their job registry, the caches, the vector
# database's concurrent readers and writers, the text search's lanes, the passes and their
# batches, helper processes and folder watches. The face pass runs only its start: its runs are
# the data-parallel pool's and the model's work, which the sanitizer cannot follow, and take
# minutes each under it.
TSAN_TESTS ?= ^(AsyncMutex|Applog|CacheSlot|PassBatcher|TextSearch|Events|Runtime|Blocking|Child|RunProcess|Dispatcher|JobRegistry|ApiServerTest|CutRoutesTest|ShareServerTest|ShareSendFile|SharePermits|ShareServerPieces|LocalFiles|ProbeCache|ScanFolder|DamagedFiles|IndexingFixture|VecdbConcurrency|PassRegistry|StartPass|CaptionsPass|OcrPass|FacesPassStart|TextvecPass|SpeechSweep|PlacesPass|DirWatcher|FolderWatcherTest|ChangeForwarder|DownloadCancels|ModelDownload)\.
# ThreadSanitizer keeps the longest access history it can, so that a report whose other side ran
# on a third-party library's thread still shows that library and meets its suppression.
SANITIZER_ENV = UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan_suppressions.txt \
  TSAN_OPTIONS="second_deadlock_stack=1 history_size=7 suppressions=$(CURDIR)/tests/tsan_suppressions.txt"

# The tsan run's collector of oneTBB's hand-overs (cmake/sanitize.cmake).
TSAN_ITT_ENV = INTEL_LIBITTNOTIFY64=$(abspath $(TSAN_BUILD))/libtolvane_tsan_itt.so INTEL_ITTNOTIFY_GROUPS=sync

sanitize: asan tsan

asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DTOLVANE_SANITIZE=address,undefined
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target tolvane tolvane_tests tolvane_caption_tests
	@env $(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) -j $(JOBS) -L unit --output-on-failure --no-tests=error

tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DTOLVANE_SANITIZE=thread
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tolvane_tests
	@env $(SANITIZER_ENV) $(TSAN_ITT_ENV) ctest --test-dir $(TSAN_BUILD) -j $(JOBS) -L unit -R '$(TSAN_TESTS)' \
	  --output-on-failure --no-tests=error

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
