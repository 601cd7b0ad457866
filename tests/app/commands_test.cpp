/*
 * Drives the command dispatcher from outside: an invocation with a name and a JSON payload goes
 * in, and a text answer or an error comes back through its respond callback. call() wraps that
 * exchange in a promise, so quick and task commands are tested alike. The tests cover the command
 * table, argument reading and its error texts, keyring prompts, classification answers and what
 * becomes of exceptions. Those that need stored data build a CommandContext over a temporary
 * folder, and some change process-wide things such as environment variables, the pending-open slot
 * or the exception reporter.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "helpers/http_stub.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "helpers/log_capture.hpp"
#include "app/panic.hpp"
#include "settings/fake_key_store.hpp"
#include "settings/pending_open.hpp"
#include "inference/models.hpp"
#include "util/files.hpp"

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
  // The callback holds p by reference and may run on a worker thread, so p has to live until the
  // answer is in. It may run once only: a promise throws when it is set a second time.
  inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
  const bool handled = invoke_handler(std::move(inv), ctx);
  // The future is read only for a handled name. Waiting on a name the dispatcher turned down could
  // block for good, as its respond may never run.
  if (!handled) return {false, fail("")};
  return {true, fut.get()};
}

TEST(Dispatcher, TableHoldsSixtyNineCommandsTwentyEightQuick) {
  const auto& t = command_table();
  EXPECT_EQ(t.size(), 69u);
  // share_status and save_settings are tasks: reading the sharing settings and writing the chat
  // key may wait on a keyring prompt; export_nle is one because it probes every clip.
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const CommandSpec& c) { return !c.task; }), 28);
}

// The chat key kept in a locked keyring, through the commands: reading the settings shows no
// prompt and still shows that a key is kept; a search's expansion is the user's own, so the
// keyring asks (dismissed: the local split; unlocked: the service, with the kept key); a save
// with a new key while the keyring stays locked fails with a clear text and keeps the old key.
TEST(Dispatcher, TheChatKeyInALockedKeyringIsAskedForOnlyByTheUsersOwnActions) {
  test::TempDir tmp;
  test::FakeKeyStore keys;
  CommandContext ctx{std::make_shared<settings::AppState>(), platform::AppDirs::rooted(tmp.path() / "app")};
  ctx.chat_keys = &keys;
  // The content of the reply is itself JSON text, an array with one query, so it has to be decoded
  // once as the reply and once more as the content. It differs from what the local split gives, so
  // each answer below shows which way it came.
  test::HttpStub chat(200, R"({"choices":[{"message":{"content":"[\"a quiet harbour\"]"}}]})");
  const json file = {{"chat_mode", "openai"}, {"chat_base_url", chat.url()}, {"chat_model", "m"}};
  // The settings have to be on disk before the first command reads them. Their base URL is the
  // stub's, so a request to the service would show up in chat.requests().
  ASSERT_TRUE(util::write_file(*ctx.dirs.app_data() / "settings.json", file.dump()).ok());
  keys.key = "sk-kept-0123456789";
  keys.locked = true;
  keys.user_unlocks = false;

  json shown = json::parse(call("get_settings", json::object(), false, ctx).second.value());
  // The expected mask is made from an unrelated text: while the keyring is locked the kept key is
  // not read, so the shown value cannot be derived from it.
  EXPECT_EQ(shown["chat_api_key"], settings::mask_key("12345678"));
  EXPECT_EQ(keys.prompts, 0);

  const json script = {{"script", "A dog. A cat."}};
  // The local split makes one lower-case query of each sentence. The empty request list below
  // shows that the service is not contacted at all once the prompt is dismissed.
  EXPECT_EQ(call("expand_query", script, false, ctx).second.value(), R"(["a dog","a cat"])");
  EXPECT_EQ(keys.prompts, 1);
  EXPECT_TRUE(chat.requests().empty());

  // The settings object just shown is sent back with nothing but the key replaced, so the save is
  // about storing that key.
  shown["chat_api_key"] = "sk-new-0123456789";
  const Result<std::string> saved = call("save_settings", {{"settings", shown}}, false, ctx).second;
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "cannot save the chat service key: the system's keyring is locked");
  // The count runs on through the whole test: none for get_settings, one for the first expansion,
  // one for this save and a third for the expansion after unlocking.
  EXPECT_EQ(keys.prompts, 2);
  EXPECT_EQ(keys.key, "sk-kept-0123456789");

  keys.user_unlocks = true;
  EXPECT_EQ(call("expand_query", script, false, ctx).second.value(), R"(["a quiet harbour"])");
  EXPECT_EQ(keys.prompts, 3);
  ASSERT_EQ(chat.requests().size(), 1u);
  // The header carries the kept key, which also proves that the failed save left nothing of the
  // new one in use.
  EXPECT_NE(chat.requests()[0].find("Authorization: Bearer sk-kept-0123456789\r\n"), std::string::npos);
}

TEST(Dispatcher, NamesMatchExactly) {
  // A different case, a trailing space or newline and the empty name all have to miss, so the
  // lookup must neither trim nor fold its input. The name of a plugin call is left unhandled as
  // well.
  for (const char* name : {"Search", "search ", "", "app_ready\n", "plugin:event|listen"}) {
    EXPECT_FALSE(call(name, json::object()).first) << name;
  }
}

TEST(Dispatcher, QuickAnswers) {
  // Answers are JSON text: a string arrives with its quotes, and a command with nothing to return
  // answers with the word null.
  auto [handled, r] = call("app_ready", json::object());
  ASSERT_TRUE(handled);
  EXPECT_EQ(r.value(), "\"Tolvane backend ready\"");
  EXPECT_EQ(call("log_frontend", {{"level", "info"}, {"message", "hello"}}).second.value(), "null");
}

TEST(Dispatcher, PickFolderWithoutAnEventLoopAnswersNullAtOnce) {
  // call() waits without a limit, so a command that waited for a dialog here would hang the test.
  EXPECT_EQ(call("pick_folder", json::object()).second.value(), "null");
}

TEST(Dispatcher, TakePendingOpenEmptiesTheSlot) {
  // The path is queued without a context, so the slot belongs to the process and not to an
  // AppState. The second call checks that taking the path cleared it, and leaves the slot empty
  // for other tests.
  settings::queue_open_project("/p/cut.json");
  EXPECT_EQ(call("take_pending_open", json::object()).second.value(), "\"/p/cut.json\"");
  EXPECT_EQ(call("take_pending_open", json::object()).second.value(), "null");
}

// Wrong type and wrong value get different texts: topK 2.5 is the wrong type, while -1 is an
// integer outside usize. The range cases lie past the limit of their type, as 70000 is above the
// 65535 of u16 and 256 is one above the 255 of u8.
TEST(Dispatcher, ArgumentFailureTexts) {
  struct Case {
    std::string command;
    json payload;
    std::string error;
  };
  // Strings with a NUL are built with an explicit length, because a plain literal would end at the
  // NUL: "/a\0b" with length 4 keeps all four characters, without it just "/a". The reframe_clip
  // and erase_clip cases put such a path inside req, once under a key and once at a position in an
  // array, so the check has to reach into nested values and still name the outer argument.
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
    // The name was found, so the invocation counts as handled even though its arguments are bad;
    // the failure arrives through respond.
    ASSERT_TRUE(handled) << c.command;
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Dispatcher, BytesPayload) {
  // The flag marks the payload as bytes, which has no keys to look up. A command therefore fails
  // at a key it requires, here url, whatever the JSON beside the flag holds.
  auto r = call("open_external", json::object(), true).second;
  EXPECT_EQ(r.error(),
            "invalid args `url` for command `open_external`: command open_external expected a value for key url but "
            "the IPC call used a bytes payload");
  EXPECT_TRUE(call("app_ready", json::object(), true).second.ok());  // no arguments to read
}

TEST(Dispatcher, OptionalArgumentsMayBeAbsentOrNull) {
  // An optional argument comes out as null whether it was absent or sent as null, so a body can
  // look up each declared key without testing for its presence. Keys the spec does not declare,
  // such as extra, are dropped.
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
    // Handed straight to run_command, the spec needs no entry in the table. Both bodies are
    // nullptr, so the answer must be the same whichever of them the task flag selects, and it has
    // to come through respond rather than leave the caller waiting.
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
  // The gate holds the slow body back until release is set, so an answer that arrives before that
  // cannot have waited for the body to end.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  TaskBody slow = on_blocking_pool([&](const json&, const CommandContext&) -> CommandValue {
    // Set before the wait, because the test needs the thread id while the body is still blocked.
    ran_on.set_value(std::this_thread::get_id());
    gate.wait();
    return util::ordered_json(1);
  });
  std::promise<Result<util::ordered_json>> done;
  const CommandContext ctx;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    done.set_value(co_await slow(json::object(), ctx));
  });
  // Besides giving the id, get() waits until the body has really begun. Without that the quick
  // command might be answered before the slow one was running, and the test would prove nothing.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  // The slow body is still blocked; a quick command answers meanwhile.
  EXPECT_EQ(call("app_ready", json::object()).second.value(), "\"Tolvane backend ready\"");
  // The gate has to open before done is read: the body returns only after it, so the other order
  // would wait for ever.
  release.set_value();
  // Waiting for the result also keeps the locals captured by reference alive until the task has
  // passed on its value.
  EXPECT_EQ(done.get_future().get().value(), 1);
}

// Every command whose module is built reaches its body through the dispatcher and answers with
// something other than "not available yet". Folders and the session bus point into a temporary
// folder, so no command touches the user's files or desktop.
TEST(Dispatcher, EveryBuiltCommandAnswersThroughTheTable) {
  test::TempDir tmp;
  // The final 1 of setenv replaces values already set in the user's environment. The bus address
  // below names a socket that nothing creates, so connecting to it fails instead of reaching the
  // desktop.
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    ::setenv(var, (tmp.path() / var).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
  ::unsetenv("TOLVANE_MODELS_URL");
  // Nothing creates this path. A command given it gets past argument reading and may then fail for
  // want of the file, which the walk accepts.
  const std::string missing = (tmp.path() / "missing").string();
  const std::filesystem::path empty = tmp.path() / "empty";
  std::filesystem::create_directories(empty);
  const CommandContext ctx{std::make_shared<settings::AppState>(), platform::AppDirs::rooted(tmp.path() / "app")};

  // Modules that are not built yet.
  const std::set<std::string> not_built = {};
  // Built, but they open a dialog or the desktop's file manager, or close the window.
  const std::set<std::string> interactive = {"pick_folder", "open_log_dir", "close_window"};
  // A command without an entry is called with an empty object. One that gains a required argument
  // needs an entry here, or the walk fails on its "invalid args" text.
  const std::map<std::string, json> args = {
      {"open_external", {{"url", "ftp://example.org/"}}},
      {"log_frontend", {{"level", "info"}, {"message", "dispatcher walk"}}},
      {"library_status", {{"sources", json::array()}, {"paths", json::array()}}},
      {"reveal_item", {{"path", missing}}},
      {"save_project", {{"input", {{"name", "walk"}, {"data", json::object()}}}}},
      {"load_project", {{"id", "nope"}}},
      {"delete_project", {{"id", "nope"}}},
      {"keep_working_state", {{"state", {{"draft", json::object()}}}}},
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
      {"classify_paths", {{"dim", "tags"}, {"keys", json::array({"snow"})}}},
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
    // A spec has to carry the body its task flag selects, async for a task and quick otherwise.
    // This is checked before the interactive commands are skipped, so they are covered too
    // although they are not called.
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
    // The limit turns a command that never responds into a failure with its name instead of a test
    // run that hangs.
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(2)), std::future_status::ready) << spec.name << " never answered";
    const Result<std::string> r = answer.get();
    ++called;
    // An error is accepted as long as the body itself gave it. The three texts ruled out below
    // mean that there was no body, that the arguments did not read, or that an exception got out.
    if (r.ok()) continue;
    EXPECT_NE(r.error(), "not available yet: " + spec.name);
    EXPECT_FALSE(r.error().starts_with("invalid args")) << r.error();
    EXPECT_FALSE(r.error().starts_with("internal error")) << r.error();
  }
  // The sum also catches a stale name in either set: it would be counted without being in the
  // table. With 69 commands, none unbuilt and three interactive, called has to be 66.
  EXPECT_EQ(called + not_built.size() + interactive.size(), command_table().size());
}

// The page reads the classification as counts and asks for the paths of the entries it filters
// by; both answers come from one kept result and must agree with the whole answer.
TEST(Dispatcher, ClassificationAnswersCountsAndPathsOnDemand) {
  test::TempDir tmp;
  CommandContext ctx{std::make_shared<settings::AppState>(), platform::AppDirs::rooted(tmp.path() / "app")};
  // The generated model, installed where the command looks for it.
  const std::filesystem::path fixtures = std::filesystem::path(TOLVANE_TEST_FIXTURES) / "resources" / "models";
  std::filesystem::create_directories(*ctx.dirs.app_data() / "models");
  std::filesystem::copy(fixtures / "siglip-b16", *ctx.dirs.app_data() / "models" / "siglip-b16",
                        std::filesystem::copy_options::recursive);
  // The catalogue takes its sizes from the generated files, so the small copy counts as installed.
  ctx.model_catalogue = test::catalogue_sized_like(fixtures);
  // These locations have to match those in ctx, with the same app data folder and catalogue, so
  // that the test and the commands find the same model.
  auto where = inference::models::ModelLocations::system();
  where.app_data = *ctx.dirs.app_data();
  where.table = ctx.model_catalogue;
  const index::model::ModelApp app{ctx.dirs, where};
  // The slot belongs to ctx.state, which the commands receive as well. The model is loaded before
  // the table is prepared because its embed_dim sets the length of the vectors for both the table
  // and the rows.
  auto embedder = index::model::load_embedder(app, index::model::embedder_slot(*ctx.state));
  ASSERT_TRUE(embedder.ok()) << embedder.error();
  const auto dim = static_cast<std::int32_t>((*embedder)->config.embed_dim);
  auto conn = settings::connect_db(ctx.dirs, *ctx.state).value();
  auto table = index::prepare_library_table(*conn, dim, ctx.dirs).value();
  // Six files of two frames each, thumbnails of three colours, vectors spread over the labels.
  std::vector<index::LibraryRow> rows;
  // The file number modulo 3 picks the colour: files 0 and 3 are red, 1 and 4 blue, 2 and 5 green.
  const std::uint8_t rgb[3][3] = {{230, 30, 30}, {30, 30, 230}, {30, 200, 30}};
  for (int f = 0; f < 6; ++f) {
    const std::string path = "/lib/f" + std::to_string(f) + ".mp4";
    const auto thumb = tmp.path() / ("t" + std::to_string(f) + ".ppm");
    // A binary PPM: the header gives 4 by 4 pixels with 255 as the highest value, and 16 pixels of
    // three bytes follow, 48 bytes in all.
    std::string ppm = "P6\n4 4\n255\n";
    for (int i = 0; i < 16; ++i) ppm += {char(rgb[f % 3][0]), char(rgb[f % 3][1]), char(rgb[f % 3][2])};
    ASSERT_TRUE(util::write_file(thumb, ppm).ok());
    for (int k = 0; k < 2; ++k) {
      std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
      // The modulo keeps both positions inside the vector whatever the model's length. For f = 2
      // and k = 1 they are 17 and 3 in a vector longer than that; for f = 0 and k = 0 both are 0,
      // where the later 0.5 stands.
      v[static_cast<std::size_t>(f * 7 + k * 3) % v.size()] = 1;
      v[static_cast<std::size_t>(f + k) % v.size()] = 0.5f;
      // Both frames carry the id and path of their file and differ in k and the vector. That makes
      // twelve rows for six files, so a count of files has to fold the two frames into one.
      rows.push_back({settings::path_id(path), path, "f", "clip", thumb.string(), "/lib", double(k), 0, 2.0, v});
    }
  }
  ASSERT_TRUE(index::flush_library_rows(table, rows, dim).ok());

  // Uses EXPECT because an ASSERT returns without a value, which a lambda with a result does not
  // allow. A failed call gives a null JSON value, so the caller's own checks fail after it.
  auto answer = [&](const std::string& name, json args) {
    auto [handled, r] = call(name, std::move(args), false, ctx);
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? json::parse(*r) : json();
  };
  // Asked for without arguments, the entries include their paths; with_paths set to false leaves
  // them out. Both lists must be non-empty, or the loops below would pass without comparing
  // anything.
  const json whole = answer("classify", json::object());
  const json counts = answer("classify", {{"with_paths", false}});
  ASSERT_FALSE(whole["colors"].empty());
  ASSERT_FALSE(whole["tags"].empty());
  std::size_t scene_files = 0;
  for (const char* dim : {"folders", "tags", "colors"}) {
    ASSERT_EQ(counts[dim].size(), whole[dim].size()) << dim;
    for (std::size_t i = 0; i < whole[dim].size(); ++i) {
      const json& full = whole[dim][i];
      // The full entry without its paths has to equal the entry at the same index in the counts,
      // so this checks the order of the lists as well as their fields.
      json bare = full;
      bare.erase("paths");
      EXPECT_EQ(counts[dim][i], bare) << dim << " " << i;
      const json page = answer("classify_paths", {{"dim", dim}, {"keys", json::array({full["key"]})}});
      EXPECT_EQ(page["total"], full["count"]);
      EXPECT_EQ(page["paths"], full["paths"]);
      // Only folders are added up. A file can have several tags, so the tag counts may come to
      // more than six.
      if (std::string_view(dim) == "folders") scene_files += full["count"].get<std::size_t>();
    }
  }
  EXPECT_EQ(scene_files, 6u);  // each file in exactly one scene folder

  // Several tags: each file once (tags overlap), pages of that list, counts without paths.
  json keys = json::array();
  // Keeps the order of first appearance: tags with the paths a, b and b, c give a, b, c. The
  // command has to return that same order, since pages are cut from it.
  std::vector<std::string> distinct;
  for (const json& t : whole["tags"]) {
    keys.push_back(t["key"]);
    for (const json& p : t["paths"])
      if (std::find(distinct.begin(), distinct.end(), p.get<std::string>()) == distinct.end())
        distinct.push_back(p.get<std::string>());
  }
  // A key given twice and a key that no tag has must change neither the list nor its total.
  keys.push_back(keys[0]);
  keys.push_back("no such tag");
  const json all = answer("classify_paths", {{"dim", "tags"}, {"keys", keys}});
  EXPECT_EQ(all["paths"].get<std::vector<std::string>>(), distinct);
  EXPECT_EQ(all["total"], distinct.size());
  // Offset 1 and limit 2 ask for the second and third path. The expected end is the smaller of 3
  // and the list's size, so a list of two gives one path, while total still counts the whole list.
  const json middle = answer("classify_paths", {{"dim", "tags"}, {"keys", keys}, {"offset", 1}, {"limit", 2}});
  EXPECT_EQ(middle["total"], distinct.size());
  EXPECT_EQ(middle["paths"], json(std::vector<std::string>(distinct.begin() + 1, distinct.begin() + std::min<std::size_t>(3, distinct.size()))));
  // A limit of 0 and an offset beyond the six files give an empty page with the full total, not an
  // error.
  const json none = answer("classify_paths", {{"dim", "tags"}, {"keys", keys}, {"limit", 0}, {"offset", 99}});
  EXPECT_EQ(none, json({{"total", distinct.size()}, {"paths", json::array()}}));

  // An unknown list name has to be an error: an empty answer would look like a list without
  // matches. The keys are empty, so nothing but the name can be at fault.
  auto [handled, bad] = call("classify_paths", {{"dim", "scenes"}, {"keys", json::array()}}, false, ctx);
  ASSERT_TRUE(handled);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown classification list: scenes");
}

TEST(Dispatcher, ABodyThatThrowsIsLoggedAndAnsweredWithAnError) {
  test::LogCapture log("tolvane_lib::applog");
  // Runs a spec that is not in the table and waits for its answer. The answer has to arrive even
  // when the body throws, since whoever sent the invocation waits for respond.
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
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception is
  // raised inside the task and not by an ordinary call.
  CommandSpec task_spec{"crash_task", true, {}, nullptr, [](json, CommandContext) -> platform::runtime::Task<CommandValue> {
                          throw std::runtime_error("boom in a task");
                          co_return util::ordered_json(nullptr);
                        }};
  // Here the exception starts on a pool thread and has to be carried back to the task that waits
  // for the result.
  CommandSpec pool_spec{"crash_pool", true, {}, nullptr, on_blocking_pool([](const json&, const CommandContext&) -> CommandValue {
                          throw std::out_of_range("boom on the pool");
                        })};
  // An int has no what(), so the message can say no more than that the type is unknown.
  CommandSpec quick_spec{"crash_quick", false, {}, [](const json&, const CommandContext&) -> CommandValue {
                           throw 42;
                         }, nullptr};
  EXPECT_EQ(run(task_spec).error(), "internal error in crash_task: uncaught exception: boom in a task");
  EXPECT_EQ(run(pool_spec).error(), "internal error in crash_pool: uncaught exception: boom on the pool");
  EXPECT_EQ(run(quick_spec).error(), "internal error in crash_quick: uncaught exception of unknown type");
  // The pattern stops before the thread's name, which need not be the same for the three bodies.
  // Three matches mean one report for each exception.
  EXPECT_EQ(log.count_containing("error panic in thread '"), 3);
  EXPECT_EQ(log.count_containing("': uncaught exception: boom in a task"), 1);
  // The runtime still serves the next command.
  EXPECT_EQ(call("app_ready", json::object()).second.value(), "\"Tolvane backend ready\"");
}

TEST(Runtime, AnExceptionEscapingADetachedTaskReachesTheReporter) {
  test::LogCapture log("tolvane_lib::applog");
  // Has to be in place before the jobs start: no one waits for detached work, so its exceptions
  // can be noticed only through the reporter.
  platform::runtime::set_task_exception_reporter(log_task_exception);
  platform::runtime::spawn_task([]() -> platform::runtime::Task<void> {
    throw std::runtime_error("lost task");
    co_return;
  });
  platform::runtime::spawn([] { throw std::runtime_error("lost worker job"); });
  platform::runtime::spawn_blocking([] { throw std::runtime_error("lost blocking job"); });
  // Nothing signals that a report has been written, so the log is polled for up to 30 seconds.
  // When the time runs out, the checks below show which report is missing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.count_containing("uncaught exception: lost") < 3 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Tasks and spawned jobs report from a worker thread, blocking jobs from a thread of the
  // blocking pool. A count of exactly one also rules out the same exception being reported twice.
  EXPECT_EQ(log.count_containing("error panic in thread 'tolvane-worker': uncaught exception: lost task"), 1);
  EXPECT_EQ(log.count_containing("error panic in thread 'tolvane-worker': uncaught exception: lost worker job"), 1);
  EXPECT_EQ(log.count_containing("error panic in thread 'tolvane-block': uncaught exception: lost blocking job"), 1);
  // The pools still run work.
  std::promise<void> ran;
  platform::runtime::spawn_blocking([&] { ran.set_value(); });
  ran.get_future().wait();
  // The reporter applies to the whole process, so it is removed for the tests that follow.
  platform::runtime::set_task_exception_reporter(nullptr);
}

}  // namespace
}  // namespace tolvane::app
