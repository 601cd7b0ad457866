#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "helpers/log_capture.hpp"
#include "app/panic.hpp"
#include "settings/pending_open.hpp"

namespace tolvane::app {
namespace {

using util::json;

// Runs one invocation and waits for its answer (answers of task commands come from a worker).
std::pair<bool, Result<std::string>> call(const std::string& name, json payload, bool bytes = false,
                                          const CommandContext& ctx = CommandContext{}) {
  std::promise<Result<std::string>> p;
  auto fut = p.get_future();
  platform::shell::Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  inv.bytes_payload = bytes;
  inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
  const bool handled = invoke_handler(std::move(inv), ctx);
  if (!handled) return {false, fail("")};
  return {true, fut.get()};
}

TEST(Dispatcher, TableHoldsSixtyFiveCommandsTwentySevenQuick) {
  const auto& t = command_table();
  EXPECT_EQ(t.size(), 65u);
  // share_status is a task: reading the sharing settings may wait on a keyring prompt;
  // export_nle is one because it probes every clip.
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const CommandSpec& c) { return !c.task; }), 27);
}

TEST(Dispatcher, NamesMatchExactly) {
  for (const char* name : {"Search", "search ", "", "app_ready\n", "plugin:event|listen"}) {
    EXPECT_FALSE(call(name, json::object()).first) << name;
  }
}

TEST(Dispatcher, QuickAnswers) {
  auto [handled, r] = call("app_ready", json::object());
  ASSERT_TRUE(handled);
  EXPECT_EQ(r.value(), "\"Tolvane backend ready\"");
  EXPECT_EQ(call("log_frontend", {{"level", "info"}, {"message", "hello"}}).second.value(), "null");
}

TEST(Dispatcher, PickFolderWithoutAnEventLoopAnswersNullAtOnce) {
  EXPECT_EQ(call("pick_folder", json::object()).second.value(), "null");
}

TEST(Dispatcher, TakePendingOpenEmptiesTheSlot) {
  settings::queue_open_project("/p/cut.json");
  EXPECT_EQ(call("take_pending_open", json::object()).second.value(), "\"/p/cut.json\"");
  EXPECT_EQ(call("take_pending_open", json::object()).second.value(), "null");
}

TEST(Dispatcher, ArgumentFailureTexts) {
  struct Case {
    std::string command;
    json payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reveal_item", json::object(),
       "invalid args `path` for command `reveal_item`: command reveal_item missing required key path"},
      {"search", {{"query", "x"}, {"topK", 2.5}},
       "invalid args `topK` for command `search`: invalid type: floating point `2.5`, expected usize"},
      {"search", {{"query", "x"}, {"topK", -1}},
       "invalid args `topK` for command `search`: invalid value: integer `-1`, expected usize"},
      {"search", {{"topK", 3}}, "invalid args `query` for command `search`: command search missing required key query"},
      {"share_update", {{"port", 70000}},
       "invalid args `port` for command `share_update`: invalid value: integer `70000`, expected u16"},
      {"trash_items", {{"paths", "a"}},
       "invalid args `paths` for command `trash_items`: invalid type: string \"a\", expected a sequence"},
      {"trash_items", {{"paths", {"a", 1}}},
       "invalid args `paths` for command `trash_items`: invalid type: integer `1`, expected a string"},
      {"set_item_meta", {{"path", "p"}, {"tags", json::array()}, {"rating", 256}},
       "invalid args `rating` for command `set_item_meta`: invalid value: integer `256`, expected u8"},
      {"log_frontend", {{"level", nullptr}, {"message", "m"}},
       "invalid args `level` for command `log_frontend`: invalid type: null, expected a string"},
      {"set_place", {{"paths", json::array()}, {"lat", "1"}, {"lon", 2}},
       "invalid args `lat` for command `set_place`: invalid type: string \"1\", expected f64"},
      {"save_settings", {{"settings", json::array()}},
       "invalid args `settings` for command `save_settings`: invalid type: sequence, expected a map"},
      // A NUL byte in a path: the system would act on the text before it.
      {"remove_source", {{"root", std::string("/x/vidsG\0/y", 11)}},
       "invalid args `root` for command `remove_source`: invalid value: a path holding a NUL byte"},
      {"scan_library", {{"root", std::string("/x/v\0", 5)}},
       "invalid args `root` for command `scan_library`: invalid value: a path holding a NUL byte"},
      {"trash_items", {{"paths", {"/ok.mp4", std::string("/x/a\0.mp4", 9)}}},
       "invalid args `paths` for command `trash_items`: invalid value: a path holding a NUL byte"},
      {"get_item_meta", {{"path", std::string("/a\0b", 4)}},
       "invalid args `path` for command `get_item_meta`: invalid value: a path holding a NUL byte"},
      {"search", {{"query", "dogs"}, {"folder", std::string("/v\0w", 4)}},
       "invalid args `folder` for command `search`: invalid value: a path holding a NUL byte"},
      {"detect_beats", {{"path", std::string("/a\0.mp3", 7)}},
       "invalid args `path` for command `detect_beats`: invalid value: a path holding a NUL byte"},
      {"reframe_clip", {{"req", {{"path", std::string("/a\0.mp4", 7)}, {"start", 0}, {"end", 1}, {"aspect", "1:1"}}}},
       "invalid args `req` for command `reframe_clip`: invalid value: a path holding a NUL byte"},
      {"erase_clip", {{"req", json::array({"/a.mp4", 0, 1, std::string("/o\0.mp4", 7), json::array({"rect", 0, 0, 1, 1})})}},
       "invalid args `req` for command `erase_clip`: invalid value: a path holding a NUL byte"},
  };
  for (const auto& c : cases) {
    auto [handled, r] = call(c.command, c.payload);
    ASSERT_TRUE(handled) << c.command;
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Dispatcher, BytesPayload) {
  auto r = call("open_external", json::object(), true).second;
  EXPECT_EQ(r.error(),
            "invalid args `url` for command `open_external`: command open_external expected a value for key url but "
            "the IPC call used a bytes payload");
  EXPECT_TRUE(call("app_ready", json::object(), true).second.ok());  // no arguments to read
}

TEST(Dispatcher, OptionalArgumentsMayBeAbsentOrNull) {
  const auto* spec = find_command("share_update");
  auto a = read_args(*spec, json::object(), false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), (json{{"enabled", nullptr}, {"port", nullptr}, {"code", nullptr}}));
  auto b = read_args(*find_command("search"), {{"query", "q"}, {"topK", nullptr}, {"extra", 1}}, false);
  EXPECT_EQ(b.value(), (json{{"query", "q"}, {"topK", nullptr}, {"folder", nullptr}}));
}

TEST(Dispatcher, CommandsOfMissingModulesSayWhatIsMissing) {
  // Commands without a body, quick and task.
  for (bool task : {false, true}) {
    std::promise<Result<std::string>> p;
    platform::shell::Invocation inv;
    inv.command = "unbuilt";
    inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
    run_command(CommandSpec{"unbuilt", task, {}, nullptr, nullptr}, std::move(inv), CommandContext{});
    EXPECT_EQ(p.get_future().get().error(), "not available yet: unbuilt") << task;
  }
}

TEST(Dispatcher, OpenExternalAcceptsOnlyHttp) {
  for (const char* url : {"HTTPS://x", "ftp://x", "file:///etc/passwd", "javascript:alert(1)", "", "http:/x"}) {
    EXPECT_EQ(open_external(url).error(), "Only http(s) URLs can be opened.") << url;
  }
}

TEST(Dispatcher, TaskBodiesRunOnTheRuntimeAndDoNotHoldUpQuickCommands) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  TaskBody slow = on_blocking_pool([&](const json&, const CommandContext&) -> CommandValue {
    ran_on.set_value(std::this_thread::get_id());
    gate.wait();
    return util::ordered_json(1);
  });
  std::promise<Result<util::ordered_json>> done;
  const CommandContext ctx;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    done.set_value(co_await slow(json::object(), ctx));
  });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  // The slow body is still blocked; a quick command answers meanwhile.
  EXPECT_EQ(call("app_ready", json::object()).second.value(), "\"Tolvane backend ready\"");
  release.set_value();
  EXPECT_EQ(done.get_future().get().value(), 1);
}

// Every command whose module is built reaches its body through the dispatcher and answers with
// something other than "not available yet". Folders and the session bus point into a temporary
// folder, so no command touches the user's files or desktop.
TEST(Dispatcher, EveryBuiltCommandAnswersThroughTheTable) {
  test::TempDir tmp;
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    ::setenv(var, (tmp.path() / var).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
  ::unsetenv("TOLVANE_MODELS_URL");
  const std::string missing = (tmp.path() / "missing").string();
  const std::filesystem::path empty = tmp.path() / "empty";
  std::filesystem::create_directories(empty);
  const CommandContext ctx{std::make_shared<settings::AppState>(), platform::AppDirs::rooted(tmp.path() / "app")};

  // Modules that are not built yet.
  const std::set<std::string> not_built = {};
  // Built, but they open a dialog or the desktop's file manager.
  const std::set<std::string> interactive = {"pick_folder", "open_log_dir"};
  const std::map<std::string, json> args = {
      {"open_external", {{"url", "ftp://example.org/"}}},
      {"log_frontend", {{"level", "info"}, {"message", "dispatcher walk"}}},
      {"library_status", {{"sources", json::array()}, {"paths", json::array()}}},
      {"reveal_item", {{"path", missing}}},
      {"save_project", {{"input", {{"name", "walk"}, {"data", json::object()}}}}},
      {"load_project", {{"id", "nope"}}},
      {"delete_project", {{"id", "nope"}}},
      {"cancel_preview", {{"path", missing}}},
      {"get_item_meta", {{"path", missing}}},
      {"set_item_meta", {{"path", missing}, {"tags", json::array({"a"})}, {"rating", 3}}},
      {"set_item_title", {{"path", missing}, {"title", "t"}}},
      {"scan_library", {{"root", empty.string()}}},
      {"remove_source", {{"root", missing}}},
      {"audio_duration", {{"path", missing}}},
      {"search", {{"query", "a dog"}}},
      {"search_text", {{"query", "a dog"}}},
      {"expand_query", {{"script", "a dog on a beach"}}},
      {"get_frames", {{"path", missing}}},
      {"save_settings", {{"settings", json::object()}}},
      {"save_session", {{"sources", json::array()}, {"items", json::array()}}},
      {"trash_items", {{"paths", json::array()}}},
      {"remove_items", {{"paths", json::array()}}},
      {"download_model", {{"id", "nope"}}},
      {"cancel_download", {{"id", "nope"}}},
      {"recorded_date", {{"path", missing}, {"kind", "clip"}}},
      {"index_source", {{"root", missing}}},
      {"analyze_item", {{"thumb", missing}}},
      {"transcribe_audio", {{"path", missing}}},
      {"set_place", {{"paths", json::array({missing})}, {"lat", 48.2}, {"lon", 16.4}}},
      {"clear_place", {{"paths", json::array({missing})}}},
      {"rename_person", {{"id", "nope"}, {"name", "Ana"}}},
      {"person_clips", {{"id", "nope"}}},
      {"export_timeline", {{"req", {{"clips", json::array()}, {"out", (empty / "walk.mp4").string()}}}}},
      {"export_nle", {{"req", {{"clips", json::array()}, {"out", (empty / "walk.edl").string()}, {"format", "edl"}}}}},
      {"preview_proxy", {{"path", missing}}},
      {"tts_set_clone", {{"req", json::array({missing})}}},
      {"share_update", {{"enabled", false}}},
      {"erase_clip", {{"req", {{"path", missing}, {"start", 0}, {"end", 1}, {"out", (empty / "e.mp4").string()},
                               {"mask", {{"kind", "rect"}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}}}}}},
      {"reframe_clip", {{"req", {{"path", missing}, {"start", 0}, {"end", 1}, {"aspect", "9:16"}}}}},
      {"detect_beats", {{"path", missing}}},
      {"tts_generate", {{"req", {{"text", "Hello there."}, {"voiceId", "aria"}, {"language", "en"}}}}},
  };

  int called = 0;
  for (const CommandSpec& spec : command_table()) {
    if (not_built.contains(spec.name)) continue;
    EXPECT_TRUE(spec.task ? bool(spec.async) : bool(spec.quick)) << spec.name << " has no body";
    if (interactive.contains(spec.name)) continue;
    const auto a = args.find(spec.name);
    std::promise<Result<std::string>> p;
    auto answer = p.get_future();
    platform::shell::Invocation inv;
    inv.command = spec.name;
    inv.payload = a == args.end() ? json::object() : a->second;
    inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
    ASSERT_TRUE(invoke_handler(std::move(inv), ctx)) << spec.name;
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(2)), std::future_status::ready) << spec.name << " never answered";
    const Result<std::string> r = answer.get();
    ++called;
    if (r.ok()) continue;
    EXPECT_NE(r.error(), "not available yet: " + spec.name);
    EXPECT_FALSE(r.error().starts_with("invalid args")) << r.error();
    EXPECT_FALSE(r.error().starts_with("internal error")) << r.error();
  }
  EXPECT_EQ(called + not_built.size() + interactive.size(), command_table().size());
}

TEST(Dispatcher, ABodyThatThrowsIsLoggedAndAnsweredWithAnError) {
  test::LogCapture log("tolvane_lib::applog");
  auto run = [](const CommandSpec& spec) {
    std::promise<Result<std::string>> p;
    auto answer = p.get_future();
    platform::shell::Invocation inv;
    inv.command = spec.name;
    inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
    run_command(spec, std::move(inv), CommandContext{});
    EXPECT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready) << spec.name;
    return answer.get();
  };
  CommandSpec task_spec{"crash_task", true, {}, nullptr, [](json, CommandContext) -> platform::runtime::Task<CommandValue> {
                          throw std::runtime_error("boom in a task");
                          co_return util::ordered_json(nullptr);
                        }};
  CommandSpec pool_spec{"crash_pool", true, {}, nullptr, on_blocking_pool([](const json&, const CommandContext&) -> CommandValue {
                          throw std::out_of_range("boom on the pool");
                        })};
  CommandSpec quick_spec{"crash_quick", false, {}, [](const json&, const CommandContext&) -> CommandValue {
                           throw 42;
                         }, nullptr};
  EXPECT_EQ(run(task_spec).error(), "internal error in crash_task: uncaught exception: boom in a task");
  EXPECT_EQ(run(pool_spec).error(), "internal error in crash_pool: uncaught exception: boom on the pool");
  EXPECT_EQ(run(quick_spec).error(), "internal error in crash_quick: uncaught exception of unknown type");
  EXPECT_EQ(log.count_containing("error panic in thread '"), 3);
  EXPECT_EQ(log.count_containing("': uncaught exception: boom in a task"), 1);
  // The runtime still serves the next command.
  EXPECT_EQ(call("app_ready", json::object()).second.value(), "\"Tolvane backend ready\"");
}

TEST(Runtime, AnExceptionEscapingADetachedTaskReachesTheReporter) {
  test::LogCapture log("tolvane_lib::applog");
  platform::runtime::set_task_exception_reporter(log_task_exception);
  platform::runtime::spawn_task([]() -> platform::runtime::Task<void> {
    throw std::runtime_error("lost task");
    co_return;
  });
  platform::runtime::spawn([] { throw std::runtime_error("lost worker job"); });
  platform::runtime::spawn_blocking([] { throw std::runtime_error("lost blocking job"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.count_containing("uncaught exception: lost") < 3 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.count_containing("error panic in thread 'tolvane-worker': uncaught exception: lost task"), 1);
  EXPECT_EQ(log.count_containing("error panic in thread 'tolvane-worker': uncaught exception: lost worker job"), 1);
  EXPECT_EQ(log.count_containing("error panic in thread 'tolvane-block': uncaught exception: lost blocking job"), 1);
  // The pools still run work.
  std::promise<void> ran;
  platform::runtime::spawn_blocking([&] { ran.set_value(); });
  ran.get_future().wait();
  platform::runtime::set_task_exception_reporter(nullptr);
}

}  // namespace
}  // namespace tolvane::app
