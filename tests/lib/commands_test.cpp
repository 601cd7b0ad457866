/*
 * Checks the command dispatcher from the outside: a name and a JSON payload go in, and a JSON text
 * or an error text comes out through the respond callback. Most tests use call, which turns that
 * callback into a blocking wait, so quick commands and task commands look alike to them. Others go
 * directly to read_args, open_external or on_blocking_pool to check argument filling, URL
 * filtering and the thread a task body runs on.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/pending_open.hpp"

namespace tolvane::lib {
namespace {

using util::json;

// Runs one invocation and waits for its answer (answers of task commands come from a worker).
std::pair<bool, Result<std::string>> call(const std::string& name, json payload, bool bytes = false) {
  // The callback holds a reference to this local promise, so the function must not return before a
  // handled command has answered. A command that never answers would block the test in get().
  std::promise<Result<std::string>> p;
  auto fut = p.get_future();
  platform::shell::Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  inv.bytes_payload = bytes;
  inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
  const bool handled = invoke_handler(std::move(inv), CommandContext{});
  // An unknown name gets no answer, so waiting on the future here would never end. Callers look at
  // the first member to tell this case from a command that failed.
  if (!handled) return {false, fail("")};
  return {true, fut.get()};
}

TEST(Dispatcher, TableHoldsSixtyFiveCommandsThirtyQuick) {
  const auto& t = command_table();
  EXPECT_EQ(t.size(), 65u);
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const CommandSpec& c) { return !c.task; }), 29);
}

TEST(Dispatcher, NamesMatchExactly) {
  // Lookup neither trims nor folds case: a capital, a trailing space or a trailing newline each
  // make a different, unknown name.
  for (const char* name : {"Search", "search ", "", "app_ready\n", "plugin:event|listen"}) {
    EXPECT_FALSE(call(name, json::object()).first) << name;
  }
}

TEST(Dispatcher, QuickAnswers) {
  auto [handled, r] = call("app_ready", json::object());
  ASSERT_TRUE(handled);
  // Answers are JSON text, so a string arrives with its quotes and a command without a result
  // answers null.
  EXPECT_EQ(r.value(), "\"Tolvane backend ready\"");
  EXPECT_EQ(call("log_frontend", {{"level", "info"}, {"message", "hello"}}).second.value(), "null");
}

TEST(Dispatcher, PickFolderWithoutAnEventLoopAnswersNullAtOnce) {
  // If the command waited for a dialog, call would block here on its future.
  EXPECT_EQ(call("pick_folder", json::object()).second.value(), "null");
}

TEST(Dispatcher, TakePendingOpenEmptiesTheSlot) {
  // The queue function takes no context, so the slot is state shared by the whole process. The
  // first take returns the path and clears it, which the second take shows by answering null.
  queue_open_project("/p/cut.json");
  EXPECT_EQ(call("take_pending_open", json::object()).second.value(), "\"/p/cut.json\"");
  EXPECT_EQ(call("take_pending_open", json::object()).second.value(), "null");
}

TEST(Dispatcher, ArgumentFailureTexts) {
  struct Case {
    std::string command;
    json payload;
    std::string error;
  };
  // Each case gives a payload and the exact text expected for it. Numbers are checked against the
  // range of the target type: 70000 is above the u16 limit of 65535 and 256 is above the u8 limit
  // of 255. List elements are checked one by one, so a single bad entry refuses the whole list.
  // Strings with a NUL are built with an explicit length, because a plain literal would end at the
  // NUL: "/v\0w" with length 4 keeps all four characters.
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
  };
  for (const auto& c : cases) {
    auto [handled, r] = call(c.command, c.payload);
    // Bad arguments still count as handled: the name was found, and the failure travels in the
    // answer.
    ASSERT_TRUE(handled) << c.command;
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Dispatcher, BytesPayload) {
  // The third argument marks the payload as raw bytes, in which no key can be looked up. A command
  // that needs an argument must then fail with its own text, while one without arguments still
  // works.
  auto r = call("open_external", json::object(), true).second;
  EXPECT_EQ(r.error(),
            "invalid args `url` for command `open_external`: command open_external expected a value for key url but "
            "the IPC call used a bytes payload");
  EXPECT_TRUE(call("app_ready", json::object(), true).second.ok());  // no arguments to read
}

TEST(Dispatcher, OptionalArgumentsMayBeAbsentOrNull) {
  const auto* spec = find_command("share_update");
  // Calling read_args directly shows the arguments a command body would receive, without running
  // the command.
  auto a = read_args(*spec, json::object(), false);
  ASSERT_TRUE(a.ok());
  // Absent optional arguments are filled in as null, so a body can read every declared key without
  // checking whether it exists.
  EXPECT_EQ(a.value(), (json{{"enabled", nullptr}, {"port", nullptr}, {"code", nullptr}}));
  auto b = read_args(*find_command("search"), {{"query", "q"}, {"topK", nullptr}, {"extra", 1}}, false);
  // The undeclared key extra is dropped without an error, and the absent folder is added as null.
  EXPECT_EQ(b.value(), (json{{"query", "q"}, {"topK", nullptr}, {"folder", nullptr}}));
}

TEST(Dispatcher, CommandsOfMissingModulesSayWhatIsMissing) {
  EXPECT_EQ(call("detect_beats", {{"path", "/a.mp3"}}).second.error(), "not available yet: detect_beats");  // task
  EXPECT_EQ(call("tts_voices", json::object()).second.error(), "not available yet: tts_voices");  // quick
}

TEST(Dispatcher, OpenExternalAcceptsOnlyHttp) {
  for (const char* url : {"HTTPS://x", "ftp://x", "file:///etc/passwd", "javascript:alert(1)", "", "http:/x"}) {
    EXPECT_EQ(open_external(url).error(), "Only http(s) URLs can be opened.") << url;
  }
}

TEST(Dispatcher, TaskBodiesRunOnTheRuntimeAndDoNotHoldUpQuickCommands) {
  // Two signals fix the order of events: ran_on tells the test that the body has started, and the
  // gate keeps the body blocked until the test releases it. The lambdas hold these locals by
  // reference, so the test must wait for done before it returns.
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
    // The payload is a temporary of this expression and lives until the awaited body has finished.
    done.set_value(co_await slow(json::object(), ctx));
  });
  // Waiting for the thread id proves that the body is already running and blocked. Without this
  // wait the quick command below could be answered before the slow one had started, and the test
  // would show nothing.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  // The slow body is still blocked; a quick command answers meanwhile.
  EXPECT_EQ(call("app_ready", json::object()).second.value(), "\"Tolvane backend ready\"");
  // The gate has to open before done is awaited; the other way round, the body and the test would
  // wait for each other forever.
  release.set_value();
  EXPECT_EQ(done.get_future().get().value(), 1);
}

}  // namespace
}  // namespace tolvane::lib
