// Named events from the back end: each emit goes to the main window's page (through the window
// sink that the desktop shell installs) and to every back-end listener of that name. Callable
// from any thread; modules that emit need no GUI headers.
//
//   events::emit("scan-progress", {{"done", 3}, {"total", 10}});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tolvane::platform::events {

using util::json;

// Where events for the page go. The shell's implementation hands them to the GUI thread.
class WindowSink {
 public:
  virtual ~WindowSink() = default;
  // `payload_json` is compact JSON text. Called on any thread; must not block.
  virtual void emit_to_window(std::string_view event, std::string payload_json) = 0;
};

// Installs (or, with nullptr, removes) the window sink. Events emitted without one reach only
// back-end listeners.
void set_window_sink(std::shared_ptr<WindowSink> sink);

// Emits one event to the window and to the back-end listeners of `event`. Listeners run on the
// calling thread, outside any lock of this module.
void emit(std::string_view event, const json& payload);
void emit(std::string_view event, const util::ordered_json& payload);

// Emits an event whose payload is already JSON text (as the modules' event callbacks give it).
void emit_json(std::string_view event, std::string_view payload_json);
// The same, to the main window's page only; back-end listeners do not hear it.
void emit_json_to_window(std::string_view event, std::string_view payload_json);

using ListenerId = std::uint64_t;
using Listener = std::function<void(const json& payload)>;

// Registers a back-end listener for one event name; the id removes it again.
ListenerId listen(std::string event, Listener listener);
void unlisten(ListenerId id);

}  // namespace tolvane::platform::events
