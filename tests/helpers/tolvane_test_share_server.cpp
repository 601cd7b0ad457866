// Test helper: a real sharing server on 127.0.0.1 over a small generated library.
//   tolvane_test_share_server <empty folder>
// Prints "PORT <n>" once it listens and serves until its standard input closes. The search
// backend answers every query with the library's hits (none for a query holding "nothing");
// the hybrid search, the server, the files and the cuts are the real ones.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "settings/app_state.hpp"
#include "platform/process.hpp"
#include "settings/session.hpp"
#include "share/control.hpp"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Runs ffmpeg with the shared options followed by `args` and waits for it. On failure it prints
// ffmpeg's own error output if the program ran, or the runner's error if it gave no result, and
// returns false so that main can stop with exit code 1.
bool make(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (const auto& a : args) o.argv.push_back(a);
  auto r = platform::run_process(o);
  if (!r || !r->success()) {
    std::cerr << "ffmpeg failed: " << (r ? r->err : r.error()) << "\n";
    return false;
  }
  return true;
}

// Bridges main, which is no coroutine, to the runtime: the spawned task awaits make_task() and
// then fulfils the promise on which this thread blocks. Capturing by reference works because this
// frame stays until the task has signalled. A result of the awaited task is dropped, so callers
// must check success in another way.
template <class F>
void run(F make_task) {
  std::promise<void> done;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    co_await make_task();
    done.set_value();
  });
  done.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tolvane_test_share_server <folder>\n";
    return 2;
  }
  // By default a write to a connection whose peer has closed raises SIGPIPE and ends the process;
  // a client that hangs up early must not take the server down.
  platform::ignore_sigpipe();
  const fs::path root = argv[1];
  const fs::path lib = root / "library" / "Holiday";
  fs::create_directories(lib);
  share::ShareApp app;
  app.api.dirs = platform::AppDirs::rooted(root / "data");
  const fs::path thumbs = *app.api.dirs.local_data() / "thumbs";
  fs::create_directories(thumbs);
  const fs::path video = lib / "beach walk.webm", photo = lib / "harbour.jpg";
  if (!make({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=8", "-c:v", "libvpx-vp9", "-b:v", "200k",
             "-deadline", "realtime", video.string()}) ||
      !make({"-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", photo.string()}) ||
      !make({"-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", (thumbs / "v.jpg").string()}) ||
      !make({"-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1", (thumbs / "p.jpg").string()})) {
    return 1;
  }
  if (!settings::write_session(app.api.dirs, {(root / "library").string()}, util::json::array()).ok()) return 1;

  // The hits must match the files made above: the clip runs from 1 to 4 within the 8-second video,
  // and both thumbnails exist on disk. The image leaves start and end at their defaults.
  std::vector<index::Shot> shots(2);
  shots[0].id = "v_100";
  shots[0].path = video.string();
  shots[0].thumb = (thumbs / "v.jpg").string();
  shots[0].kind = "clip";
  shots[0].start = 1;
  shots[0].end = 4;
  shots[0].score = 0.9f;
  shots[0].speech = "look at the waves";
  shots[0].caption = "a beach";
  shots[1].id = "p_0";
  shots[1].path = photo.string();
  shots[1].thumb = (thumbs / "p.jpg").string();
  shots[1].kind = "image";
  shots[1].score = 0.8f;
  shots[1].caption = "boats in a harbour";
  auto backend = std::make_shared<api::ApiBackend>();
  // The lambda holds its own copy of the shots, and each query returns a fresh copy, so no answer
  // can change the next one.
  backend->search.semantic_search = [shots](std::string q, std::uint64_t, std::optional<std::string>)
      -> platform::runtime::Task<Result<api::Shots>> {
    if (q.find("nothing") != std::string::npos) co_return api::Shots{};
    co_return shots;
  };
  // Text search finds nothing, so each hit in a hybrid result comes from the semantic search
  // above.
  backend->search.text_search = [](std::string, std::uint64_t, std::optional<std::string>)
      -> platform::runtime::Task<Result<api::Shots>> { co_return api::Shots{}; };
  app.api.backend = backend;
  app.api.state = std::make_shared<settings::AppState>();
  app.api.version = "test";
  app.bind_address = "127.0.0.1";
  // A credential store of this run only.
  auto entries = std::make_shared<std::map<std::string, std::string>>();
  // Both closures share one map through the shared pointer, so a value written by the second is
  // found by the first. An unknown name gives an empty optional, which is a successful answer and
  // not an error.
  app.env = share::ShareEnv{app.api.dirs,
                            share::Credentials{[entries](std::string_view n) -> Result<std::optional<std::string>> {
                                                 auto it = entries->find(std::string(n));
                                                 if (it == entries->end()) return std::optional<std::string>();
                                                 return std::optional<std::string>(it->second);
                                               },
                                               [entries](std::string_view n, std::string_view v) -> Status {
                                                 (*entries)[std::string(n)] = std::string(v);
                                                 return {};
                                               }}};
  share::ShareConfig config{true, 0, "2468", std::string(64, 'c')};
  run([&] { return share::share_start_server(app, config); });
  // run() passes no result on, so a failed start shows up here, as a missing port.
  const auto port = share::running_share_port();
  if (!port) {
    std::cerr << "the sharing server did not start\n";
    return 1;
  }
  // std::endl flushes, which matters on a pipe: the process blocks in read() next, and an
  // unflushed line would leave the starter waiting for its port.
  std::cout << "PORT " << *port << std::endl;
  char c;
  // Bytes that arrive are thrown away; end of file or a read error ends the loop. The server
  // therefore also stops when the process holding the other end of the pipe dies.
  while (::read(0, &c, 1) > 0) {
  }
  run([] { return share::share_stop_server(); });
  return 0;
}
