// The sharing server against bare baselines measured in the same run:
//   Share_Stream  GET /m/{key} of a 200 MB file to one client on 127.0.0.1, against a bare
//                 sendfile copy of the same file over a loopback socket (target >= 80 %)
//   Share_Search  POST /api/search at 16 clients on a library of 100,000 frames with the
//                 generated image-text model (target >= 500 req/s), against POST /v1/search of
//                 the local API on the same library; once with each client repeating its own
//                 query, once with a query never asked before in every request
//   Share_SessionFolders  the library folders after a change of a session.json of 100,000
//                 items (what the first file answer after the change waits for), the change
//                 made by the program and by another writer, against the whole session reader
//                 that was used before
// The file, the models and the library (the main-road benchmark's, bench_library.hpp) are
// generated under <build>/bench-data on first use and kept.
//   tolvane_bench --benchmark_filter=Share
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "bench_library.hpp"
#include "api/library.hpp"
#include "api/server.hpp"
#include "cuts/routes.hpp"
#include "build_config.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "search/search.hpp"
#include "platform/process.hpp"
#include "settings/session.hpp"
#include "share/control.hpp"
#include "share/server.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
using bench::data_dir;

// Value and baseline share one unit. The caller decides `ok`, because some targets are fixed
// numbers and others are relative to the baseline, and `target` is merely the text that describes
// the test.
void report(const char* what, double value, const char* unit, const char* baseline_what, double baseline,
            const std::string& target, bool ok) {
  std::printf("share: %-44s %10.2f %-6s | baseline %-34s %10.2f %-6s | target %s  %s\n", what, value, unit,
              baseline_what, baseline, unit, target.c_str(), ok ? "ok" : "MISSED");
  std::fflush(stdout);
}

// Starts the task on the runtime and blocks the calling thread until it has finished. The
// coroutine refers to `done` and `make_task` on this stack frame, so returning before the promise
// is set would leave it with dangling references.
template <class F>
void run(F make_task) {
  std::promise<void> done;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    co_await make_task();
    done.set_value();
  });
  done.get_future().get();
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On failure the socket is closed here and the caller gets -1. In share_rate, writing to and
  // reading from -1 fail at once, so drain counts nothing and the rate comes out as 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; the byte count.
std::uint64_t drain(int fd) {
  std::vector<char> buf(256 * 1024);
  std::uint64_t total = 0;
  // Both end of stream (0) and a read error (-1) end the loop, so a broken connection shows up as
  // a smaller count and not as an error.
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(n);
  return total;
}

// MB/s of a bare sendfile of the whole file to a reader over loopback.
double bare_sendfile_rate(const fs::path& file) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero from the initialiser, so the system picks a free one at bind, and
  // getsockname below reads it back. Listening starts before the sender thread exists, so the
  // client's connect can queue even if accept has not been reached yet.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  const auto size = fs::file_size(file);
  std::thread sender([&] {
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    const int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t off = 0;
    // sendfile may send less than asked and advances `off` itself, so the loop asks for the
    // remainder each time. A result of zero or an error stops it, and closing the socket
    // afterwards is what lets the reader's drain finish.
    while (static_cast<std::uint64_t>(off) < size) {
      if (::sendfile(c, f, &off, size - static_cast<std::uint64_t>(off)) <= 0) break;
    }
    ::close(f);
    ::close(c);
  });
  // The clock starts before the connection is made, as in share_rate, so both figures include
  // connection set-up.
  const auto t0 = Clock::now();
  const int fd = connect_loopback(port);
  const std::uint64_t got = drain(fd);
  const double secs = seconds_since(t0);
  ::close(fd);
  // The sender uses the listening socket, so it is joined before that socket is closed.
  sender.join();
  ::close(lfd);
  return static_cast<double>(got) / 1e6 / secs;
}

// MB/s of GET /m/{key} of the whole file (headers included in the count, which is negligible).
double share_rate(std::uint16_t port, const std::string& key, const std::string& cookie) {
  const auto t0 = Clock::now();
  const int fd = connect_loopback(port);
  // "Connection: close" is essential: drain stops only when the peer closes, so a connection kept
  // alive would leave it waiting after the last byte of the file.
  const std::string req = "GET /m/" + key + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: tolvane_share=" +
                          cookie + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  const std::uint64_t got = drain(fd);
  const double secs = seconds_since(t0);
  ::close(fd);
  return static_cast<double>(got) / 1e6 / secs;
}

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// size * n would make it abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The status stays 0 when no HTTP answer arrived, which tells a failed connection from an error
// answered by the server.
struct Posted {
  long status = 0;
  std::string body, cookie;
};
// libcurl calls this once per complete header line. From "Set-Cookie: tolvane_share=abc; Path=/"
// it keeps "abc", the text between the first equals sign and the first semicolon. Other headers
// are passed over, but their full length is still returned so that the transfer goes on.
size_t cookie_header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  if (line.rfind("Set-Cookie: tolvane_share=", 0) == 0) {
    const auto start = line.find('=') + 1;
    *static_cast<std::string*>(out) = line.substr(start, line.find(';') - start);
  }
  return size * n;
}
Posted post(std::uint16_t port, const std::string& path, const std::string& body, const std::string& cookie) {
  Posted r;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: tolvane_share=" + cookie).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The asterisk bypasses any proxy set in the environment, so loopback requests go straight to
  // the server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer to the body and does not copy it, so `body` must stay alive and
  // unchanged until the transfer is over. The header list is likewise freed only after it.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, cookie_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.cookie);
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// An in-memory store for the server's credentials. Both functions hold the same map and mutex
// through shared pointers, so what one stores the other finds, also from another thread and after
// this function has returned. A name that was never stored gives a successful empty optional, not
// an error.
share::Credentials memory_credentials() {
  auto entries = std::make_shared<std::map<std::string, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  return share::Credentials{[entries, mu](std::string_view n) -> Result<std::optional<std::string>> {
                       std::lock_guard l(*mu);
                       auto it = entries->find(std::string(n));
                       if (it == entries->end()) return std::optional<std::string>();
                       return std::optional<std::string>(it->second);
                     },
                     [entries, mu](std::string_view n, std::string_view v) -> Status {
                       std::lock_guard l(*mu);
                       (*entries)[std::string(n)] = std::string(v);
                       return {};
                     }};
}

// Starts sharing for `app` on a port the system picks; the port and a session cookie.
std::pair<std::uint16_t, std::string> start_sharing(share::ShareApp& app) {
  // The address and the credential store are set before the start because the server is started
  // from this `app`. Login comes last: it needs the running port, and it sends the same code that
  // the configuration carries.
  app.bind_address = "127.0.0.1";
  app.env.credentials = memory_credentials();
  run([&] { return share::share_start_server(app, share::ShareConfig{true, 0, "2468", std::string(64, 'b')}); });
  const std::uint16_t port = share::running_share_port().value_or(0);
  return {port, post(port, "/api/login", R"({"code":"2468"})", "").cookie};
}

void BM_Share_Stream(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path root = data_dir() / "share-stream";
  const fs::path lib = root / "library";
  const fs::path file = lib / "big.mp4";
  fs::create_directories(lib);
  // The size is checked as well as the existence, so a file cut short by an interrupted run is
  // written again.
  if (!fs::exists(file) || fs::file_size(file) != 200u * 1000 * 1000) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::vector<char> block(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : block) b = static_cast<char>(rng());
    // 190 blocks of 1,048,576 bytes make 199,229,440; the last write adds the missing 770,560 to
    // reach exactly 200,000,000, the size tested above.
    for (int i = 0; i < 190; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fwrite(block.data(), 1, 200u * 1000 * 1000 - 190u * block.size(), f);
    std::fclose(f);
  }
  share::ShareApp app;
  app.api.dirs = platform::AppDirs::rooted(root);
  app.api.state = std::make_shared<settings::AppState>();
  (void)settings::write_session(app.api.dirs, {lib.string()}, util::json::array());
  // Stub searches stand in for the models: whatever the query, the semantic one returns the big
  // file and the text one nothing. The stream benchmark therefore needs no index.
  auto backend = std::make_shared<api::ApiBackend>();
  index::Shot hit;
  hit.id = "big";
  hit.path = file.string();
  hit.kind = "clip";
  backend->search.semantic_search = [hit](std::string, std::uint64_t, std::optional<std::string>)
      -> platform::runtime::Task<Result<api::Shots>> { co_return api::Shots{hit}; };
  backend->search.text_search = [](std::string, std::uint64_t, std::optional<std::string>)
      -> platform::runtime::Task<Result<api::Shots>> { co_return api::Shots{}; };
  app.api.backend = backend;
  auto [port, cookie] = start_sharing(app);
  // The address of a file holds a key handed out by the server, not its path, so a search has to
  // run first to obtain the key from its first result.
  const Posted found = post(port, "/api/search", R"({"query":"big file"})", cookie);
  const std::string key = util::json::parse(found.body)["results"][0]["file"];
  for (auto _ : state) {
    double best_share = 0, best_bare = 0;
    for (int i = 0; i < 4; ++i) {  // interleaved, best of four, so both see the same page cache
      best_bare = std::max(best_bare, bare_sendfile_rate(file));
      best_share = std::max(best_share, share_rate(port, key, cookie));
    }
    char target[64];
    const double ratio = best_share / best_bare;
    std::snprintf(target, sizeof target, ">= 0.80 x baseline (ratio %.2f)", ratio);
    report("GET /m/{key}, 200 MB, one client", best_share, "MB/s", "bare sendfile over loopback", best_bare, target,
           ratio >= 0.8);
  }
  run([] { return share::share_stop_server(); });
}
BENCHMARK(BM_Share_Stream)->Iterations(1)->Unit(benchmark::kSecond);

// ---- search ------------------------------------------------------------------------------------

struct Rate {
  double per_second = 0;
  long failures = 0;
};

// `distinct`: every request asks a query never asked before; otherwise each client repeats
// its own query.
Rate hammer(std::uint16_t port, const std::string& path, const std::string& header, int clients, double seconds,
            bool distinct = false) {
  // Shared by all client threads, hence atomic. `done` counts failed requests too, so the rate is
  // meaningful only next to the failure count, which the caller prints when it is not zero.
  std::atomic<long> done{0}, failures{0};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      // An easy handle may not be used by two threads at once, so each client has its own. Keeping
      // it for the whole loop also lets libcurl reuse the connection between requests.
      CURL* h = curl_easy_init();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      headers = curl_slist_append(headers, header.c_str());
      std::string body = R"({"query":"a dog running on the beach )" + std::to_string(c) + R"("})";
      std::string sink;
      long asked = 0;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      // The deadline is checked only before a request, so the last ones run past it. That is why
      // the rate divides by the time measured after the joins and not by `seconds`.
      while (Clock::now() < until) {
        long code = 0;
        sink.clear();
        if (distinct) {
          // Client 3 first asks "a dog running on the beach 3 1", then "... 3 2". The local API
          // gets " local" appended, because both servers work on the same application state and
          // its run would otherwise repeat the queries just asked through sharing.
          body = R"({"query":"a dog running on the beach )" + std::to_string(c) + " " + std::to_string(++asked) +
                 (path == "/v1/search" ? " local" : "") + R"("})";
          // Assigning to `body` can move its buffer, so libcurl must be given the pointer again.
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        }
        // The status is fetched only after a successful transfer; anything but 200 counts as a
        // failure.
        if (curl_easy_perform(h) != CURLE_OK || (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), code != 200))
          ++failures;
        ++done;
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    });
  for (auto& t : threads) t.join();
  return Rate{static_cast<double>(done.load()) / seconds_since(t0), failures.load()};
}

void BM_Share_Search(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bench::Library& lib = bench::library();
  const std::size_t frames = lib.frames;
  api::ApiApp app;
  app.state = std::make_shared<settings::AppState>();
  app.dirs = platform::AppDirs::rooted(lib.root);
  app.models = bench::model_locations(lib.root);
  app.version = "0.0.0";
  auto backend = std::make_shared<api::ApiBackend>(api::default_backend(
      app.dirs, app.state, api::model_embed_dim_from_config(index::model::ModelApp{app.dirs, app.models}, app.state)));
  // The semantic search with the generated model of this root, the text search with its text
  // model.
  backend->search.semantic_search = [dirs = app.dirs, st = app.state, where = app.models](
                                        std::string query, std::uint64_t top_k,
                                        std::optional<std::string> folder) -> platform::runtime::Task<Result<api::Shots>> {
    const auto model = index::model::ModelApp{dirs, where};
    // The search blocks, so it runs on the blocking pool while the coroutine is suspended.
    // Capturing by reference works because the coroutine's frame, with the query and `model`,
    // lives on until the awaited call is done.
    co_return co_await platform::runtime::blocking(
        [&]() { return search::semantic_search(dirs, *st, query, top_k, folder, model); });
  };
  backend->search.text_search = [dirs = app.dirs, st = app.state, where = app.models](
                                    std::string query, std::uint64_t top_k,
                                    std::optional<std::string> folder) -> platform::runtime::Task<Result<api::Shots>> {
    co_return co_await platform::runtime::blocking(
        [&]() { return search::text_search(query, top_k, folder, search::library_text_sources(dirs, *st, where)); });
  };
  app.backend = backend;
  share::ShareApp sapp;
  // This copies `app`, so the backend has to be in place already. The copy shares the state and
  // backend pointers with the local API, so both servers run the same searches and differ in what
  // surrounds them.
  sapp.api = app;
  sapp.env.dirs = app.dirs;
  auto [port, cookie] = start_sharing(sapp);
  auto local = api::ApiServer::bind(app, cuts::routes_cut());
  if (!local) {
    state.SkipWithError(local.error().c_str());
    return;
  }
  auto s = *local;
  // Started as a separate task, because waiting for it through run() would block here until
  // serving ended.
  platform::runtime::spawn_task([s] { return s->serve(); });
  for (auto _ : state) {
    // One search ahead of the measurements keeps the cost of the first query, such as loading the
    // model, out of the timed windows.
    const Posted first = post(port, "/api/search", R"({"query":"warm up the model"})", cookie);
    if (first.status != 200) std::printf("share: search answered %ld: %s\n", first.status, first.body.c_str());
    // Each round takes two windows of five seconds, sharing first and then the local API, so the
    // whole loop lasts about twenty seconds.
    for (const bool distinct : {false, true}) {
      const Rate share = hammer(port, "/api/search", "Cookie: tolvane_share=" + cookie, 16, 5.0, distinct);
      const Rate bare = hammer(s->port(), "/v1/search", "Authorization: Bearer " + s->token(), 16, 5.0, distinct);
      if (share.failures || bare.failures)
        std::printf("share: failed requests: %ld / %ld\n", share.failures, bare.failures);
      char what[80], target[64];
      std::snprintf(what, sizeof what, "POST /api/search, %zu frames, 16 clients, %s", frames,
                    distinct ? "new queries" : "repeated");
      std::snprintf(target, sizeof target, ">= 500 req/s (ratio %.2f)", share.per_second / bare.per_second);
      // The pass mark is the fixed 500 requests per second; the ratio to the local API is printed
      // for information and decides nothing.
      report(what, share.per_second, "req/s", "POST /v1/search of the local API", bare.per_second, target,
             share.per_second >= 500);
    }
  }
  s->close();
  run([] { return share::share_stop_server(); });
}
BENCHMARK(BM_Share_Search)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Share_SessionFolders(benchmark::State& state) {
  const fs::path root = data_dir() / "share-session";
  const auto dirs = platform::AppDirs::rooted(root);
  util::json items = util::json::array();
  // The items fall into 1,000 folders of 100 clips. Item 250 lies in "trip 2" with a duration of
  // 17.5, as 250 % 7 is 5.
  for (int i = 0; i < 100'000; ++i) {
    const std::string path = "/media/videos/trip " + std::to_string(i / 100) + "/clip " + std::to_string(i) + ".mp4";
    items.push_back({{"id", "v" + std::to_string(i)}, {"path", path}, {"name", "clip " + std::to_string(i) + ".mp4"},
                     {"kind", "clip"}, {"dur", 12.5 + i % 7}, {"w", 1280}, {"h", 720}, {"size", "24.0 MB"},
                     {"format", "MP4"}, {"ratio", 1280.0 / 720.0}, {"thumb", ""}});
  }
  const fs::path file = *dirs.app_data() / "session.json";
  // One object serves all rounds, so each call after the first meets whatever it kept from the
  // previous one, as in a server that stays up.
  share::SessionFolders folders(dirs);
  for (auto _ : state) {
    // The starting values exceed any real time, so the first measurement replaces them; after that
    // the fastest of five rounds stands.
    double own = 1e9, other = 1e9, whole = 1e9;
    auto timed = [&](double& best) {
      const auto t0 = Clock::now();
      const auto got = folders.get();
      // The time is taken before the result is checked, so the check costs nothing. Two folders
      // are expected because each round writes two sources.
      best = std::min(best, seconds_since(t0));
      if (got.size() != 2) state.SkipWithError("the folders were not read");
    };
    // The second source carries the round's number, so each session differs from the one before
    // it.
    for (int i = 0; i < 5; ++i) {
      (void)settings::write_session(dirs, {"/media/videos", "/media/more " + std::to_string(i)}, items);
      timed(own);
      // Reading the text back is not timed. Writing it with the plain file helper goes around
      // write_session, so the program's own session writer has no part in this change.
      const std::string text = *util::read_file(file);
      (void)util::write_file(file, text);  // the same text from another writer
      timed(other);
      const auto t0 = Clock::now();
      const auto read = settings::read_session(dirs);
      whole = std::min(whole, seconds_since(t0));
      if (!read || read->sources.size() != 2) state.SkipWithError("the session was not read");
    }
    // The factor 20 demands a clear gap: if the whole read takes 100 ms, the folders must come in
    // under 5 ms. After a foreign write, being faster than the whole read is enough.
    report("folders after the program changed the session", own * 1000, "ms", "the whole session read", whole * 1000,
           "a stat, no read", own * 20 < whole);
    report("folders after another writer changed it", other * 1000, "ms", "the whole session read", whole * 1000,
           "below the baseline", other < whole);
  }
}
BENCHMARK(BM_Share_SessionFolders)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
