# The two commands: `make run` starts the application, `make test` builds and runs every test.
# Both first run scripts/setup, which installs whatever is missing.
BUILD ?= build
JOBS ?= 8

.PHONY: setup configure build run test bench soak window-rss headless-rss clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/tolvane $(ARGS)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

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

clean:
	@rm -rf $(BUILD)
