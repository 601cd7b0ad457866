// The program started headless on a machine without a display: the local API and the background
// passes run, the log says the tray is missing, and a polite stop removes api.json.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/media_fixtures.hpp"
#include "helpers/process_state.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Polls `ready` every 50 ms until it holds or `limit` has passed.
template <class F>
bool wait_until(std::chrono::seconds limit, F ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string logged_text(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (auto text = util::read_file(e.path()); text.ok()) all += text.value();
  return all;
}

// The program started headless with its folders under `home`, without display or session bus.
Result<std::unique_ptr<platform::Child>> start_headless(const fs::path& home) {
  const fs::path run = home / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  platform::Child::Spec spec;
  spec.options.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", std::string(TOLVANE_BUILD_DIR) + "/tolvane",
                       "--headless"};
  spec.options.env = {{"HOME", home.string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"XDG_STATE_HOME", (home / "state").string()},
                      {"XDG_CONFIG_HOME", (home / "config").string()},
                      {"XDG_CACHE_HOME", (home / "cache").string()},
                      {"XDG_RUNTIME_DIR", run.string()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}};
  spec.stdout_mode = platform::Stdio::Null;
  return platform::Child::spawn(spec);
}

// The local API's address and token once the program has written them.
std::optional<util::json> api_info(const fs::path& api_json) {
  util::json info;
  const bool ready = wait_until(std::chrono::seconds(120), [&] {
    auto text = util::read_file(api_json);
    if (!text.ok()) return false;
    auto doc = util::parse_json(text.value());
    if (!doc.ok()) return false;
    info = *doc;
    return true;
  });
  if (!ready) return std::nullopt;
  return info;
}

// One local API call: the status and the body.
// The method is POST with a body and GET without, unless given.
std::pair<long, std::string> api_call(const util::json& info, const std::string& path, const std::string& post_body = "",
                                      const std::string& method = "") {
  std::string body;
  long status = 0;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(info["port"].get<int>()) + path;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + info["token"].get<std::string>()).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  if (!method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!post_body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body.c_str());
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return {status, body};
}

TEST(Headless, RunsTheLocalApiWithoutADisplay) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data", state = tmp.path() / "state";
  auto child = start_headless(tmp.path());
  ASSERT_TRUE(child) << child.error();

  const fs::path api_json = data / "com.tolvane.app" / "api.json";
  const auto found = api_info(api_json);
  ASSERT_TRUE(found) << "no api.json; log:\n" << logged_text(state / "com.tolvane.app" / "logs");
  const util::json info = *found;
  EXPECT_EQ(info["headless"], true);

  const auto [status, body] = api_call(info, "/v1/status");
  EXPECT_EQ(status, 200);
  auto answer = util::parse_json(body);
  ASSERT_TRUE(answer.ok()) << body;
  EXPECT_EQ((*answer)["headless"], true);

  // There is no window to open anything in.
  const auto [open_status, open_body] = api_call(info, "/v1/open", R"({"project_id":null})");
  EXPECT_EQ(open_status, 409);
  EXPECT_NE(open_body.find("\"no_window\""), std::string::npos) << open_body;

  const fs::path logs = state / "com.tolvane.app" / "logs";
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return logged_text(logs).find("no display: the tray is not available") != std::string::npos;
  })) << logged_text(logs);
  // Each pass that lacks its model says so once, naming the model.
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return logged_text(logs).find("text vector pass skipped") != std::string::npos;
  })) << logged_text(logs);
  const std::string log = logged_text(logs);
  for (const char* line : {"speech pass skipped: the model \"whisper-base\" is not installed",
                           "captions pass skipped: the model \"caption-internvl3-1b\" is not installed",
                           "faces pass skipped: the model \"faces-yunet-sface\" is not installed",
                           "text vector pass skipped: the model \"text-e5-small\" is not installed"})
    EXPECT_EQ(count(log, line), 1u) << line << "\n" << log;

  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_FALSE(fs::exists(api_json));
}

// Pads a model file to `size` bytes in a way its readers skip: white space after a JSON value,
// one unknown length-delimited field at the end of an ONNX message (a hole on disk). The program
// loads a model only when its files have the catalogue's sizes.
void pad_model_file(const fs::path& path, std::uint64_t size) {
  const std::uint64_t have = fs::file_size(path);
  std::ofstream f(path, std::ios::binary | std::ios::app);
  if (path.extension() == ".json") {
    f << std::string(size - have, ' ');
    return;
  }
  auto varint = [](std::uint64_t n) {
    std::string out;
    for (; n > 0x7F; n >>= 7) out += static_cast<char>((n & 0x7F) | 0x80);
    return out + static_cast<char>(n);
  };
  const std::string tag = varint((1000 << 3) | 2);
  std::uint64_t n = size - have - tag.size() - 1;
  while (tag.size() + varint(n).size() + n > size - have) --n;
  f << tag << varint(n);
  f.close();
  fs::resize_file(path, size);
}

// The program headless on a private home with the test image–text model installed.
struct HeadlessProgram {
  fs::path home;
  fs::path data() const { return home / "data"; }
  fs::path logs() const { return home / "state" / "com.tolvane.app" / "logs"; }
  std::unique_ptr<platform::Child> child;
  util::json info;

  Status start() {
    std::error_code ec;
    fs::remove(data() / "com.tolvane.app" / "api.json", ec);  // a killed program leaves its own
    auto spawned = start_headless(home);
    if (!spawned) return fail(spawned.error());
    child = std::move(*spawned);
    auto found = api_info(data() / "com.tolvane.app" / "api.json");
    if (!found) return fail("no api.json; log:\n" + logged_text(logs()));
    info = std::move(*found);
    return {};
  }

  // The body of a local API call, or the failure.
  Result<util::json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    const auto [status, answer] = api_call(info, path, body, method);
    if (status != 200) return fail(std::to_string(status) + ": " + answer);
    return util::parse_json(answer);
  }

  // The generated image–text model at the catalogue's sizes, selected, onboarding done.
  void install_model() {
    const fs::path app = data() / "com.tolvane.app";
    fs::create_directories(app / "models");
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "resources" / "models" / "siglip-b16", app / "models" / "siglip-b16",
             fs::copy_options::recursive);
    for (const auto& [name, size] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
             {"vision.onnx", 371794403}, {"text.onnx", 441308817}, {"tokenizer.json", 2398744}, {"config.json", 338}})
      pad_model_file(app / "models" / "siglip-b16" / name, size);
    ASSERT_TRUE(util::write_file(app / "settings.json", R"({"onboarded":true,"model_id":"siglip-b16","language":"en"})").ok());
  }

  // The files a search finds (every file of a small library).
  std::set<std::string> found() {
    std::set<std::string> out;
    auto r = call("POST", "/v1/search", util::json{{"query", "a picture"}, {"limit", 60}}.dump());
    if (r && r->contains("results"))
      for (const auto& hit : (*r)["results"]) out.insert(hit["path"].get<std::string>());
    return out;
  }

  // The folders pending_imports.json lists.
  std::set<std::string> pending() {
    std::set<std::string> out;
    auto text = util::read_file(data() / "com.tolvane.app" / "pending_imports.json");
    if (!text.ok()) return out;
    auto doc = util::parse_json(text.value());
    if (doc.ok() && doc->is_object())
      for (const auto& [folder, stage] : doc->items()) out.insert(folder);
    return out;
  }

  std::optional<util::json> running_index_job() {
    auto s = call("GET", "/v1/status");
    if (!s || !(*s)["jobs"]["index"].is_object()) return std::nullopt;
    return (*s)["jobs"]["index"];
  }

  std::uint64_t frames() {
    auto s = call("GET", "/v1/status");
    if (!s || !s->contains("library") || !(*s)["library"].is_object()) return 0;
    return (*s)["library"].value("frames", std::uint64_t{0});
  }

  // Indexes the folder through the local API and waits for the job's end.
  Status index(const fs::path& folder) {
    auto job = call("POST", "/v1/sources", util::json{{"path", folder.string()}}.dump());
    if (!job) return fail(job.error());
    const std::string id = (*job)["job_id"];
    std::string state;
    wait_until(std::chrono::seconds(240), [&] {
      auto j = call("GET", "/v1/jobs/" + id);
      state = j ? (*j)["state"].get<std::string>() : "";
      return state != "running" && state != "queued" && !state.empty();
    });
    if (state != "done") return fail("the index job ended " + state);
    return {};
  }
};

// The processes whose parent is `pid`, with their command names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.emplace_back(std::stoi(name), line.substr(line.find('(') + 1, close - line.find('(') - 1));
  }
  return out;
}

// kill -9 in the middle of indexing: no ffmpeg of the program keeps running, the next start
// (without a display, without being asked) finishes the import, keeping what was written, and
// the result is the rows of a pass that was never cut off. While the folder is indexed, its
// removal is refused at once.
TEST(Headless, KilledWhileIndexingLeavesNoHelperAndResumes) {
  test::TempDir tmp;
  const fs::path media = tmp.path() / "media", copy = tmp.path() / "copy";
  fs::create_directories(media);
  fs::create_directories(copy);
  // Twelve 24 s clips: the frame planning's ffmpeg runs keep the pass busy for a while.
  const fs::path made = tmp.path() / "made.mp4";
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=24",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", made.string()};
  auto r = platform::run_process(o);
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
  constexpr int kClips = 12;
  for (int i = 0; i < kClips; ++i) {
    const std::string name = "clip" + std::to_string(i) + ".mp4";
    fs::copy_file(made, media / name);
    fs::copy_file(made, copy / name);
  }
  HeadlessProgram program{tmp.path() / "home"};
  ASSERT_NO_FATAL_FAILURE(program.install_model());
  ASSERT_TRUE(program.start()) << "start";

  auto job = program.call("POST", "/v1/sources", util::json{{"path", media.string()}}.dump());
  ASSERT_TRUE(job) << job.error();
  // Kill once rows are written and an ffmpeg of the pass is running. The job is looked at last:
  // on a quiet machine the pass can end between the looks, and the later passes' ffmpeg runs are
  // not the index job's.
  std::set<pid_t> helpers;
  std::uint64_t before_kill = 0;
  ASSERT_TRUE(wait_until(std::chrono::seconds(120), [&] {
    helpers.clear();
    before_kill = program.frames();
    if (before_kill == 0) return false;
    for (const auto& [pid, name] : children_of(program.child->pid()))
      if (name == "ffmpeg" || name == "ffprobe") helpers.insert(pid);
    return !helpers.empty() && program.running_index_job();
  })) << logged_text(program.logs());
  // A removal now would wait for the whole pass, or be undone by it: it is refused at once.
  const auto removal = program.call("DELETE", "/v1/sources", util::json{{"path", media.string()}}.dump());
  ASSERT_FALSE(removal);
  EXPECT_TRUE(removal.error().starts_with("409: ")) << removal.error();
  EXPECT_NE(removal.error().find("\"busy\""), std::string::npos) << removal.error();
  ASSERT_EQ(::kill(program.child->pid(), SIGKILL), 0);
  program.child->wait();
  EXPECT_TRUE(wait_until(std::chrono::seconds(5), [&] {
    for (pid_t p : helpers)
      if (test::process_alive(p)) return false;
    return true;
  })) << "a helper outlived the program";
  const std::string key = fs::canonical(media).string();
  EXPECT_EQ(program.pending(), std::set<std::string>{key});

  const auto passes_logged = [&] {
    const std::string text = logged_text(program.logs());
    std::size_t n = 0;
    for (auto at = text.find(" files to embed"); at != std::string::npos; at = text.find(" files to embed", at + 1)) ++n;
    return n;
  };
  const std::size_t passes_before_restart = passes_logged();
  ASSERT_TRUE(program.start()) << "restart";
  EXPECT_GE(program.frames(), before_kill);  // what was written stays
  // Nobody asks: the start takes the import up again and finishes it.
  ASSERT_TRUE(wait_until(std::chrono::seconds(240), [&] {
    return program.pending().empty() && !program.running_index_job();
  })) << logged_text(program.logs());
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return logged_text(program.logs()).find("resuming the import of " + key) != std::string::npos;
  })) << logged_text(program.logs());
  const std::uint64_t resumed = program.frames();
  auto listed = program.call("GET", "/v1/sources");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["folders"], util::json::array({key}));
  // The log reaches its file once a second: wait for the lines of the pass after the restart.
  ASSERT_TRUE(wait_until(std::chrono::seconds(30), [&] { return passes_logged() > passes_before_restart; }))
      << logged_text(program.logs());
  // The second pass took up only what the first had not finished.
  const std::string log = logged_text(program.logs());
  std::vector<int> to_embed;
  for (auto at = log.find(" files to embed"); at != std::string::npos; at = log.find(" files to embed", at + 1)) {
    const auto start = log.find_last_not_of("0123456789", at - 1) + 1;
    to_embed.push_back(std::stoi(log.substr(start, at - start)));
  }
  ASSERT_FALSE(to_embed.empty()) << log;
  EXPECT_TRUE(to_embed.back() < kClips || log.find("index: resuming ") != std::string::npos) << log;
  // The same files indexed in one go give as many rows again.
  ASSERT_TRUE(program.index(copy));
  EXPECT_EQ(program.frames(), 2 * resumed);
  ASSERT_EQ(::kill(program.child->pid(), SIGTERM), 0);
  program.child->wait();
}

// A running headless program follows its library folders: files added, renamed and deleted,
// and a subfolder moved away, are found or no longer found by a search soon after.
TEST(Headless, SearchFollowsFilesAddedRenamedAndDeletedUnderALibraryFolder) {
  test::TempDir tmp;
  const fs::path lib = tmp.path() / "photos", staging = tmp.path() / "staging";
  fs::create_directories(lib / "trip");
  fs::create_directories(staging);
  for (const fs::path& p : {lib / "a.jpg", lib / "b.jpg", lib / "trip" / "d.jpg", staging / "c.jpg"})
    ASSERT_TRUE(test::make_photo(p)) << p;
  HeadlessProgram program{tmp.path() / "home"};
  ASSERT_NO_FATAL_FAILURE(program.install_model());
  ASSERT_TRUE(program.start()) << "start";
  ASSERT_TRUE(program.index(lib)) << logged_text(program.logs());
  const std::string root = fs::canonical(lib).string();
  EXPECT_EQ(program.found(), (std::set<std::string>{root + "/a.jpg", root + "/b.jpg", root + "/trip/d.jpg"}));

  fs::rename(staging / "c.jpg", lib / "c.jpg");  // a copy lands under its name at once
  fs::rename(lib / "a.jpg", lib / "renamed.jpg");
  fs::remove(lib / "b.jpg");
  fs::rename(lib / "trip", tmp.path() / "trip moved away");
  const std::set<std::string> now{root + "/c.jpg", root + "/renamed.jpg"};
  const auto t0 = std::chrono::steady_clock::now();
  std::set<std::string> found;
  EXPECT_TRUE(wait_until(std::chrono::seconds(120), [&] { return (found = program.found()) == now; }))
      << [&] {
           std::string s;
           for (const auto& f : found) s += f + "\n";
           return s;
         }() << logged_text(program.logs());
  std::printf("search followed the changes after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  auto status = program.call("GET", "/v1/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["library"]["videos"], 2);
  ASSERT_EQ(::kill(program.child->pid(), SIGTERM), 0);
  program.child->wait();
}

// The processes whose command line mentions `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto cmd = util::read_file(e.path() / "cmdline");
    if (cmd.ok() && cmd.value().find(text) != std::string::npos) found.push_back(e.path().filename().string());
  }
  return found;
}

TEST(Headless, AnExportKilledMidwayLeavesNothingAfterTheNextStart) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  test::TempDir tmp;
  const fs::path media = tmp.path() / "media", films = tmp.path() / "films";
  fs::create_directories(media);
  fs::create_directories(films);
  const fs::path source = media / "long.mp4";
  ASSERT_TRUE(test::make_video(source, {.seconds = 6, .audio = true, .size = "320x180", .rate = 30}));
  auto child = start_headless(tmp.path());
  ASSERT_TRUE(child) << child.error();
  const fs::path app = tmp.path() / "data" / "com.tolvane.app";
  auto info = api_info(app / "api.json");
  ASSERT_TRUE(info) << logged_text(tmp.path() / "state" / "com.tolvane.app" / "logs");

  util::json picks = util::json::array();
  for (int k = 0; k < 6; ++k) {
    picks.push_back({{"id", std::to_string(k)}, {"path", source.string()}, {"start", 0}, {"end", 6}});
  }
  const util::json body = {{"draft", {{"scenes", {{{"line", "the long take"}, {"picks", picks}}}}}},
                           {"out_path", (films / "film.mp4").string()}};
  const auto [status, reply] = api_call(*info, "/v1/export/mp4", body.dump());
  ASSERT_EQ(status, 200) << reply;
  // Killed once the segments are being rendered.
  const fs::path exports = app / "export";
  ASSERT_TRUE(wait_until(std::chrono::seconds(60), [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(exports, ec)) {
      if (e.is_directory(ec)) return true;
    }
    return false;
  }));
  // The killed program is reaped only after the next start has swept: until then its id still
  // answers kill(pid, 0), as a zombie, and must not pass for a running export.
  ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until(std::chrono::seconds(10), [&] { return processes_naming(exports.string()).empty(); }))
      << "ffmpeg outlived the program";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(films)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u) << "the temporary film stands in the output folder until the next start";

  fs::remove(app / "api.json");
  auto again = start_headless(tmp.path());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(api_info(app / "api.json"));
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return fs::is_empty(exports) && fs::is_empty(films);
  })) << "left in the export folder or beside the film";
  (*child)->wait();
  ASSERT_EQ(::kill((*again)->pid(), SIGTERM), 0);
  EXPECT_EQ((*again)->wait(), 0);
}

}  // namespace
}  // namespace tolvane::app
