// The program started headless on a machine without a display: the local API and the background
// passes run, the log says the tray is missing, and a polite stop removes api.json.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::lib {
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

TEST(Headless, RunsTheLocalApiWithoutADisplay) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data", state = tmp.path() / "state", run = tmp.path() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  platform::Child::Spec spec;
  spec.options.argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", std::string(TOLVANE_BUILD_DIR) + "/tolvane",
                       "--headless"};
  spec.options.env = {{"HOME", tmp.path().string()},
                      {"XDG_DATA_HOME", data.string()},
                      {"XDG_STATE_HOME", state.string()},
                      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                      {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
                      {"XDG_RUNTIME_DIR", run.string()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string()}};
  spec.stdout_mode = platform::Stdio::Null;
  auto child = platform::Child::spawn(spec);
  ASSERT_TRUE(child) << child.error();

  const fs::path api_json = data / "com.tolvane.app" / "api.json";
  util::json info;
  ASSERT_TRUE(wait_until(std::chrono::seconds(120), [&] {
    auto text = util::read_file(api_json);
    if (!text.ok()) return false;
    auto doc = util::parse_json(text.value());
    if (!doc.ok()) return false;
    info = *doc;
    return true;
  })) << "no api.json; log:\n" << logged_text(state / "com.tolvane.app" / "logs");
  EXPECT_EQ(info["headless"], true);

  std::string body;
  long status = 0;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(info["port"].get<int>()) + "/v1/status";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + info["token"].get<std::string>()).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  EXPECT_EQ(status, 200);
  auto answer = util::parse_json(body);
  ASSERT_TRUE(answer.ok()) << body;
  EXPECT_EQ((*answer)["headless"], true);

  const fs::path logs = state / "com.tolvane.app" / "logs";
  EXPECT_TRUE(wait_until(std::chrono::seconds(30), [&] {
    return logged_text(logs).find("no display: the tray is not available") != std::string::npos;
  })) << logged_text(logs);

  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_FALSE(fs::exists(api_json));
}

}  // namespace
}  // namespace tolvane::lib
