// Fuzz target of the JSON readers of every bookkeeping file (the request bodies have a target of
// their own). Each input goes through all of them; none may throw, crash or trip a sanitizer,
// whatever the bytes (numbers that do not fit, deep nesting, repeated keys, NULs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/file_scope.hpp"
#include "media/scan.hpp"
#include "settings/item_meta.hpp"
#include "settings/session.hpp"
#include "settings/settings.hpp"
#include "settings/sources.hpp"
#include "util/json.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)settings::read_settings_text(text);
  auto list = settings::read_string_array_text(text);
  if (list)
    for (const auto& s : *list)
      if (s.find('\0') != std::string::npos) __builtin_trap();  // a path holding NUL got through
  (void)settings::read_pending_imports_text(text);
  // The sources-only reader of the session agrees with the whole reader.
  auto session = settings::read_session_text(text);
  auto sources = settings::read_session_sources_text(text);
  if (session.ok() != sources.ok() || (session && session->sources != *sources)) __builtin_trap();
  (void)settings::read_project(text);
  (void)settings::read_item_meta_text(text);
  (void)media::scan::load_probe_cache(text);
  (void)platform::shell::file_scope::read_persisted_text(text);

  // A shaped read never accepts text that the plain reader refuses.
  static const util::JsonShape shape{{"a", "b"}, {}, nullptr};
  if (util::parse_json_shaped(text, shape) && !util::parse_json(text)) __builtin_trap();
  return 0;
}
