# The two commands: `make run` starts the application, `make test` builds and runs every test.
# Both first run scripts/setup, which installs whatever is missing.
BUILD ?= build
JOBS ?= 8

.PHONY: setup configure build run test bench clean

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

clean:
	@rm -rf $(BUILD)
