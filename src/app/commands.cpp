/*
 * Maps the command names the page sends to their bodies and runs them. A command's JSON payload is
 * checked against its argument list first, then the body gets the checked arguments and its result
 * goes back as compact JSON text or as an error text. Quick bodies run on the calling thread; task
 * bodies run as coroutines, and those that block are wrapped to run on the blocking pool. Bodies
 * read their arguments without testing presence again, because the check has stored a value or
 * null for each declared key. The table is built on first use and stays unchanged afterwards.
 */
#include "app/commands.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <limits>

#include "api/library.hpp"
#include "clip_tools/beat.hpp"
#include "clip_tools/erase.hpp"
#include "app/shell.hpp"
#include "api/tray.hpp"
#include "cuts/working.hpp"
#include "export/compose.hpp"
#include "export/nle.hpp"
#include "export/preview.hpp"
#include "settings/app_state.hpp"
#include "search/classify.hpp"
#include "media/covers.hpp"
#include "faces/pass.hpp"
#include "faces/people.hpp"
#include "library/files.hpp"
#include "index/indexing.hpp"
#include "places/places.hpp"
#include "library/purge.hpp"
#include "search/search.hpp"
#include "media/media.hpp"
#include "media/scan.hpp"
#include "speech/speech.hpp"
#include "captions/textvec_pass.hpp"
#include "app/services.hpp"
#include "speech/transcribe.hpp"
#include "tts/clone.hpp"
#include "tts/generate.hpp"
#include "app/updater.hpp"
#include "app/panic.hpp"
#include "settings/pending_open.hpp"
#include "export/preview_jobs.hpp"
#include "inference/models.hpp"
#include "platform/events.hpp"
#include "clip_tools/reframe.hpp"
#include "index/bench.hpp"
#include "search/query.hpp"
#include "settings/session.hpp"
#include "settings/settings.hpp"
#include "settings/sources.hpp"
#include "share/control.hpp"
#include "build_config.hpp"

namespace tolvane::app {
namespace {

using util::json;
using util::ordered_json;
namespace rt = platform::runtime;


// Gives only the reason; read_args puts the argument and command names in front of it.
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + util::describe_json_value(v) + ", expected " + std::string(expected);
}

// Reads an integer within [0, max]; the reason names the unsigned type as `type_name`.
Result<json> read_unsigned(const json& v, std::uint64_t max, std::string_view type_name) {
  // A payload built in code may hold a non-negative count as a signed integer.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    // For a port the limit is 65535: 65535 passes and 70000 is refused. An accepted value is
    // stored again as unsigned, whichever integer form it came in.
    if (n > max) return fail("invalid value: " + util::describe_json_value(v) + ", expected " + std::string(type_name));
    return json(n);
  }
  // Only negative integers get here: the type is right and the value is not, so the text says
  // "invalid value". A float, even 3.0, is not an integer to the JSON library and gets the type
  // error below.
  if (v.is_number_integer()) {
    return fail("invalid value: " + util::describe_json_value(v) + ", expected " + std::string(type_name));
  }
  return fail(invalid_type(v, type_name));
}

// Checks one value against its kind and returns the form to store. The optional kinds need no null
// case here, because read_args stores null for them before it would call this.
Result<json> read_one(ArgKind kind, const json& v) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      if (v.is_string()) return v;
      return fail(invalid_type(v, "a string"));
    case ArgKind::TextList:
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      for (const auto& e : v) {
        if (!e.is_string()) return fail(invalid_type(e, "a string"));
      }
      return v;
    case ArgKind::Number:
      // Integers are accepted and converted, so 3 is stored as 3.0 and the body can read a double
      // without looking at the JSON type.
      if (v.is_number()) return json(v.get<double>());
      return fail(invalid_type(v, "f64"));
    case ArgKind::OptWhole: return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
    case ArgKind::OptPort: return read_unsigned(v, 65535, "u16");
    case ArgKind::SmallWhole: return read_unsigned(v, 255, "u8");
    case ArgKind::OptBool:
      if (v.is_boolean()) return v;
      return fail(invalid_type(v, "a boolean"));
    // Lets through null, arrays and scalars alike. A body that declares this kind has to judge the
    // shape itself, as keep_working_state and export_nle do.
    case ArgKind::Any: return v;
    case ArgKind::Record:
      if (v.is_object()) return v;
      return fail(invalid_type(v, "a map"));
  }
  // A kind without a case above would pass its value unchecked, so a new ArgKind that needs a
  // check has to get its own case.
  return v;
}

// Arguments that name files or folders. A NUL byte in one would make the system act on the
// text before it, a different file, so such a value is refused.
bool names_a_path(std::string_view key) {
  // The NUL check goes by the argument's whole name, so a command that takes a path under a new
  // name needs that name added here.
  static constexpr std::string_view kPathKeys[] = {"path", "paths", "root", "sources", "folder", "file", "thumb"};
  return std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys);
}

// Arrays are searched at any depth, so a single bad entry in "paths" refuses the whole list rather
// than being dropped from it.
bool holds_nul_text(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const json& e) { return holds_nul_text(e); });
  return false;
}

// For these kinds a missing key and an explicit null mean the same, and the body sees null. Every
// other kind must be present; a list without entries has to be sent as an empty array.
bool is_optional(ArgKind k) {
  return k == ArgKind::OptText || k == ArgKind::OptWhole || k == ArgKind::OptPort || k == ArgKind::OptBool;
}

// The last step of a command: an error passes through unchanged, and a value becomes the text that
// the page receives. Dumping can throw, so run_command calls this inside its try block for the
// results of bodies.
Result<std::string> write_answer(CommandValue v) {
  TOLVANE_TRY_ASSIGN(auto value, std::move(v));
  return util::dump_compact(value);
}

// The answer for a table entry that has its name and arguments but no body. The arguments are
// still checked first, so a bad payload gets its own error instead of this one.
CommandValue not_available(std::string_view name) { return fail("not available yet: " + std::string(name)); }

// A body's JSON text as the answer value.
CommandValue json_text(const std::string& text) { return ordered_json::parse(text); }

// Fits functions that report only success or failure to the type a body returns: success is
// answered as JSON null, and an error keeps its text.
CommandValue null_or_error(Status st) {
  TOLVANE_TRY(st);
  return ordered_json(nullptr);
}

// Throws when the value is not an array of strings, so it is meant for arguments declared as
// TextList, which read_args has already checked.
std::vector<std::string> text_list(const json& v) { return v.get<std::vector<std::string>>(); }

// An empty string remains a present value here; only null, or another value that is not a string,
// becomes nullopt.
std::optional<std::string> opt_text(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// topK: 40 when absent; capped so that 3 × topK cannot overflow.
std::uint64_t top_k_arg(const json& v) {
  // An absent topK arrives as null, which is neither integer form, and so takes the default.
  if (!v.is_number_unsigned() && !v.is_number_integer()) return search::kDefaultTopK;
  // The unsigned read cannot turn -1 into a huge count, because OptWhole has already refused
  // negative numbers.
  return std::min<std::uint64_t>(v.get<std::uint64_t>(), search::kMaxTopK);
}


// Where the model files are: "models" in the context's app data folder, then the build-time
// project folder.
inference::models::ModelLocations model_locations(const CommandContext& c) {
  // Starts from the system locations and replaces the data folder only when the context can name
  // one. If that lookup fails, the system's value stays and the command goes on.
  auto where = inference::models::ModelLocations::system();
  if (auto data = c.dirs.app_data()) where.app_data = *data;
  where.table = c.model_catalogue;
  return where;
}

// The embedding model's settings and folders for one command.
index::model::ModelApp model_app(const CommandContext& c) { return {c.dirs, model_locations(c)}; }

// The sharing server's application: the one the setup step registered, or one built on the
// command's folders with the application's search.
share::ShareApp share_app_for(const CommandContext& c) {
  // A registered application wins over one built here, so the command then acts with the settings
  // and search that the setup step gave it.
  if (auto app = share::registered_share_app()) return *app;
  // The fallback puts the same folders into both halves, the API part and the environment. Its
  // search backend is the default one wrapped by guest_backend, not the default one alone.
  share::ShareApp app;
  app.api = api::ApiApp{c.state, c.dirs, model_locations(c), build::kVersion,
                        std::make_shared<const api::ApiBackend>(
                            api::guest_backend(api::default_backend(c.dirs, c.state), c.dirs))};
  app.env.dirs = c.dirs;
  return app;
}

// The clip tools' folders, models and helper programs for one command.
clip_tools::reframe::ToolEnv clip_tool_env(const CommandContext& c) {
  clip_tools::reframe::ToolEnv env;
  env.dirs = c.dirs;
  env.models = model_locations(c);
  return env;
}

using K = ArgKind;

// Leaves the task body null and sets the task flag to false. run_command picks the path by the
// flag and only then looks at the body, so an entry made without one answers "not available yet".
CommandSpec quick(std::string name, std::vector<ArgSpec> args, QuickBody body = nullptr) {
  return CommandSpec{std::move(name), false, std::move(args), std::move(body), nullptr};
}

// The counterpart of quick: the flag is true, and only the task body is filled. A body that waits
// for disk, network or a dialog belongs here, since a quick one would hold the calling thread
// meanwhile.
CommandSpec task(std::string name, std::vector<ArgSpec> args, TaskBody body = nullptr) {
  return CommandSpec{std::move(name), true, std::move(args), nullptr, std::move(body)};
}

// Argument lists that several commands take.
struct SharedArgs {
  std::vector<ArgSpec> none;
  std::vector<ArgSpec> path{{"path", K::Text}};
  std::vector<ArgSpec> id{{"id", K::Text}};
  std::vector<ArgSpec> root{{"root", K::Text}};
  std::vector<ArgSpec> paths{{"paths", K::TextList}};
  // Both searches share this list. Keys are matched exactly, so "topk" would count as absent and
  // the default number of hits would be used without an error.
  std::vector<ArgSpec> query{{"query", K::Text}, {"topK", K::OptWhole}, {"folder", K::OptText}};
};

using Table = std::vector<CommandSpec>;

// The application's own: readiness, cache sizes, links, pending imports and files to open.
void add_app_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("app_ready", args.none, [](const json&, const CommandContext&) -> CommandValue {
        return ordered_json("Tolvane backend ready");
      }),
      quick("cache_info", args.none, [](const json&, const CommandContext& c) {
        return json_text(library::cache_sizes_json(library::cache_sizes(c.dirs)));
      }),
      quick("open_external", {{"url", K::Text}}, [](const json& a, const CommandContext&) {
        return open_external(a["url"].get<std::string>());
      }),
      quick("pending_imports", args.none, [](const json&, const CommandContext& c) {
        return json_text(settings::pending_imports_command(c.dirs));
      }),
      quick("take_pending_open", args.none, [](const json&, const CommandContext&) -> CommandValue {
        auto text = settings::take_pending_open();
        // Null tells the page that nothing is waiting, which an empty string would leave open.
        return text ? ordered_json(*text) : ordered_json(nullptr);
      }),
  });
}

// The sharing server's state and settings.
void add_share_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("share_status", args.none,
           [](json, CommandContext c) { return share::share_status_command(share_app_for(c)); }),
      task("share_new_code", args.none, [](json, CommandContext c) { return share::share_new_code(share_app_for(c)); }),
      task("share_update", {{"enabled", K::OptBool}, {"port", K::OptPort}, {"code", K::OptText}},
           [](json a, CommandContext c) {
             // Both stay empty unless the page sent a value, so share_apply can tell "not
             // mentioned" from false or from port 0.
             std::optional<bool> enabled;
             std::optional<std::uint16_t> port;
             if (a["enabled"].is_boolean()) enabled = a["enabled"].get<bool>();
             // The narrowing loses nothing, because OptPort has already limited the number to
             // 65535.
             if (a["port"].is_number()) port = a["port"].get<std::uint16_t>();
             return share::share_apply(share_app_for(c), enabled, port, opt_text(a["code"]));
           }),
  });
}

// The page's log lines and the log folder.
void add_log_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("log_frontend", {{"level", K::Text}, {"message", K::Text}},
            [](const json& a, const CommandContext&) -> CommandValue {
              log_frontend(a["level"].get<std::string>(), a["message"].get<std::string>());
              return ordered_json(nullptr);
            }),
      quick("open_log_dir", args.none, [](const json&, const CommandContext&) {
        return null_or_error(app::open_log_dir(app::desktop_file_manager(), platform::log_dir()));
      }),
  });
}

// The library's sources as the page shows them, and files shown in the file manager.
void add_source_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("library_status", {{"sources", K::TextList}, {"paths", K::TextList}},
            [](const json& a, const CommandContext&) -> CommandValue {
              return app::to_json(app::library_status(text_list(a["sources"]), text_list(a["paths"])));
            }),
      quick("reveal_item", args.path, [](const json& a, const CommandContext&) {
        return null_or_error(app::reveal_item(app::desktop_file_manager(), a["path"].get<std::string>()));
      }),
      quick("list_sources", args.none,
            [](const json&, const CommandContext& c) -> CommandValue { return app::list_sources(c.dirs); }),
  });
}

// Saved projects and the editor's unsaved work.
void add_project_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("list_projects", args.none,
            [](const json&, const CommandContext& c) -> CommandValue { return app::list_projects(c.dirs); }),
      quick("save_project", {{"input", K::Record}},
            [](const json& a, const CommandContext& c) { return app::save_project(c.dirs, a["input"]); }),
      quick("load_project", args.id,
            [](const json& a, const CommandContext& c) -> CommandValue {
              return app::load_project(c.dirs, a["id"].get<std::string>());
            }),
      quick("delete_project", args.id,
            [](const json& a, const CommandContext& c) {
              return null_or_error(app::delete_project(c.dirs, a["id"].get<std::string>()));
            }),
      // The editor's unsaved work: an object keeps it, null drops it. The write waits for the
      // disk, so it runs on the blocking pool; the page sends one at a time.
      task("keep_working_state", {{"state", K::Any}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // The kind Any is not optional, so a payload without the key is refused before this
             // body runs. Only an explicit null reaches the drop below, and a forgotten argument
             // cannot erase the saved work.
             const json& state = a["state"];
             if (state.is_null()) return null_or_error(cuts::drop_working_state(c.dirs));
             if (!state.is_object()) {
               // Any lets arrays, texts and numbers through, so the refusal is written here, in
               // the same form that read_args uses for its own errors.
               return fail("invalid args `state` for command `keep_working_state`: " + invalid_type(state, "a map or null"));
             }
             return null_or_error(cuts::keep_working_state(c.dirs, state));
           })),
      quick("load_working_state", args.none,
            [](const json&, const CommandContext& c) -> CommandValue {
              // Goes through text to turn the loaded state into the ordered JSON type that answers
              // use. The dump and the parse both walk the whole state, so the cost grows with its
              // size.
              return ordered_json::parse(util::dump_compact(cuts::load_working_state(c.dirs)));
            }),
  });
}

// The main window and the preview player.
void add_window_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      // The page's answer to the close question (or a close of its own): the window closes.
      quick("close_window", args.none, [](const json&, const CommandContext&) -> CommandValue {
        platform::shell::close_main_window();
        return ordered_json(nullptr);
      }),
      quick("cancel_preview", args.path, [](const json& a, const CommandContext&) -> CommandValue {
        // The page gets null whatever cancel_preview finds, so this answer does not tell it
        // whether a preview was running for that path.
        exporter::cancel_preview(exporter::preview_jobs(), a["path"].get<std::string>());
        return ordered_json(nullptr);
      }),
  });
}

// An item's tags, rating and title.
void add_item_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("get_item_meta", args.path,
            [](const json& a, const CommandContext& c) -> CommandValue {
              return app::get_item_meta(c.dirs, a["path"].get<std::string>());
            }),
      quick("set_item_meta", {{"path", K::Text}, {"tags", K::TextList}, {"rating", K::SmallWhole}},
            [](const json& a, const CommandContext& c) {
              // SmallWhole has limited the rating to 0 to 255 and no further: 200 passes the
              // argument check and reaches set_item_meta as 200.
              return null_or_error(app::set_item_meta(c.dirs, a["path"].get<std::string>(), text_list(a["tags"]),
                                                      a["rating"].get<unsigned>()));
            }),
      quick("set_item_title", {{"path", K::Text}, {"title", K::Text}},
            [](const json& a, const CommandContext& c) {
              return null_or_error(
                  app::set_item_title(c.dirs, a["path"].get<std::string>(), a["title"].get<std::string>()));
            }),
      quick("list_item_titles", args.none,
            [](const json&, const CommandContext& c) -> CommandValue { return app::list_item_titles(c.dirs); }),
  });
}

// Scanning, loading and removing library folders, and the picks and probes around them.
void add_library_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("scan_library", args.root, on_blocking_pool([](const json& a, const CommandContext& c) {
             return app::scan_library(c.dirs, a["root"].get<std::string>());
           })),
      task("remove_source", args.root, [](json a, CommandContext c) {
        // This lambda is not a coroutine; it only makes the task and returns it. Its parameters
        // end at that return, so whatever the task uses after its first suspension has to be owned
        // by the task itself.
        return app::remove_source(c.dirs, c.state, a["root"].get<std::string>());
      }),
      task("load_library", args.none, [](json, CommandContext c) { return app::load_library(c.dirs, c.state); }),
      quick("audio_duration", args.path, [](const json& a, const CommandContext&) -> CommandValue {
        return ordered_json(app::audio_duration(media::default_media_tools(), a["path"].get<std::string>()));
      }),
      task("pick_folder", args.none, on_blocking_pool([](const json&, const CommandContext&) -> CommandValue {
             // The picker waits for an answer from a dialog on the GUI thread, so it must not run
             // there. Its result is written as JSON text first, which gives either a string or
             // null when parsed.
             return ordered_json::parse(app::write_optional_path(api::pick_folder_blocking()));
           })),
  });
}

// The application's updates.
void add_update_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("check_update", args.none, on_blocking_pool([](const json&, const CommandContext& c) {
             return updater::check_update(updater::application_config(), c.dirs);
           })),
      task("install_update", args.none, on_blocking_pool([](const json&, const CommandContext& c) {
             return updater::install_update(updater::application_config(), c.dirs);
           })),
  });
}

// Searches and the frames of a file.
void add_search_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("search", args.query, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // Takes the embedding model's settings and folders in addition to the query, which
             // the text search below does not. An error leaves here with its own text, before
             // anything is serialized.
             TOLVANE_TRY_ASSIGN(auto hits,
                 search::semantic_search(c.dirs, *c.state, a["query"].get<std::string>(), top_k_arg(a["topK"]),
                                        opt_text(a["folder"]), model_app(c)));
             return json_text(index::serialize_shot_list(hits));
           })),
      task("search_text", args.query, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // Searches the texts that library_text_sources gathers for this call. The hits go
             // through the same serializer as those of the search command, so the page can read
             // both answers in one way.
             TOLVANE_TRY_ASSIGN(auto hits,
                 search::text_search(a["query"].get<std::string>(), top_k_arg(a["topK"]), opt_text(a["folder"]),
                                    search::library_text_sources(c.dirs, *c.state)));
             return json_text(index::serialize_shot_list(hits));
           })),
      task("expand_query", {{"script", K::Text}}, on_blocking_pool([](const json& a, const CommandContext& c) {
             return json_text(search::expand_query(c.dirs, a["script"].get<std::string>(), *c.chat_keys));
           })),
      task("get_frames", args.path, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto frames, search::get_frames(c.dirs, *c.state, a["path"].get<std::string>()));
             return json_text(frames);
           })),
  });
}

// The settings and the saved session.
void add_settings_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("get_settings", args.none,
            [](const json&, const CommandContext& c) { return json_text(settings::get_settings(c.dirs, *c.chat_keys)); }),
      // A task: writing the key may wait on the keyring's prompt for the user.
      task("save_settings", {{"settings", K::Record}}, on_blocking_pool([](const json& a, const CommandContext& c) {
             // Only the outer shape has been checked by now: settings is an object, but its fields
             // are passed to save_settings as the page sent them.
             return null_or_error(settings::save_settings(c.dirs, *c.state, a["settings"], *c.chat_keys));
           })),
      quick("save_session", {{"sources", K::TextList}, {"items", K::Any}},
            [](const json& a, const CommandContext& c) {
              // The items argument is declared as Any, so null or a single object also gets as far
              // as save_session.
              return null_or_error(settings::save_session(c.dirs, text_list(a["sources"]), a["items"]));
            }),
      quick("load_session", args.none,
            [](const json&, const CommandContext& c) { return json_text(settings::load_session(c.dirs)); }),
  });
}

// The cache and the removal of library items.
void add_removal_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("clear_cache", args.none, [](json, CommandContext c) -> rt::Task<CommandValue> {
        // The body is a coroutine of its own, unlike that of load_library, because the result has
        // to be wrapped as JSON after the wait.
        co_return ordered_json(co_await library::clear_cache(c.dirs, c.state));
      }),
      task("trash_items", args.paths, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto out, library::trash_items(c.dirs, *c.state, text_list(a["paths"])));
             return json_text(library::trash_outcome_json(out));
           })),
      task("remove_items", {{"paths", K::TextList}, {"exclude", K::OptBool}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // An absent exclude arrives as null and counts as false. The type test has to come
             // first, since reading a bool from null throws.
             TOLVANE_TRY_ASSIGN(auto out, library::remove_items(c.dirs, *c.state, text_list(a["paths"]),
                                                                a["exclude"].is_boolean() && a["exclude"].get<bool>()));
             return json_text(index::library_counts_json(out));
           })),
  });
}

// Model downloads, the installed models and the machine's benchmark.
void add_model_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("download_model", args.id, on_blocking_pool([](const json& a, const CommandContext& c) {
             // Occupies a blocking thread for the whole download. Progress goes out as events, and
             // the callback is how a finished model starts the background work that it makes
             // possible.
             return null_or_error(inference::models::download_model(c.state->download_cancels, a["id"].get<std::string>(),
                                                         model_locations(c), platform::events::emit_json,
                                                         [](inference::models::BackgroundPass pass) {
                                                           // Speech and text vectors have starters of their
                                                           // own, while captions, text recognition and faces
                                                           // share one that takes the pass as its argument. A
                                                           // pass value named in none of these tests starts
                                                           // nothing.
                                                           if (pass == inference::models::BackgroundPass::Speech)
                                                             speech::start_speech_pass();
                                                           if (pass == inference::models::BackgroundPass::TextVectors)
                                                             captions::textvec::start_textvec_pass();
                                                           if (pass == inference::models::BackgroundPass::Captions ||
                                                               pass == inference::models::BackgroundPass::TextRecognition ||
                                                               pass == inference::models::BackgroundPass::Faces)
                                                             start_pass_enabled_by(pass);
                                                         }));
           })),
      quick("cancel_download", args.id, [](const json& a, const CommandContext& c) -> CommandValue {
        // Reaches a running download through the same download_cancels object and model id that
        // download_model was given. Being a quick command, it needs no free thread of the blocking
        // pool, which the download itself is using.
        inference::models::cancel_download(c.state->download_cancels, a["id"].get<std::string>());
        return ordered_json(nullptr);
      }),
      quick("installed_models", args.none, [](const json&, const CommandContext& c) -> CommandValue {
        return ordered_json::parse(util::dump_compact(inference::models::installed_models(model_locations(c))));
      }),
      task("benchmark_machine", args.none, on_blocking_pool([](const json&, const CommandContext& c) -> CommandValue {
             index::model::ModelApp app = model_app(c);
             TOLVANE_TRY_ASSIGN(auto report, index::benchmark_machine(*c.state, app));
             return json_text(report);
           })),
  });
}

// Covers, recorded dates and the indexing of a folder.
void add_index_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("best_covers", args.none, on_blocking_pool([](const json&, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto covers, media::covers::best_covers(c.dirs, *c.state));
             return json_text(media::covers::covers_json(covers));
           })),
      task("recorded_date", {{"path", K::Text}, {"kind", K::Text}},
           on_blocking_pool([](const json& a, const CommandContext&) -> CommandValue {
             return media::recorded_date_json(media::default_media_tools(),
                                              media::real_path(a["path"].get<std::string>()),
                                              a["kind"].get<std::string>());
           })),
      task("index_source", args.root, [](json a, CommandContext c) -> rt::Task<CommandValue> {
        index::IndexEnv env = api::library_index_env(c.dirs, c.state);
        // Set after library_index_env has filled the environment, so the model locations of this
        // command replace whatever that call chose.
        env.model = model_app(c);
        std::string root = a["root"].get<std::string>();
        // The job is made in a statement of its own and awaited in the next, the same split as in
        // tts_generate. Passing set_tray_status lets the job rewrite the tray's status line, which
        // does nothing while no status item is stored.
        auto pass = api::index_folder_as_job(env, root, c.state, api::set_tray_status);
        TOLVANE_CO_TRY_ASSIGN(auto counts, co_await std::move(pass));
        co_return json_text(index::library_counts_json(counts));
      }),
  });
}

// Classification, one item's analysis and transcription.
void add_analysis_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      // The page asks without paths at start and fetches the paths of a chosen entry with
      // classify_paths: at a million frames the whole answer is tens of megabytes.
      task("classify", {{"with_paths", K::OptBool}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto out, search::classify::classify_shared(model_app(c), *c.state));
             // Absent means true here, the reverse of exclude in remove_items. With null the first
             // half is already true; with false the first half is false and the second reads
             // false, so the paths are left out.
             const bool with_paths = !a["with_paths"].is_boolean() || a["with_paths"].get<bool>();
             return json_text(search::classify::classify_json(*out, with_paths));
           })),
      task("classify_paths",
           {{"dim", K::Text}, {"keys", K::TextList}, {"offset", K::OptWhole}, {"limit", K::OptWhole}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // The name is parsed before the classification is fetched, so an unknown list is
             // refused without paying for that work.
             const auto dim = search::classify::parse_dimension(a["dim"].get<std::string>());
             if (!dim) return fail("unknown classification list: " + a["dim"].get<std::string>());
             TOLVANE_TRY_ASSIGN(auto out, search::classify::classify_shared(model_app(c), *c.state));
             // Replaces an absent number by the caller's choice: 0 for the offset, so paging
             // starts at the front, and the largest size for the limit, so that no practical limit
             // applies.
             auto whole = [](const json& v, std::size_t absent) {
               return v.is_number() ? static_cast<std::size_t>(v.get<std::uint64_t>()) : absent;
             };
             const auto page = search::classify::paths_of(*out, *dim, text_list(a["keys"]), whole(a["offset"], 0),
                                                         whole(a["limit"], std::numeric_limits<std::size_t>::max()));
             return json_text(search::classify::path_page_json(page));
           })),
      task("analyze_item", {{"thumb", K::Text}, {"file", K::OptText}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto out, search::classify::analyze_item(model_app(c), *c.state,
                                                                        a["thumb"].get<std::string>(), opt_text(a["file"])));
             return json_text(search::classify::item_analysis_json(out));
           })),
      task("transcribe_audio", args.path, on_blocking_pool([](const json& a, const CommandContext&) -> CommandValue {
             // The command's context plays no part here; transcribe_context supplies the
             // surroundings, so folders set only in the context do not reach this command.
             TOLVANE_TRY_ASSIGN(auto out,
                 speech::transcribe::transcribe_audio(transcribe_context(), a["path"].get<std::string>()));
             return json_text(out);
           })),
  });
}

// The people found in the library.
void add_people_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("list_people", args.none, on_blocking_pool([](const json&, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto people, faces::people_summaries(c.dirs, *c.state));
             return faces::people_json(people);
           })),
      task("rename_person", {{"id", K::Text}, {"name", K::Text}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // Answers with a list of people in the form list_people uses, so the page can redraw
             // from this answer without a second call.
             TOLVANE_TRY_ASSIGN(auto people, faces::rename_person(c.dirs, *c.state, a["id"].get<std::string>(),
                                                                         a["name"].get<std::string>()));
             return faces::people_json(people);
           })),
      task("person_clips", args.id, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto clips, faces::find_person_clips(c.dirs, *c.state, a["id"].get<std::string>()));
             return json_text(index::serialize_shot_list(clips));
           })),
  });
}

// The places of library items.
void add_place_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      task("list_places", args.none, on_blocking_pool([](const json&, const CommandContext& c) -> CommandValue {
             // The list comes back behind a pointer and is written from there without a copy being
             // made here. set_place and clear_place return theirs by value, and all three answers
             // have the same form.
             TOLVANE_TRY_ASSIGN(auto out, places::places_list_shared(c.dirs, *c.state));
             return places::places_list_json(*out);
           })),
      task("set_place", {{"paths", K::TextList}, {"lat", K::Number}, {"lon", K::Number}},
           on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // Number has made doubles of both coordinates but has applied no range, so an integer
             // 91 arrives at set_place as 91.0.
             TOLVANE_TRY_ASSIGN(auto out,
                 places::set_place(c.dirs, *c.state, text_list(a["paths"]), a["lat"].get<double>(),
                                          a["lon"].get<double>()));
             return places::places_list_json(out);
           })),
      task("clear_place", args.paths, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto out, places::clear_place(c.dirs, *c.state, text_list(a["paths"])));
             return places::places_list_json(out);
           })),
  });
}

// Films, editor projects and preview copies.
void add_export_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      // `req` may also come in its positional (array) form: the request reader judges it. The
      // composer blocks while ffmpeg runs, so it runs on the blocking pool.
      task("export_timeline", {{"req", K::Any}}, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // The composer gets the raw request and reads it itself, so its error text goes to
             // the page as it stands. The command below reads first and writes afterwards, in two
             // steps.
             TOLVANE_TRY_ASSIGN(auto out, exporter::export_timeline(c.dirs, a["req"]));
             return ordered_json(out);
           })),
      // `req` may also come in its positional (array) form: the request reader judges it. The
      // writer probes every clip, so it runs on the blocking pool and keeps the command thread free.
      task("export_nle", {{"req", K::Any}}, on_blocking_pool([](const json& a, const CommandContext&) -> CommandValue {
             auto req = exporter::read_NleRequest(a["req"]);
             // Reading is a separate step so that a malformed request can be reported in the form
             // of an argument error. A failure while writing the project keeps its own text, which
             // tells the two cases apart.
             if (!req) return fail("invalid args `req` for command `export_nle`: " + req.error());
             TOLVANE_TRY_ASSIGN(auto out, exporter::write_nle_project(*req));
             return ordered_json(out);
           })),
      task("preview_proxy", args.path, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto proxy, exporter::preview_transcode(c.dirs, a["path"].get<std::string>()));
             return ordered_json(proxy);
           })),
  });
}

// Narration voices and their generation.
void add_tts_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      quick("tts_voices", args.none, [](const json&, const CommandContext& c) -> CommandValue {
        return tts::tts_voices(c.dirs, model_locations(c));
      }),
      // The narration request may also come as an array, so the module reads it.
      task("tts_generate", {{"req", K::Any}}, [](json a, CommandContext c) -> rt::Task<CommandValue> {
        // A request that cannot be read ends the command here with the reader's own text, before
        // any voice folder or model is looked up.
        TOLVANE_CO_TRY_ASSIGN(auto req, tts::read_tts_request(a["req"]));
        tts::NarrationContext narration{tts::VoiceContext::with_dirs(c.dirs, c.resource_dir), model_locations(c)};
        // The call is made apart from the co_await: g++ 12 mishandles temporaries across it.
        auto generation = tts::tts_generate(std::move(narration), std::move(req));
        TOLVANE_CO_TRY_ASSIGN(auto done, co_await std::move(generation));
        co_return tts::to_json(done);
      }),
      // The sample request may also come as a one-element array, so the module reads it.
      task("tts_set_clone", {{"req", K::Any}}, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
        TOLVANE_TRY_ASSIGN(auto path, tts::read_clone_request(a["req"]));
        return null_or_error(tts::tts_set_clone(tts::VoiceContext::with_dirs(c.dirs, c.resource_dir), path));
      })),
  });
}

// The clip tools.
void add_clip_tool_commands(Table& t, const SharedArgs& args) {
  t.insert(t.end(), {
      // The clip tools run on the blocking pool: they wait for ffmpeg and the model for a long
      // time. `req` may come in its positional (array) form, so the module reads it.
      task("erase_clip", {{"req", K::Any}}, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             // The same two steps as in export_nle: the reader's reason gets the argument prefix
             // here because Any has skipped the check in read_args, and no tool environment is
             // built for a bad request.
             auto r = clip_tools::erase::read_request(a["req"]);
             if (!r) return fail("invalid args `req` for command `erase_clip`: " + r.error());
             TOLVANE_TRY_ASSIGN(auto out, clip_tools::erase::erase_clip(clip_tool_env(c), *r));
             return ordered_json(out);
           })),
      task("reframe_clip", {{"req", K::Any}}, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             auto r = clip_tools::reframe::read_request(a["req"]);
             if (!r) return fail("invalid args `req` for command `reframe_clip`: " + r.error());
             TOLVANE_TRY_ASSIGN(auto out, clip_tools::reframe::reframe_clip(clip_tool_env(c), *r));
             return clip_tools::reframe::to_json(out);
           })),
      task("detect_beats", args.path, on_blocking_pool([](const json& a, const CommandContext& c) -> CommandValue {
             TOLVANE_TRY_ASSIGN(auto grid,
                 clip_tools::beat::detect_beats(c.dirs, media::default_media_tools(), a["path"].get<std::string>()));
             return clip_tools::beat::to_json(grid);
           })),
  });
}

// The commands in table order, a group at a time.
Table make_table() {
  // Needed only while the table is built. Each spec takes a copy of its argument list, so nothing
  // in the finished table refers back to this object.
  const SharedArgs args;
  Table t;
  add_app_commands(t, args);
  add_share_commands(t, args);
  add_log_commands(t, args);
  add_source_commands(t, args);
  add_project_commands(t, args);
  add_window_commands(t, args);
  add_item_commands(t, args);
  add_library_commands(t, args);
  add_update_commands(t, args);
  add_search_commands(t, args);
  add_settings_commands(t, args);
  add_removal_commands(t, args);
  add_model_commands(t, args);
  add_index_commands(t, args);
  add_analysis_commands(t, args);
  add_people_commands(t, args);
  add_place_commands(t, args);
  add_export_commands(t, args);
  add_tts_commands(t, args);
  add_clip_tool_commands(t, args);
  return t;
}

}  // namespace

// The language makes the first call build the table exactly once, even when several threads arrive
// together. The vector is constant after that, so pointers to its entries stay valid and readers
// need no lock.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

// Looks through the table in order and returns the first match, so if two groups used one name,
// the later entry could not be reached by name. An unknown name gives null.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Builds a new object that holds just the declared keys, so extra keys in the payload are dropped
// silently. Each declared key is stored, if only as null, and the bodies depend on that: indexing
// a constant JSON object with a missing key is undefined behaviour. The first failure in the order
// of the list ends the check, so the page hears of one bad argument at a time.
Result<json> read_args(const CommandSpec& spec, const json& payload, bool bytes_payload) {
  json out = json::object();
  for (const ArgSpec& a : spec.args) {
    // For reveal_item without its path the result reads: invalid args `path` for command
    // `reveal_item`: command reveal_item missing required key path.
    auto failure = [&](const std::string& reason) {
      return fail("invalid args `" + a.key + "` for command `" + spec.name + "`: " + reason);
    };
    // Tested inside the loop, so a command that takes no arguments accepts a bytes payload and
    // ignores it.
    if (bytes_payload) {
      return failure("command " + spec.name + " expected a value for key " + a.key +
                     " but the IPC call used a bytes payload");
    }
    // A payload that is not an object counts as one with no keys: optional arguments then become
    // null, and the first required one is reported as missing.
    const bool present = payload.is_object() && payload.contains(a.key);
    // Null for a required key is not treated as missing. It goes on to read_one, where most kinds
    // refuse it with a type error and Any accepts it as a real value.
    if (!present || (payload[a.key].is_null() && is_optional(a.kind))) {
      if (is_optional(a.kind)) {
        out[a.key] = nullptr;
        continue;
      }
      if (!present) return failure("command " + spec.name + " missing required key " + a.key);
    }
    auto v = read_one(a.kind, payload[a.key]);
    if (!v.ok()) return failure(v.error());
    // Comes after the type check, so for the path arguments in the table the value is a string or
    // a list of strings. An optional path left null has already taken the continue above.
    if (names_a_path(a.key) && holds_nul_text(*v)) return failure("invalid value: a path holding a NUL byte");
    out[a.key] = std::move(v.value());
  }
  return out;
}

// Turns a synchronous body into a task body. The arguments and the context are parameters of the
// coroutine and so live in its frame, but the wrapped body lives in the closure. The resulting
// TaskBody therefore has to outlive every task made from it.
TaskBody on_blocking_pool(QuickBody body) {
  return [body = std::move(body)](json args, CommandContext ctx) -> rt::Task<CommandValue> {
    // Capturing by reference works because the coroutine stays suspended here, with its frame
    // intact, until the pool has finished the call.
    co_return co_await rt::blocking([&] { return body(args, ctx); });
  };
}

namespace {

// A body that threw: the panic line goes to the log and the command answers with an error.
std::string crashed(const CommandSpec& spec, std::exception_ptr e) {
  log_task_exception(e);
  return "internal error in " + spec.name + ": " + exception_text(e);
}

}  // namespace

// False means that the name is unknown and that nothing was answered, so the reply is left to the
// caller. True means that run_command has taken the invocation over; for a task the answer may
// still come later.
bool invoke_handler(platform::shell::Invocation inv, const CommandContext& ctx) {
  const CommandSpec* spec = find_command(inv.command);
  if (!spec) return false;
  run_command(*spec, std::move(inv), ctx);
  return true;
}

// Answers the invocation once on each path: for refused arguments, for a missing body, for a
// result and for an exception. A quick command has been answered by the time this returns, while a
// task is only spawned here and answers from its own coroutine.
void run_command(const CommandSpec& spec_ref, platform::shell::Invocation inv, const CommandContext& ctx) {
  const CommandSpec* spec = &spec_ref;
  if (!spec->task) {
    auto args = read_args(*spec, inv.payload, inv.bytes_payload);
    if (!args.ok()) {
      inv.respond(std::move(args).take_error());
    } else if (!spec->quick) {
      inv.respond(write_answer(not_available(spec->name)));
    } else {
      // Starts as a placeholder that either branch below replaces. Responding after the try block
      // keeps an exception thrown by respond itself from being taken for a crash of the body and
      // answered a second time.
      Result<std::string> answer = fail("");
      try {
        answer = write_answer(spec->quick(args.value(), ctx));
      } catch (...) {
        answer = fail(crashed(*spec, std::current_exception()));
      }
      inv.respond(std::move(answer));
    }
    return;
  }
  // The task owns a copy of the spec: a caller's spec need not outlive it.
  rt::spawn_task([spec = *spec, inv = std::move(inv), ctx]() -> rt::Task<void> {
    // The check runs inside the task, so even a refusal is sent from there and not from within the
    // caller's call.
    auto args = read_args(spec, inv.payload, inv.bytes_payload);
    if (!args.ok()) {
      inv.respond(std::move(args).take_error());
      co_return;
    }
    if (!spec.async) {
      inv.respond(write_answer(not_available(spec.name)));
      co_return;
    }
    Result<std::string> answer = fail("");
    // Keeps what was thrown, whether by the call that makes the task or by the wait for it, so
    // that logging and answering happen after the handler has ended.
    std::exception_ptr thrown;
    try {
      // The arguments are moved because they are used only once. The task gets a name before it is
      // awaited, which keeps temporaries out of the co_await expression.
      auto body = spec.async(std::move(args.value()), ctx);
      answer = write_answer(co_await std::move(body));
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) answer = fail(crashed(spec, thrown));
    inv.respond(std::move(answer));
  });
}

CommandValue open_external(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("Only http(s) URLs can be opened.");
  // The desktop's default handler receives the URL as one value; nothing parses it as a
  // command line.
  const std::string u(url);
  // The lambda captures its own copy of the URL, so the call to the desktop does not depend on
  // this function's variables. call_opener is given kOpenerLimit with it, and a failure it reports
  // becomes the command's error.
  TOLVANE_TRY(app::call_opener(u, app::kOpenerLimit, [u]() -> Status {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
      // GLib hands over ownership of the error object, so the message is copied before the object
      // is freed. The test for null covers a failure that left no error object behind.
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return fail("Could not open the browser: " + msg);
    }
    return {};
  }));
  return ordered_json(nullptr);
}

}  // namespace tolvane::app
