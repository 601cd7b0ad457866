# The two commands: `make run` starts the application, `make test` builds and runs every test.
# Both first run scripts/setup, which installs whatever is missing.
BUILD ?= build
JOBS ?= 8

.PHONY: setup configure build run test bench soak clean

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

clean:
	@rm -rf $(BUILD)
