/*
 * Carries out desktop, project, metadata and library commands by calling the settings, cuts,
 * library and media modules and turning their answers into JSON or a `Status`. Metadata edits
 * follow one path: load the whole map, change one entry, write the map back. Requests to show a
 * file or folder go through a `FileManager`, whose desktop version asks over the session bus first
 * and falls back to the default application, waiting there for a limited time. Expected failures
 * come back as values: an error text, JSON null or a duration of 0.
 */
#include "app/shell.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "index/text.hpp"
#include "library/purge.hpp"
#include "cuts/projects.hpp"
#include "cuts/working.hpp"
#include "platform/events.hpp"
#include "shell/file_scope.hpp"
#include "shell/shell.hpp"
#include "media/scan.hpp"
#include "settings/item_meta.hpp"
#include "settings/session.hpp"
#include "settings/sources.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"

namespace tolvane::app {
namespace fs = std::filesystem;
using util::ordered_json;

namespace {

// Follows symbolic links, so a link whose target is gone counts as unreadable. Any other failure
// to query the path, such as a folder that may not be entered, also gives false.
bool metadata_readable(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Takes ownership of `err` and frees it, so callers must not touch it afterwards. `fallback` is
// used when GLib reported failure without an error object. The message is copied before the free.
Status gio_error(GError* err, std::string_view fallback) {
  std::string msg = err ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return fail(msg);
}

// org.freedesktop.FileManager1.<method>([uri], "").
Status file_manager_call(const char* method, const fs::path& target) {
  GError* err = nullptr;
  // The conversion accepts absolute paths only; a relative one ends here with GLib's message.
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &err);
  if (!uri) return gio_error(err, "not a local path");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_free(uri);
    return gio_error(err, "no session bus");
  }
  const gchar* uris[] = {uri, nullptr};
  // The call blocks this thread for at most 5000 ms waiting for the answer. The reply's content is
  // not used: having one at all means success, and it still has to be released.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  // The message holds its own copy of the URI, so the string can go before the reply is checked,
  // which covers both outcomes. The unref drops just this function's hold on the shared bus
  // connection.
  g_free(uri);
  g_object_unref(bus);
  if (!reply) return gio_error(err, "the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

// Opens a folder with the desktop's default application for folders.
Status open_with_default(const fs::path& folder) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
  if (!uri) return gio_error(err, "not a local path");
  // The closure may still run after this function has returned on a timeout, so it owns a copy of
  // the URI instead of pointing at GLib's buffer.
  std::string text(uri);
  g_free(uri);
  return call_opener(media::lossy_utf8(folder.native()), kOpenerLimit, [text = std::move(text)]() -> Status {
    GError* e = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &e))
      return gio_error(e, "no application opens folders");
    return {};
  });
}

}  // namespace

Status call_opener(std::string_view what, std::chrono::milliseconds limit, std::function<Status()> open) {
  // The promise is shared because either side may finish last: after a timeout the caller is gone
  // and the thread still needs somewhere to put its answer. For the same reason `open` must own
  // whatever it uses.
  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  std::thread([answer, open = std::move(open)] {
    Status st = fail("the desktop's opener failed");
    // An exception leaving a thread's function would terminate the process, so it becomes a failed
    // `Status` that the waiting caller receives.
    try {
      st = open();
    } catch (const std::exception& e) {
      st = fail(std::string("the desktop's opener failed: ") + e.what());
    }
    answer->set_value(std::move(st));
  }).detach();
  // This future comes from a promise, so destroying it on the timeout path does not block, as one
  // from `std::async` would.
  if (future.wait_for(limit) != std::future_status::ready) {
    // Whole seconds are written as such: 10000 gives "10 s", while 1500 gives "1500 ms".
    const auto ms = limit.count();
    return fail("the desktop's opener did not answer within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") + " (opening " +
                std::string(what) + ")");
  }
  return future.get();
}

// ---- item metadata ---------------------------------------------------------------------------

ordered_json get_item_meta(const platform::AppDirs& dirs, const std::string& path) {
  auto map = settings::shared_item_meta(dirs);
  // A path without an entry is answered with default metadata, so the caller gets a record either
  // way.
  auto it = map->find(path);
  return settings::item_meta_to_json(it == map->end() ? settings::ItemMeta{} : it->second);
}

Status set_item_meta(const platform::AppDirs& dirs, const std::string& path, const std::vector<std::string>& tags,
                     unsigned rating) {
  auto map = settings::load_item_meta(dirs);
  settings::ItemMeta entry;
  // Tags and rating are replaced as a whole, but the title belongs to `set_item_title` and has to
  // be carried over, or each rating change would lose it.
  if (auto it = map.find(path); it != map.end()) entry.title = it->second.title;
  entry.tags = tags;
  // Ratings above 5 are stored as 5; clamping before the cast keeps a value such as 256 from
  // wrapping to 0.
  entry.rating = static_cast<std::uint8_t>(std::min(rating, 5u));
  // An entry with no rating, tags or title says nothing beyond the default, so it is dropped
  // instead of stored.
  if (rating == 0 && tags.empty() && !entry.title) map.erase(path);
  else map[path] = std::move(entry);
  return settings::write_item_meta_json(dirs, map);
}

Status set_item_title(const platform::AppDirs& dirs, const std::string& path, const std::string& title) {
  auto map = settings::load_item_meta(dirs);
  settings::ItemMeta entry;
  // Starts from the existing entry so that tags and rating survive. Moving it out is fine because
  // the slot is erased or overwritten below.
  if (auto it = map.find(path); it != map.end()) entry = std::move(it->second);
  std::string trimmed = std::string(index::trim_unicode_space(title));
  // A title of spaces alone clears the stored title, which may in turn leave the entry empty and
  // have it erased.
  if (trimmed.empty()) entry.title.reset();
  else entry.title = std::move(trimmed);
  if (entry.tags.empty() && entry.rating == 0 && !entry.title) map.erase(path);
  else map[path] = std::move(entry);
  return settings::write_item_meta_json(dirs, map);
}

ordered_json list_item_titles(const platform::AppDirs& dirs) {
  // Created explicitly as an object: a default-constructed value would serialise as null when
  // there are no titles.
  ordered_json o = ordered_json::object();
  for (auto& [path, title] : settings::item_titles(dirs)) util::append_new_key(o, path, title);
  return o;
}

// ---- projects and sources --------------------------------------------------------------------

ordered_json list_sources(const platform::AppDirs& dirs) { return ordered_json(settings::read_sources(dirs)); }

ordered_json list_projects(const platform::AppDirs& dirs) {
  // Explicitly an array, so that having no projects gives [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& s : cuts::list_project_files(dirs))
    out.push_back(ordered_json::parse(settings::write_project_summary_json(s)));
  return out;
}

CommandResult save_project(const platform::AppDirs& dirs, const util::json& input) {
  auto in = settings::read_save_project_input(input);
  if (!in) return fail("invalid args `input` for command `save_project`: " + in.error());
  TOLVANE_TRY_ASSIGN(auto saved, cuts::save_project_file(dirs, *in));
  // The answer is built from what the save returned, not from the caller's input.
  return ordered_json::parse(settings::write_project_summary_json(saved));
}

ordered_json load_project(const platform::AppDirs& dirs, const std::string& id) {
  auto p = cuts::load_project_file(dirs, id);
  // A project that cannot be loaded is answered with JSON null, not with an error.
  if (!p) return nullptr;
  return ordered_json::parse(cuts::write_project_json(*p));
}

Status delete_project(const platform::AppDirs& dirs, const std::string& id) {
  TOLVANE_TRY_ASSIGN(auto path, cuts::project_file_path(dirs, id));
  std::error_code ec;
  // Looks at the entry itself without following a link, so a dangling link is still found and
  // removed.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return {};  // already gone
  // `remove` returns false without an error when the file vanished after the check above; that
  // counts as deleted.
  if (!fs::remove(path, ec) && ec) return fail(ec.message());
  return {};
}

void install_close_question(const platform::AppDirs& dirs) {
  // The closure keeps its own copy of `dirs`, since it is called long after this function has
  // returned.
  platform::shell::set_close_question([dirs] { return cuts::working_state_kept(dirs); }, kCloseRequestedEvent);
}

// ---- library folders -------------------------------------------------------------------------

CommandResult scan_library(const platform::AppDirs& dirs, const std::string& root) {
  media::scan::ScanEnv env;
  env.dirs = dirs;
  env.emit = platform::events::emit_json;
  return media::scan::scan_library(env, root);
}

platform::runtime::Task<CommandResult> remove_source(platform::AppDirs dirs, std::shared_ptr<settings::AppState> state,
                                                     std::string root) {
  TOLVANE_CO_TRY_ASSIGN(auto counts,
      co_await library::purge_source(std::move(dirs), std::move(root), std::move(state)));
  co_return ordered_json::parse(index::library_counts_json(counts));
}

platform::runtime::Task<CommandResult> load_library(platform::AppDirs dirs,
                                                    std::shared_ptr<settings::AppState> state) {
  TOLVANE_CO_TRY_ASSIGN(auto counts,
      co_await platform::runtime::blocking([&] { return library::library_counts(dirs, *state); }));
  if (!counts) co_return ordered_json(nullptr);
  co_return ordered_json::parse(index::library_counts_json(*counts));
}

double parse_duration_output(std::string_view out) {
  const std::string text = std::string(index::trim_unicode_space(media::lossy_utf8(out)));
  if (text.empty()) return 0;
  // from_chars: a decimal point whatever the process locale says.
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12.5\n" is trimmed and gives 12.5, while "N/A" and "12.5s"
  // both give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // `from_chars` accepts "nan" and negative numbers, so these need a check of their own.
  if (std::isnan(v) || v < 0) return 0;
  return v;
}

double audio_duration(const media::MediaTools& tools, const std::string& text) {
  const fs::path path = media::real_path(text);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  platform::ProcessOptions opts;
  // The output options strip the section wrapper and the key, leaving the bare number that
  // `parse_duration_output` expects.
  opts.argv = {tools.ffprobe, "-v", "quiet", "-protocol_whitelist", "file", "-show_entries", "format=duration",
               "-of", "default=nw=1:nk=1", media::ffmpeg_input(path)};
  opts.time_limit = tools.probe_limit;
  auto out = tools.runner->run(opts);
  if (!out) return 0;
  // A timeout is logged, since 0 alone would not tell it from a file without a known duration.
  if (out->timed_out) {
    util::applog::logger(util::log_target::kMedia)
        ->warn("audio_duration: {}", platform::timed_out_text(opts, media::lossy_utf8(path.native())));
    return 0;
  }
  return parse_duration_output(out->out);
}

// ---- desktop ---------------------------------------------------------------------------------

bool belongs_to_source(std::string_view path, std::string_view source) {
  if (path == source) return true;
  const char sep = source.find('\\') != std::string_view::npos ? '\\' : '/';
  std::string prefix(source);
  // The separator keeps siblings apart: "/a/lib" covers "/a/lib/x" but not "/a/library/x". A
  // source that already ends in one, such as "/", gets no second.
  if (prefix.empty() || prefix.back() != sep) prefix.push_back(sep);
  return path.starts_with(prefix);
}

// Sorts the sources first, because a path is reported missing only if it lies under a source that
// can be reached. With "/mnt/usb" unplugged, that source is listed as offline and its files are
// left out of `missing_paths`. An unreadable path under none of the sources is not reported.
LibraryStatus library_status(const std::vector<std::string>& sources, const std::vector<std::string>& paths) {
  LibraryStatus st;
  std::vector<std::string> online;
  for (const auto& s : sources) {
    if (metadata_readable(s)) online.push_back(s);
    else st.offline_sources.push_back(s);
  }
  for (const auto& p : paths) {
    if (metadata_readable(p)) continue;
    for (const auto& s : online) {
      if (belongs_to_source(p, s)) {
        st.missing_paths.push_back(p);
        // Stops at the first match, so a path under two nested sources is listed once.
        break;
      }
    }
  }
  return st;
}

ordered_json to_json(const LibraryStatus& s) {
  ordered_json o;
  o["offline_sources"] = s.offline_sources;
  o["missing_paths"] = s.missing_paths;
  return o;
}

FileManager desktop_file_manager() {
  FileManager fm;
  fm.show_folder = [](const fs::path& folder) -> Status {
    if (file_manager_call("ShowFolders", folder)) return {};
    return open_with_default(folder);
  };
  fm.show_item = [](const fs::path& item) -> Status {
    if (file_manager_call("ShowItems", item)) return {};
    // A bare file name has an empty parent path, which stands for the current folder.
    return open_with_default(item.parent_path().empty() ? fs::path(".") : item.parent_path());
  };
  return fm;
}

Status open_log_dir(const FileManager& fm, const fs::path& log_folder) {
  std::error_code ec;
  // An existing folder is no error here, so the log folder can be opened even before anything has
  // created it.
  fs::create_directories(log_folder, ec);
  if (ec) return fail(ec.message());
  auto st = fm.show_folder(log_folder);
  if (!st) return fail("Could not open the log folder (" + log_folder.string() + "): " + st.error());
  return {};
}

Status reveal_item(const FileManager& fm, const std::string& path) {
  if (!metadata_readable(path)) return fail("The file is no longer on disk.");
  // Made absolute because the conversion to a file URI rejects relative paths.
  return fm.show_item(fs::absolute(path));
}

std::string write_optional_path(const std::optional<std::string>& path) {
  if (!path) return "null";
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  // Read as unsigned: with a signed `char`, UTF-8 bytes such as 0xC3 would be negative, pass the
  // `< 0x20` test and index `hex` out of range. As it is, bytes from 0x20 up are copied unchanged,
  // apart from the quote and the backslash.
  for (unsigned char c : *path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvane::app
