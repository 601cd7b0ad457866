#include "platform/events.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace tolvane::platform::events {
namespace {

struct Hub {
  std::mutex mu;
  std::shared_ptr<WindowSink> sink;
  ListenerId next_id = 1;
  std::map<ListenerId, std::pair<std::string, std::shared_ptr<Listener>>> listeners;
};

Hub& hub() {
  static Hub* h = new Hub;  // outlives every thread that may still emit at exit
  return *h;
}

void deliver(std::string_view event, const json& payload, std::string text) {
  Hub& h = hub();
  std::shared_ptr<WindowSink> sink;
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(h.mu);
    sink = h.sink;
    for (auto& [id, entry] : h.listeners) {
      if (entry.first == event) targets.push_back(entry.second);
    }
  }
  if (sink) sink->emit_to_window(event, std::move(text));
  for (auto& l : targets) (*l)(payload);
}

}  // namespace

void set_window_sink(std::shared_ptr<WindowSink> sink) {
  std::lock_guard lock(hub().mu);
  hub().sink = std::move(sink);
}

void emit(std::string_view event, const json& payload) { deliver(event, payload, util::dump_compact(payload)); }

void emit(std::string_view event, const util::ordered_json& payload) {
  // The page gets the declared key order; listeners get the same value as a generic json.
  deliver(event, json::parse(util::dump_compact(payload)), util::dump_compact(payload));
}

ListenerId listen(std::string event, Listener listener) {
  std::lock_guard lock(hub().mu);
  const ListenerId id = hub().next_id++;
  hub().listeners.emplace(id, std::make_pair(std::move(event), std::make_shared<Listener>(std::move(listener))));
  return id;
}

void unlisten(ListenerId id) {
  std::lock_guard lock(hub().mu);
  hub().listeners.erase(id);
}

void emit_json(std::string_view event, std::string_view payload_json) {
  // Read with its key order, so the page sees the keys as the module wrote them.
  auto parsed = util::parse_ordered_json(payload_json);
  if (parsed) {
    emit(event, *parsed);
  } else {
    emit(event, json(std::string(payload_json)));
  }
}

void emit_json_to_window(std::string_view event, std::string_view payload_json) {
  std::shared_ptr<WindowSink> sink;
  {
    std::lock_guard lock(hub().mu);
    sink = hub().sink;
  }
  if (!sink) return;
  auto parsed = util::parse_ordered_json(payload_json);
  sink->emit_to_window(event, parsed ? util::dump_compact(*parsed) : util::dump_compact(json(std::string(payload_json))));
}

}  // namespace tolvane::platform::events
