// The program started headless on a machine without a display: the local API and the background
// passes run, the log says the tray is missing, and a polite stop removes api.json.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::lib {
namespace {

namespace fs = std::filesystem;

// libcurl may deliver a body in several pieces, so each call appends. Returning anything but the
// number of bytes offered would make libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Polls `ready` every 50 ms until it holds or `limit` has passed.
template <class F>
bool wait_until(std::chrono::seconds limit, F ready) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline in each round, so it is tried at least once and a change during the
  // last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string logged_text(const fs::path& folder) {
  std::string all;
  // With an error code, a missing folder gives an empty range instead of an exception. The text is
  // then empty, so this can be polled before the program has created its logs.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (auto text = util::read_file(e.path()); text.ok()) all += text.value();
  return all;
}

// The program started headless with its folders under `home`, without display or session bus.
Result<std::unique_ptr<platform::Child>> start_headless(const fs::path& home) {
  const fs::path run = home / "run";
  fs::create_directories(run);
  // The runtime folder has to be accessible to its owner only, as the XDG rules ask. Setting the
  // mode explicitly makes it 0700 whatever the umask is.
  fs::permissions(run, fs::perms::owner_all);
  platform::Child::Spec spec;
  // The env command removes display variables inherited from the machine that runs the test. It
  // then replaces itself with the program, so the child's pid is that of the program and signals
  // sent to it arrive there.
  spec.options.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", std::string(TOLVANE_BUILD_DIR) + "/tolvane",
                       "--headless"};
  // Pointing each of these folders below home keeps the run away from the user's own data and lets
  // a second start with the same home find what the first one left. The bus address names a socket
  // under home that this setup does not create.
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
  // A file that is absent or not yet complete JSON counts as not ready and is tried again. Any
  // valid file ends the wait, even one left by an earlier run, so a caller that restarts the
  // program must delete the old file first.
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
std::pair<long, std::string> api_call(const util::json& info, const std::string& path, const std::string& post_body = "") {
  std::string body;
  // The status stays 0 when the transfer itself fails, which tells that case apart from any HTTP
  // answer.
  long status = 0;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(info["port"].get<int>()) + path;
  // curl_slist_append copies the text, so the temporary string may go. The list itself must stay
  // until the transfer is over.
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + info["token"].get<std::string>()).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The star turns off any proxy set in the environment, which could not reach this loopback
  // address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Setting the body turns the request into a POST; without one it stays a GET. libcurl keeps only
  // the pointer, so post_body must live until the transfer ends.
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

  const fs::path logs = state / "com.tolvane.app" / "logs";
  // The log line is polled by itself, since nothing ties its writing to the moment api.json
  // appears.
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return logged_text(logs).find("no display: the tray is not available") != std::string::npos;
  })) << logged_text(logs);

  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  // Waiting for the exit comes first, because the file may still exist while the program is
  // shutting down. An exit status of 0 shows that the signal was handled and did not kill the
  // process.
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_FALSE(fs::exists(api_json));
}

// The processes whose command line mentions `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // Entries without a readable cmdline are skipped, among them processes that end during the
    // walk. A process that has ended but was not yet reaped has an empty command line, so it does
    // not match either.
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
  // Six picks of the whole 6-second clip ask for 36 seconds of film, which gives the kill below
  // time to land in the middle of the work.
  for (int k = 0; k < 6; ++k) {
    picks.push_back({{"id", std::to_string(k)}, {"path", source.string()}, {"start", 0}, {"end", 6}});
  }
  const util::json body = {{"draft", {{"scenes", {{{"line", "the long take"}, {"picks", picks}}}}}},
                           {"out_path", (films / "film.mp4").string()}};
  // The test counts on this reply coming while the export is still running.
  const auto [status, reply] = api_call(*info, "/v1/export/mp4", body.dump());
  ASSERT_EQ(status, 200) << reply;
  // Killed once the segments are being rendered.
  const fs::path exports = app / "export";
  // A subfolder in the export folder is taken as the sign that work has begun. Until the export
  // folder exists, the error code makes the loop see no entries.
  ASSERT_TRUE(wait_until(std::chrono::seconds(60), [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(exports, ec)) {
      if (e.is_directory(ec)) return true;
    }
    return false;
  }));
  // SIGKILL cannot be caught, so the program gets no chance to clean up, and what it leaves behind
  // is what the next start has to deal with.
  ASSERT_EQ(::kill((*child)->pid(), SIGKILL), 0);
  (*child)->wait();
  // Processes working on the export name its folder in their arguments. They get up to 10 seconds
  // to disappear after their parent.
  EXPECT_TRUE(wait_until(std::chrono::seconds(10), [&] { return processes_naming(exports.string()).empty(); }))
      << "ffmpeg outlived the program";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(films)) left.push_back(e.path().filename().string());
  // This leftover is the precondition for the last check: if the folder were already empty here,
  // finding it empty later would prove nothing about the restart.
  ASSERT_EQ(left.size(), 1u) << "the temporary film stands in the output folder until the next start";

  // The killed run could not remove its file. Left in place, it would make api_info report the
  // second start as ready at once, with the old port and token.
  fs::remove(app / "api.json");
  auto again = start_headless(tmp.path());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(api_info(app / "api.json"));
  // The clean-up is polled because it may finish after api.json is written. The folders themselves
  // have to remain, since is_empty throws for a path that does not exist.
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return fs::is_empty(exports) && fs::is_empty(films);
  })) << "left in the export folder or beside the film";
  ASSERT_EQ(::kill((*again)->pid(), SIGTERM), 0);
  EXPECT_EQ((*again)->wait(), 0);
}

}  // namespace
}  // namespace tolvane::lib
