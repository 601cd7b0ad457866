// A new user's first run with a model host of their own, step by step as the README gives it:
// a folder of model files served by python's http.server on loopback, its digest list written by
// sha256sum, TOLVANE_MODELS_URL and TOLVANE_MODELS_DIGESTS read at start, the model downloaded
// through the dispatcher, then a folder indexed and searched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "build_config.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "inference/models.hpp"
#include "platform/process.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using util::json;

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `python3 -u -m http.server -d <root> --bind 127.0.0.1 0`, ended with the test (and killed with
// it when the test process dies). The server takes a free port itself and names it once it
// listens ("Serving HTTP on 127.0.0.1 port <n> (…) ..."); python's start can take many seconds on
// a loaded machine, so that line is waited for while the server lives.
class StaticServer {
 public:
  explicit StaticServer(const fs::path& root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string dir = root.string();
    const char* argv[] = {"python3", "-u", "-m", "http.server", "-d", dir.c_str(), "--bind", "127.0.0.1", "0", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;  // ended before it served
      line.append(buf, static_cast<std::size_t>(n));
    }
    // The pipe stays open while the server runs: a write to a closed one would end it.
    out_ = out[0];
    constexpr std::string_view kPort = " port ";
    if (const auto at = line.find(kPort); at != std::string::npos) port_ = std::atoi(line.c_str() + at + kPort.size());
  }
  ~StaticServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return port_ > 0 && accepts(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
};

void run(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  auto r = platform::run_process(o);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
}

TEST(FirstRun, AModelFromALocalHostIndexesAFolderThatIsThenSearched) {
  test::TempDir tmp;
  for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    ::setenv(var, (tmp.path() / var).c_str(), 1);

  // The host folder: one folder per model id, and the digest list sha256sum writes there.
  const fs::path fixtures = fs::path(TOLVANE_TEST_FIXTURES) / "resources" / "models";
  const fs::path host = tmp.path() / "srv-models";
  fs::create_directories(host / "siglip-b16");
  fs::copy(fixtures / "siglip-b16", host / "siglip-b16", fs::copy_options::recursive);
  run({"sh", "-c", "cd \"$1\" && sha256sum */* > SHA256SUMS", "sh", host.string()});
  StaticServer server(host);
  ASSERT_TRUE(server.running());

  // What the program reads at start.
  ::setenv("TOLVANE_MODELS_URL", server.url().c_str(), 1);
  ::setenv("TOLVANE_MODELS_DIGESTS", (host / "SHA256SUMS").c_str(), 1);
  ASSERT_TRUE(inference::models::load_runtime_digests().ok());

  CommandContext ctx{std::make_shared<settings::AppState>()};
  // The generated models are a few KiB where the real ones are hundreds of MiB: the catalogue
  // carries their sizes here, so that they count as installed once downloaded.
  ctx.model_catalogue = test::catalogue_sized_like(fixtures);
  // No development copy of the model is found in the project folder instead.
  ASSERT_FALSE(fs::exists(fs::path(build::kProjectDir) / "resources" / "models" / "siglip-b16"));

  const fs::path videos = tmp.path() / "Videos";
  fs::create_directories(videos);
  run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1",
       "file:" + (videos / "red.png").string()});
  run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=blue:s=64x36:d=4:r=10", "-pix_fmt", "yuv420p",
       "file:" + (videos / "blue.mp4").string()});

  EXPECT_EQ(test::dispatch_json("installed_models", json::object(), ctx).value(), json::array());
  auto before = test::dispatch_json("index_source", {{"root", videos.string()}}, ctx);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().starts_with("模型未下载：siglip-b16")) << before.error();

  auto downloaded = test::dispatch_json("download_model", {{"id", "siglip-b16"}}, ctx);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_EQ(*downloaded, json(nullptr));
  EXPECT_EQ(test::dispatch_json("installed_models", json::object(), ctx).value(), json::array({"siglip-b16"}));

  auto counts = test::dispatch_json("index_source", {{"root", videos.string()}}, ctx);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ((*counts)["videos"], 2);

  auto hits = test::dispatch_json("search", {{"query", "a red picture"}}, ctx);
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_TRUE(hits->is_array() && !hits->empty()) << hits->dump();
  for (const json& hit : *hits) EXPECT_TRUE(hit["path"].get<std::string>().starts_with(videos.string())) << hit.dump();

  ::unsetenv("TOLVANE_MODELS_URL");
  ::unsetenv("TOLVANE_MODELS_DIGESTS");
  EXPECT_TRUE(inference::models::load_runtime_digests().ok());
}

}  // namespace
}  // namespace tolvane::app
