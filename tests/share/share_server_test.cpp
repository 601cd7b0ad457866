// The sharing server over loopback: a real instance on 127.0.0.1, the real hybrid search over a
// table-driven backend, real files and ffmpeg cuts, driven by libcurl and raw sockets.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "api/api_test_support.hpp"
#include "api/connection.hpp"
#include "helpers/flood.hpp"
#include "helpers/loopback.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/log_capture.hpp"
#include "app/commands.hpp"
#include "media/media.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "platform/secrets.hpp"
#include "settings/session.hpp"
#include "share/control.hpp"
#include "share/server.hpp"
#include "util/files.hpp"

namespace tolvane::share {
namespace {

namespace fs = std::filesystem;
using util::json;

// A repeated header keeps its last value, and status stays 0 when no response arrived.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// libcurl aborts the transfer when a write callback returns anything but the number of bytes it
// was handed, so the full count is returned.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
// libcurl calls this once per header line, the status line and the closing blank line included;
// those hold no colon and are skipped. "Cache-Control: no-store" with its line end is kept as
// "cache-control" and "no-store".
size_t collect_header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast to unsigned char matters because tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// In-memory credential store; `usable` false makes every call fail as a silent one, `locked` as
// a locked keyring does. `unlock` is the keyring's prompt: it counts in `prompts`, runs
// `during_prompt` while it is up and then unlocks the store when `user_unlocks`. `delay` makes
// every lookup wait first.
struct MemoryStore {
  // Held by the three credential functions while they touch the entries, the flags and the
  // counters.
  std::mutex mu;
  std::map<std::string, std::string> entries;
  bool usable = true;
  bool locked = false;
  bool user_unlocks = true;
  // Counts lookups and writes, refused ones included, but no unlocks. A value of zero therefore
  // proves that nothing asked the store.
  int calls = 0;
  int prompts = 0;
  std::chrono::milliseconds delay{0};
  std::function<void()> during_prompt;
};
// Makes the lookup, write and unlock functions over one store. Each holds the shared pointer, so
// the store lives as long as any of them, and the test can change or inspect it through its own
// copy.
Credentials memory_credentials(std::shared_ptr<MemoryStore> m) {
  return Credentials{[m](std::string_view n) -> Result<std::optional<std::string>> {
                       // Waits before taking the mutex, so that simultaneous lookups are delayed
                       // side by side instead of one after another.
                       std::this_thread::sleep_for(m->delay);
                       std::lock_guard l(m->mu);
                       ++m->calls;
                       if (!m->usable) return fail("the system's credential store is not available: locked");
                       auto it = m->entries.find(std::string(n));
                       // A missing entry is a success without a value even while the store is
                       // locked; the lock shows only for an entry that exists.
                       if (it == m->entries.end()) return std::optional<std::string>();
                       if (m->locked) return fail(platform::secrets::kLockedText);
                       return std::optional<std::string>(it->second);
                     },
                     [m](std::string_view n, std::string_view v) -> Status {
                       std::lock_guard l(m->mu);
                       ++m->calls;
                       if (!m->usable) return fail("the system's credential store is not available: locked");
                       if (m->locked) return fail(platform::secrets::kLockedText);
                       m->entries[std::string(n)] = std::string(v);
                       return {};
                     },
                     [m](const std::function<void()>& on_prompt) -> Status {
                       // The callback is copied under the mutex and run after its release, since
                       // it may lead back into this store and the mutex is not recursive.
                       std::function<void()> during;
                       {
                         std::lock_guard l(m->mu);
                         // With nothing to unlock this succeeds without a prompt, so prompts
                         // counts only the times a user would really have been asked.
                         if (!m->usable || !m->locked) return {};
                         ++m->prompts;
                         during = m->during_prompt;
                       }
                       on_prompt();
                       if (during) during();
                       std::lock_guard l(m->mu);
                       // With user_unlocks false the prompt counts as dismissed: the store stays
                       // locked and the caller gets the locked text as its error.
                       if (m->user_unlocks) m->locked = false;
                       return m->locked ? Status(fail(platform::secrets::kLockedText)) : Status();
                     }};
}

// A free port below the system's range for outgoing connections, so that no client's own
// port takes it between a stop and the next start on the same port.
std::uint16_t free_port() {
  // Seeded with the process id, so that test processes running side by side begin at different
  // ports.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (;;) {
    // Gives 20000 to 31999, below 32768 where Linux starts its outgoing ports by default.
    const auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    // The bind was only a probe and its socket is closed by now, so the caller has to bind the
    // port itself.
    if (ok) return port;
  }
}

// One request written byte for byte on a fresh connection; the whole answer.
std::string raw(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // An empty answer stands for a refused connection, which callers tell apart from a wrong
  // response.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, so the request should carry Connection: close;
  // on a kept-alive connection the loop would go on waiting after the answer.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Whether the server closed `fd` within `wait`.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // Neither a timeout nor a poll error counts as closed.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // Readable can mean data or the end. A waiting byte gives 1 and means still open, an orderly
  // close gives 0 and a reset gives -1. The byte read here is consumed.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Runs the task on the shared runtime and blocks the calling test thread until it is through. The
// lambda may capture by reference because this frame stays alive until the promise is set.
void run(platform::runtime::Task<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(
      platform::runtime::shared().executor(),
      [&]() -> platform::runtime::Task<void> {
        co_await std::move(task);
        done.set_value();
      },
      boost::asio::detached);
  fut.get();
}

// Gives each test its own directory tree, credential store and app description, but no running
// server. A test first adjusts app_ (search hits, limits, lifetimes), then calls start() for a
// server on a new port and login() for a cookie, which send() attaches from then on.
class ShareServerTest : public ::testing::Test {
 protected:
  // Done once, before any test thread exists, because libcurl's lazy global set-up is not meant to
  // be raced by several threads.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    lib_ = tmp_.path() / "library";
    fs::create_directories(lib_ / "Trip");
    fs::create_directories(tmp_.path() / "outside");
    std::string bytes;
    // A repeating alphabet rather than one fill byte, so that a range test can compare the content
    // at an offset and not just the length.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(util::write_file(lib_ / "Trip" / "data.mp4", bytes).ok());
    ASSERT_TRUE(util::write_file(tmp_.path() / "outside" / "secret.txt", "top secret").ok());
    // The link lies inside the library while its target lies outside, so a check of the path text
    // alone would let it through.
    fs::create_symlink(tmp_.path() / "outside" / "secret.txt", lib_ / "Trip" / "escape.mp4");
    app_.api.dirs = platform::AppDirs::rooted(tmp_.path());
    const fs::path thumbs = *app_.api.dirs.local_data() / "thumbs";
    fs::create_directories(thumbs);
    ASSERT_TRUE(util::write_file(thumbs / "t1.jpg", "jpegbytes").ok());
    // The session names the library as the only source folder. The file routes depend on it:
    // without this entry the keys would answer 404.
    ASSERT_TRUE(settings::write_session(app_.api.dirs, {lib_.string()}, json::array()).ok());
    app_.api.state = std::make_shared<settings::AppState>();
    app_.api.version = "1.6.1";
    store_ = std::make_shared<MemoryStore>();
    app_.env = ShareEnv{app_.api.dirs, memory_credentials(store_)};
    app_.bind_address = "127.0.0.1";
    hits({shot("a", lib_ / "Trip" / "data.mp4", thumbs / "t1.jpg")});
  }

  // Also runs after tests that stopped the server themselves or never started it, so a stop
  // without a running server has to be harmless. The server is shared by the whole process and
  // must not reach into the next test.
  void TearDown() override { run(share_stop_server()); }

  // Only id, path and thumbnail vary. The speech text is checked in the search answer, and the
  // missing caption must come out as null.
  static index::Shot shot(std::string id, const fs::path& path, const fs::path& thumb = {}) {
    index::Shot s;
    s.id = std::move(id);
    s.path = path.string();
    s.thumb = thumb.string();
    s.kind = "clip";
    s.start = 1.5;
    s.end = 4;
    s.score = 0.5f;
    s.speech = "hello";
    return s;
  }

  // Replaces the whole backend with one whose text search returns exactly these shots, whatever
  // the query. Tests call it before start().
  void hits(api::Shots shots) {
    test::FakeSearch fake;
    fake.text = std::move(shots);
    auto backend = std::make_shared<api::ApiBackend>();
    backend->search = fake.backend();
    app_.api.backend = backend;
  }

  // Every call takes a new port, so a restart within a test also moves the address. The secret is
  // fixed at 64 times f, which lets tests build session tokens of their own and search the logs
  // for it.
  void start(std::string code = "4321") {
    port_ = free_port();
    ShareConfig c{true, port_, std::move(code), std::string(64, 'f')};
    run(share_start_server(app_, c));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(running_share_port(), port_);
  }

  struct Call {
    std::string method = "GET";
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // Has an effect only once cookie_ is filled, so before login() requests go out without a
    // session either way.
    bool cookie = true;
    std::string from;  // the client's own loopback address, when not 127.0.0.1
  };

  // Performs one blocking transfer on a handle of its own, so several threads may call it at once
  // as long as nobody changes port_ or cookie_. A failed transfer is reported as a test failure
  // and leaves status at 0.
  Reply send(const Call& c) {
    Reply r;
    CURL* h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + c.path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps a proxy from the environment away from the loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Without this libcurl would resolve the ../ parts itself, and the path tests would never send
    // them.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (!c.from.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + c.from).c_str());
    // HEAD needs its own option: sent as a custom method, libcurl would wait for the body that
    // Content-Length announces.
    if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (c.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    curl_slist* list = nullptr;
    bool has_type = false;
    for (const auto& x : c.headers) {
      list = curl_slist_append(list, x.c_str());
      if (x.rfind("Content-Type", 0) == 0) has_type = true;
    }
    // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
    // it would add a form content type to a body, and the test of a missing type would test
    // something else.
    if (!has_type) list = curl_slist_append(list, "Content-Type:");
    if (c.cookie && !cookie_.empty()) list = curl_slist_append(list, ("Cookie: tolvane_share=" + cookie_).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (c.body) {
      // libcurl does not copy this data; it points into c.body, which lives until the transfer is
      // over. The explicit size spares it from looking for a closing NUL.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    const CURLcode rc = curl_easy_perform(h);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << c.method << " " << c.path;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The list must stay alive through the transfer, because libcurl only keeps a pointer to it.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
  }
  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return send(Call{"GET", path, std::move(headers), std::nullopt, true});
  }
  Reply post(const std::string& path, const std::string& body, bool cookie = true) {
    return send(Call{"POST", path, {"Content-Type: application/json"}, body, cookie});
  }

  // Needs a running server that uses this code. The request carries no earlier cookie, and the new
  // one replaces cookie_.
  void login(const std::string& code = "4321") {
    Reply r = post("/api/login", json{{"code", code}}.dump(), false);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string set = r.headers["set-cookie"];
    // In "tolvane_share=12.ab; Path=/" the first = is at 13 and the first ; at 19, so the 5
    // characters from 14 on, "12.ab", are the token.
    const auto eq = set.find('='), semi = set.find(';');
    cookie_ = set.substr(eq + 1, semi - eq - 1);
  }

  // The file keys of the first hit of a search.
  std::pair<std::string, std::string> search_keys() {
    // Needs a login first, and at least one hit in the backend.
    Reply r = post("/api/search", R"({"query":"a dog"})");
    EXPECT_EQ(r.status, 200) << r.body;
    const json j = json::parse(r.body);
    return {j["results"][0]["file"], j["results"][0]["thumb"]};
  }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  test::TempDir tmp_;
  fs::path lib_;
  ShareApp app_;
  std::shared_ptr<MemoryStore> store_;
  std::uint16_t port_ = 0;
  // The bare token without its name. Tests overwrite it to present an old, altered or hand-made
  // session.
  std::string cookie_;
};

// Bodies are compared byte for byte, so the order of the members counts too.
const std::string kUnauthorized = R"({"code":"unauthorized","error":"Enter the access code."})";

TEST_F(ShareServerTest, RoutesAndTheAccessCheck) {
  start();
  struct Case {
    std::string method, path;
    long status;
    std::string body;
  };
  // On the file and search routes the access check comes before the method: POST /t/abc is 401
  // here and 405 after the login. Paths that fit no route, such as /t/ without a key or /t/a/b,
  // give an empty 404 even without a session.
  const Case cases[] = {
      {"POST", "/api/search", 401, kUnauthorized}, {"GET", "/t/abc", 401, kUnauthorized},
      {"GET", "/m/abc", 401, kUnauthorized},       {"GET", "/d/abc", 401, kUnauthorized},
      {"POST", "/t/abc", 401, kUnauthorized},      {"GET", "/nonexistent", 404, ""},
      {"GET", "/t/", 404, ""},                     {"GET", "/t/a/b", 404, ""},
      {"GET", "/api/me", 200, R"({"authed":false,"version":"1.6.1"})"},
      {"POST", "/api/logout", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    Reply r = send(Call{c.method, c.path, {}, std::nullopt, false});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  // No login has happened yet: the page must load without a session, since it holds the login
  // form.
  Reply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(page.headers["content-security-policy"].find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"loginForm\""), std::string::npos);
  EXPECT_EQ(page.body.find("<script src"), std::string::npos);  // everything inline

  login();
  EXPECT_EQ(send(Call{"POST", "/t/abc", {}, std::nullopt, true}).status, 405);  // after the access check
  EXPECT_EQ(get("/api/me").body, R"({"authed":true,"version":"1.6.1"})");
  Reply out = post("/api/logout", "{}");
  EXPECT_EQ(out.headers["set-cookie"], "tolvane_share=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(ShareServerTest, LoginAndItsRefusals) {
  start("4321");
  // Blanks around the code are trimmed, but the one inside "43 21" below makes it a different
  // code, and that attempt counts as the first wrong one.
  Reply ok = post("/api/login", R"({"code":"  4321 "})", false);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  const std::string set = ok.headers["set-cookie"];
  // 2592000 seconds are 30 days.
  EXPECT_NE(set.find("; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"), std::string::npos) << set;
  // The server is reached over plain http, where a browser would not keep or return a Secure
  // cookie.
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  EXPECT_EQ(post("/api/login", R"({"code":"43 21"})", false).status, 401);

  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
  };
  // The cases show the order of the checks. A missing type gives 415 even without a body, a
  // megabyte of blanks gives 413 and not a syntax error, and well-formed JSON without a string
  // code gives 422.
  const Case cases[] = {
      {{}, std::nullopt, 415},
      {{"Content-Type: application/json"}, std::nullopt, 400},
      {{"Content-Type: application/json"}, std::string(1 << 20, ' '), 413},
      {{"Content-Type: application/json"}, R"({"code":4321})", 422},
      {{"Content-Type: application/json"}, R"({"code":null})", 422},
      {{"Content-Type: application/json"}, R"({"nothing":1})", 422},
      {{"Content-Type: application/json"}, "{not json", 400},
      {{"Content-Type: text/plain"}, R"({"code":"1"})", 415},
  };
  for (const auto& c : cases) {
    Reply r = send(Call{"POST", "/api/login", c.headers, c.body, false});
    EXPECT_EQ(r.status, c.status) << (c.body ? c.body->substr(0, 20) : "(no body)");
  }
  // None of these counted: with the one wrong code above, six more and the right one still pass.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(post("/api/login", R"({"code":"0000"})", false).status, 401);
  // That makes 1 + 6 = 7 wrong codes, one short of the eight that lock an address.
  EXPECT_EQ(post("/api/login", R"({"code":"4321"})", false).status, 200);
}

TEST_F(ShareServerTest, ConcurrentWrongLoginsFromOneAddressLockAfterEight) {
  start();
  std::atomic<int> wrong{0}, locked{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&] {
      const long s = post("/api/login", R"({"code":"9999"})", false).status;
      (s == 401 ? wrong : s == 429 ? locked : other)++;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly eight, whatever the timing: judging and counting have to be one step, or threads that
  // pass the check together would get extra guesses. The other 200 - 8 = 192 are turned away.
  EXPECT_EQ(wrong.load(), 8);
  EXPECT_EQ(locked.load(), 192);
  EXPECT_EQ(other.load(), 0);
  // The right code is refused as well while the address is locked, so the answer does not reveal
  // that it is right.
  Reply right = post("/api/login", R"({"code":"4321"})", false);
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.body, R"({"code":"too_many","error":"Too many wrong codes. Try again in 10 minutes."})");
}

TEST_F(ShareServerTest, SearchHandsOutKeysAndFilesStreamWithRanges) {
  start();
  login();
  // Three characters as sent, but only one after trimming.
  Reply short_q = post("/api/search", R"({"query":" a "})");
  EXPECT_EQ(short_q.status, 400);
  EXPECT_EQ(short_q.body, R"({"code":"bad_request","error":"Query is too short."})");
  Reply s = post("/api/search", R"({"query":"a dog"})");
  ASSERT_EQ(s.status, 200);
  const json hit = json::parse(s.body)["results"][0];
  EXPECT_EQ(hit["name"], "data.mp4");
  EXPECT_EQ(hit["folder"], "Trip");
  EXPECT_EQ(hit["speech"], "hello");
  EXPECT_TRUE(hit["caption"].is_null());
  // The client gets an opaque key of fixed length in place of a path.
  EXPECT_EQ(hit["file"].get<std::string>().size(), 24u);
  EXPECT_EQ(s.body.find(lib_.string()), std::string::npos);  // no host path in the answer
  const std::string file = hit["file"], thumb = hit["thumb"];
  EXPECT_EQ(search_keys().first, file);  // the same key every time

  Reply whole = get("/m/" + file);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["cache-control"], "private, max-age=3600");
  EXPECT_FALSE(whole.headers["last-modified"].empty());
  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::size_t length;
  };
  // Of 1000 bytes, -100 means the last hundred, 900 to 999, and 0-0 is a single byte. Two ranges
  // at once, a start past the end, unreadable text and reversed bounds all give 416 with the real
  // size after the slash.
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", 1000},     {"bytes=-100", 206, "bytes 900-999/1000", 100},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10},    {"bytes=0-0", 206, "bytes 0-0/1000", 1},
      {"bytes=0-1,5-9", 416, "bytes */1000", 37},      {"bytes=2000-", 416, "bytes */1000", 0},
      {"bytes=abc", 416, "bytes */1000", 0},           {"bytes=9-1", 416, "bytes */1000", 0},
  };
  for (const auto& c : cases) {
    Reply r = get("/m/" + file, {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    EXPECT_EQ(r.body.size(), c.length) << c.range;
    EXPECT_EQ(r.headers["cache-control"], "private, max-age=3600") << c.range;
  }
  // The lengths above could match at a wrong offset; here the content must be the letters k to t.
  EXPECT_EQ(get("/m/" + file, {"Range: bytes=10-19"}).body, whole.body.substr(10, 10));
  Reply not_modified = get("/m/" + file, {"If-Modified-Since: " + whole.headers["last-modified"]});
  EXPECT_EQ(not_modified.status, 304);
  // The file was written during this test, long after that date, so the precondition fails.
  EXPECT_EQ(get("/m/" + file, {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}).status, 412);

  Reply head = send(Call{"HEAD", "/t/" + thumb, {}, std::nullopt, true});
  EXPECT_EQ(head.status, 200);
  // The length of "jpegbytes": HEAD announces the size although the body stays empty.
  EXPECT_EQ(head.headers["content-length"], "9");
  EXPECT_EQ(head.headers["content-type"], "image/jpeg");
  EXPECT_EQ(head.headers["cache-control"], "private, max-age=86400");
  EXPECT_TRUE(head.body.empty());

  // The key remains known after the file is gone, so the message differs from the one for an
  // unknown key.
  fs::remove(lib_ / "Trip" / "data.mp4");
  Reply gone = get("/m/" + file);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"code":"not_found","error":"The file is no longer on the host."})");
  // The file's one-hour caching must not apply to the error. count is used because operator[]
  // would insert the header it looks for.
  EXPECT_EQ(gone.headers.count("cache-control"), 0u);
}

// Counts how often the backend is really asked, once with answers kept for an hour and once with a
// lifetime of zero, where every request searches again.
TEST_F(ShareServerTest, ARepeatedQueryIsAnsweredAgainWithoutSearching) {
  // Shared with the lambda, because the backend holding it can outlive a round of the loop.
  auto searches = std::make_shared<std::atomic<int>>(0);
  const index::Shot hit = shot("a", lib_ / "Trip" / "data.mp4");
  auto backend = std::make_shared<api::ApiBackend>();
  backend->search.semantic_search = [searches, hit](std::string, std::uint64_t, std::optional<std::string>)
      -> platform::runtime::Task<Result<api::Shots>> {
    ++*searches;
    co_return api::Shots{hit};
  };
  app_.api.backend = backend;
  for (const auto lifetime : {std::chrono::milliseconds(3'600'000), std::chrono::milliseconds(0)}) {
    app_.search_answer_lifetime = lifetime;
    start();
    login();
    *searches = 0;
    const Reply first = post("/api/search", R"({"query":"a dog"})");
    ASSERT_EQ(first.status, 200) << first.body;
    // Differs in its text only: the blanks are trimmed, and a missing limit counts as 40, so both
    // requests ask for the same answer.
    EXPECT_EQ(post("/api/search", R"({"query":"  a dog ","limit":40})").body, first.body);
    // The first search plus, when nothing is kept, the repeat. The request with limit 5 below adds
    // one in either case, giving 2 or 3.
    EXPECT_EQ(*searches, lifetime.count() > 0 ? 1 : 2);
    post("/api/search", R"({"query":"a dog","limit":5})");  // another limit is another answer
    EXPECT_EQ(*searches, lifetime.count() > 0 ? 2 : 3);
    // The key of a kept answer still opens the file.
    EXPECT_EQ(get("/m/" + json::parse(first.body)["results"][0]["file"].get<std::string>()).status, 200);
    // The next round sets another lifetime and has to start a new server with it.
    run(share_stop_server());
  }
}

TEST_F(ShareServerTest, KeysNeverReachOutsideTheLibrary) {
  // One proper file, one link that leads out of the library, and one path outside it altogether.
  hits({shot("a", lib_ / "Trip" / "data.mp4"), shot("b", lib_ / "Trip" / "escape.mp4"),
        shot("c", tmp_.path() / "outside" / "secret.txt")});
  start();
  login();
  Reply s = post("/api/search", R"({"query":"a dog"})");
  ASSERT_EQ(s.status, 200);
  const json results = json::parse(s.body)["results"];
  // All three are still listed with keys; the refusal comes when a key is used.
  ASSERT_EQ(results.size(), 3u);
  // A link out of the library and a file outside it are never sent, whatever the search said.
  for (int i : {1, 2}) {
    const std::string key = results[i]["file"];
    for (const char* route : {"/m/", "/t/", "/d/"}) {
      Reply r = get(route + key);
      EXPECT_EQ(r.status, 404) << route << i;
      // Covers both the file's content, "top secret", and its name in an error text.
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
  const std::string unknown = R"({"code":"not_found","error":"Unknown file. Search again."})";
  std::string encoded_outside;
  // With its slashes written as %2F the absolute path stays a single route segment and reaches the
  // key lookup.
  for (char c : (tmp_.path() / "outside" / "secret.txt").string()) encoded_outside += c == '/' ? "%2F" : std::string(1, c);
  // Each of these is one segment after the route, so it is looked up as a key and gets the JSON
  // answer for an unknown one. No decoding of dots, slashes or NUL bytes may turn it into a path
  // or shorten it to the valid key in front.
  for (const std::string& path : std::vector<std::string>{
           "/m/..%2F..%2Foutside%2Fsecret.txt", "/m/%2e%2e", "/m/abc%00", "/m/%00",
           "/m/" + results[0]["file"].get<std::string>() + "%00", "/d/..", "/m/" + encoded_outside, "/m/%zz"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, unknown) << path;
  }
  // With real slashes these fit no route, hence the empty body. They arrive as written because
  // send() keeps libcurl from resolving the dots.
  for (const std::string& path : std::vector<std::string>{"/m/../../outside/secret.txt", "/m/a/../../x"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

TEST_F(ShareServerTest, DownloadsAndCuts) {
  const fs::path video = lib_ / "Trip" / "Beach Day.MOV";
  // Six seconds of test pattern. The blank and the upper-case extension are there for the file
  // names in the headers checked below.
  auto made = platform::run_process({{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc=size=64x48:rate=10:duration=6", "-c:v", "mpeg4", "-f", "mov",
                                      video.string()}});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  hits({shot("v", video)});
  start();
  login();
  const std::string key = search_keys().first;
  const fs::path tmpdir = *app_.api.dirs.local_data() / "share-tmp";

  Reply whole = get("/d/" + key);
  EXPECT_EQ(whole.status, 200);
  // The name appears twice: quoted as it is, and percent-encoded as UTF-8 for clients that read
  // the extended form.
  EXPECT_EQ(whole.headers["content-disposition"],
            "attachment; filename=\"Beach Day.MOV\"; filename*=UTF-8''Beach%20Day.MOV");
  EXPECT_EQ(whole.headers["cache-control"], "no-store");
  EXPECT_EQ(whole.body.size(), fs::file_size(video));

  // HEAD answers the cut's headers without running it.
  Reply head = send(Call{"HEAD", "/d/" + key + "?start=1&end=3", {}, std::nullopt, true});
  EXPECT_EQ(head.status, 200);
  // The first 47 characters end after ".mov": the bounds join the name as minutes and seconds, and
  // the extension is lower case.
  EXPECT_EQ(head.headers["content-disposition"].substr(0, 47), "attachment; filename=\"Beach Day_0m01s-0m03s.mov");
  // The folder is still absent, which shows that nothing has been cut so far.
  EXPECT_FALSE(fs::exists(tmpdir));

  Reply cut = get("/d/" + key + "?start=1&end=3");
  EXPECT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.headers["content-type"], "video/quicktime");
  EXPECT_GT(cut.body.size(), 100u);
  // Two of six seconds must be smaller than the whole, or the bounds were ignored.
  EXPECT_LT(cut.body.size(), whole.body.size());
  // The cut is removed once it has been sent.
  EXPECT_TRUE(fs::is_empty(tmpdir));

  struct Case {
    std::string query;
    long status;
    std::string body_start;
  };
  // Equal, reversed, infinite and overlong bounds are refused as JSON once they are read as
  // numbers. Text that is no number and a repeated parameter fail earlier, while the query is
  // parsed, and answer in plain text.
  const Case cases[] = {
      {"?start=5&end=5", 400, R"({"code":"bad_request","error":"Invalid time range."})"},
      {"?start=9&end=1", 400, R"({"code":"bad_request","error":"Invalid time range."})"},
      {"?start=inf&end=1", 400, R"({"code":"bad_request","error":"Invalid time range."})"},
      {"?start=0&end=99999", 400, R"({"code":"bad_request","error":"The clip is too long.)"},
      {"?start=abc&end=1", 400, "Failed to deserialize query string"},
      {"?start=1&start=2&end=3", 400, "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    Reply r = get("/d/" + key + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // Only the start is compared, since some messages go on with details.
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start) << c.query;
  }
  EXPECT_EQ(get("/d/" + key + "?start=1").status, 200);  // only one bound: the whole file
  fs::remove(video);
  EXPECT_EQ(get("/d/" + key + "?start=9&end=1").status, 404);  // gone wins over a bad stretch
}

TEST_F(ShareServerTest, NamesThatAreNotUtf8AreStreamedDownloadedAndCut) {
  // The library knows such a file by its lossy text; the routes find the real bytes again.
  const fs::path video = lib_ / "Trip" / "Caf\xE9 \xFF.mp4";
  auto made = platform::run_process({{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc=size=64x48:rate=10:duration=4", "-c:v", "mpeg4", video.string()}});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  index::Shot s = shot("v", video);
  // The bytes E9 and FF are not valid UTF-8 here, so the text form of the path differs from the
  // name on disk and cannot be opened as it stands.
  s.path = media::lossy_utf8(video.string());
  // Were both equal, the rest of the test would prove nothing.
  ASSERT_NE(s.path, video.string());
  hits({s});
  start();
  login();
  const std::string key = search_keys().first;
  const std::uintmax_t size = fs::file_size(video);
  for (const std::string route : {"/m/", "/d/"}) {
    Reply r = get(route + key);
    EXPECT_EQ(r.status, 200) << route << r.body;
    EXPECT_EQ(r.body.size(), size) << route;
  }
  Reply cut = get("/d/" + key + "?start=1&end=3");
  EXPECT_EQ(cut.status, 200) << cut.body;
  EXPECT_GT(cut.body.size(), 100u);
}

TEST_F(ShareServerTest, RestartTellsOldConnectionsAndOldCookiesLapse) {
  start();
  login();
  const std::string old_cookie = cookie_;
  // An old keep-alive connection after a restart gets 503 and is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // HTTP/1.1 keeps the connection open unless told otherwise, which this test relies on.
  const std::string me = "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, me.data(), me.size()), static_cast<ssize_t>(me.size()));
  char buf[4096];
  // Shows that the first server really took the connection, and takes its answer off the socket so
  // that it does not stand before the 503 read below.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  const std::uint16_t old_port = port_;
  run(share_stop_server());
  start("9876");
  EXPECT_NE(port_, old_port);
  // A path without a route, and still 503 rather than 404: a stopped server answers before it
  // looks at the route.
  const std::string missing = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, missing.data(), missing.size()), static_cast<ssize_t>(missing.size()));
  std::string answer;
  // Ends only when the server closes, so the loop is itself part of the check.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_NE(answer.find(R"({"code":"restarted","error":"Sharing restarted. Reload the page."})"), std::string::npos);
  // Both servers use the same secret. The new code alone must invalidate the old cookie.
  cookie_ = old_cookie;
  EXPECT_EQ(post("/api/search", R"({"query":"a dog"})").status, 401);
  EXPECT_EQ(get("/api/me").body, R"({"authed":false,"version":"1.6.1"})");
}

TEST_F(ShareServerTest, ManyClientsStreamAndSearchWhileSharingRestarts) {
  std::string big(4 << 20, 'x');
  ASSERT_TRUE(util::write_file(lib_ / "Trip" / "big.mp4", big).ok());
  hits({shot("big", lib_ / "Trip" / "big.mp4")});
  start();
  login();
  const std::string key = search_keys().first;
  const std::uint16_t port = port_;
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      for (int k = 0; k < 6; ++k) {
        // i + k spreads the searches, a third of the requests, so that at any moment some clients
        // search while others stream.
        Reply r = (i + k) % 3 == 0 ? post("/api/search", R"({"query":"a dog"})")
                                   : get("/m/" + key, {"Range: bytes=" + std::to_string(k * 1000) + "-"});
        // For k = 2 the range starts at 2000, so 4194304 - 2000 = 4192304 bytes must arrive. A
        // cut-off body counts as bad even under status 206.
        const bool ok = (i + k) % 3 == 0 ? r.status == 200 && r.body.find("\"results\"") != std::string::npos
                                         : r.status == 206 && r.body.size() == big.size() - k * 1000u;
        if (!ok) ++bad;
        ++done;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
  // 50 clients with 6 requests each.
  EXPECT_EQ(done.load(), 300);

  // Clients keep streaming while sharing is stopped and started again: the stop ends cleanly,
  // open streams finish or fail as a whole, and the new instance serves.
  std::atomic<bool> stop{false};
  std::vector<std::thread> streamers;
  for (int i = 0; i < 8; ++i) {
    // The port is captured by value because the restart below changes port_. Reading cookie_ from
    // these threads works because it is written again only after they are joined.
    streamers.emplace_back([&, port] {
      while (!stop) {
        std::string a = raw(port, "GET /m/" + key + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: tolvane_share=" +
                                      cookie_ + "\r\n\r\n");
        // An empty answer is a refused or dropped connection and is allowed during the stop. What
        // does arrive has to begin with 200 or 503.
        if (!a.empty() && a.substr(0, 12) != "HTTP/1.1 200" && a.substr(0, 12) != "HTTP/1.1 503") ++bad;
      }
    });
  }
  // Gives the streamers time to be in the middle of a transfer when the stop comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  run(share_stop_server());
  EXPECT_FALSE(running_share_port());
  start();
  stop = true;
  for (auto& s : streamers) s.join();
  EXPECT_EQ(bad.load(), 0);
  login();
  EXPECT_EQ(get("/m/" + search_keys().first).status, 200);
}

// Sends a command through the app's own handler and waits for its reply. respond may run on
// another thread; capturing the promise by reference holds because this function does not return
// before the value is there.
Result<std::string> dispatch(const std::string& name, json payload) {
  std::promise<Result<std::string>> p;
  platform::shell::Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
  EXPECT_TRUE(app::invoke_handler(std::move(inv), app::CommandContext{}));
  return p.get_future().get();
}

TEST_F(ShareServerTest, CommandsThroughTheDispatcher) {
  // Commands receive no app as an argument and use the one set here. It is replaced by an empty
  // one at the end so that later tests do not act on this test's directories.
  set_share_app(app_);
  const auto call = dispatch;
  const std::uint16_t port = free_port();
  auto status = call("share_status", json::object());
  ASSERT_TRUE(status.ok()) << status.error();
  json s = json::parse(*status);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["urls"], json::array());
  // The status goes to the page, so the signing secret must not be part of it.
  EXPECT_EQ(s.find("secret"), s.end());

  struct Case {
    json args;
    std::string error;
  };
  // The second case shows that the port is judged before the code. The length counts after
  // trimming, so "  abc  " is three characters; control characters, the tab as well as U+0085, are
  // refused at any length. 70000 does not fit 16 bits and already fails while the arguments are
  // read.
  const Case refused[] = {
      {{{"port", 1023}}, "Use a port between 1024 and 65535."},
      {{{"port", 1023}, {"code", "ab"}}, "Use a port between 1024 and 65535."},
      {{{"code", "  abc  "}}, "The access code must be 4-64 characters."},
      {{{"code", std::string(65, 'x')}}, "The access code must be 4-64 characters."},
      {{{"code", "ab\tcd"}}, "The access code must be 4-64 characters."},
      {{{"code", "ab\u0085cd"}}, "The access code must be 4-64 characters."},
      {{{"port", 70000}}, "invalid args `port` for command `share_update`: invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : refused) {
    auto r = call("share_update", c.args);
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // Trimmed at both ends, while the blank inside stays part of the code.
  auto on = call("share_update", {{"enabled", true}, {"port", port}, {"code", "  my code  "}});
  ASSERT_TRUE(on.ok()) << on.error();
  s = json::parse(*on);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["code"], "my code");
  EXPECT_EQ(s["port"], port);
  EXPECT_TRUE(s["error"].is_null());
  port_ = port;
  login("my code");
  auto renewed = call("share_new_code", json::object());
  ASSERT_TRUE(renewed.ok());
  const std::string code = json::parse(*renewed)["code"];
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(json::parse(*renewed)["running"], true) << *renewed;
  EXPECT_EQ(get("/api/me").body, R"({"authed":false,"version":"1.6.1"})");  // old cookie lapsed
  // The new code must be stored as well as served, or the next start would bring back the old one.
  EXPECT_EQ(load_share_config(app_.env).code, code);

  // A port another program holds: the command succeeds and tells why sharing is not running.
  // (The holder takes a port the system picks and keeps it: no other test can take it first.)
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the number the system chose has to be read back.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t taken = ntohs(a.sin_port);
  test::LogCapture log("tolvane_lib::share");
  auto busy = call("share_update", {{"port", taken}});
  ::close(holder);
  EXPECT_EQ(log.count_containing("share: the server is not started: Port " + std::to_string(taken) +
                                 " is already in use."), 1);
  ASSERT_TRUE(busy.ok());
  s = json::parse(*busy);
  EXPECT_EQ(s["running"], false);
  // The setting stays on although the server could not start: enabled records the wish, running
  // the fact.
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["error"], "Port " + std::to_string(taken) + " is already in use. Pick another port.");
  auto off = call("share_update", {{"enabled", false}});
  s = json::parse(*off);
  EXPECT_EQ(s["running"], false);
  // Switching off also clears the error of the failed start.
  EXPECT_TRUE(s["error"].is_null());
  set_share_app(ShareApp{});
}


TEST_F(ShareServerTest, WithoutAUsableStoreSharingRunsWithTheCodeFromTheFile) {
  set_share_app(app_);
  store_->usable = false;
  // While sharing is off neither the status nor a port change asks the store.
  auto off = dispatch("share_status", json::object());
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(json::parse(*off)["code"], "");
  const std::uint16_t port = free_port();
  ASSERT_TRUE(dispatch("share_update", {{"port", port}}).ok());
  // Refused calls are counted too, so the status and the port change really left the store alone.
  EXPECT_EQ(store_->calls, 0);

  auto on = dispatch("share_update", {{"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  json s = json::parse(*on);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["port"], port);
  // No code exists anywhere yet, so switching on has to make one, even though the store cannot
  // keep it.
  const std::string code = s["code"];
  EXPECT_EQ(code.size(), 6u);
  port_ = port;
  login(code);

  // The next start of the program serves the same code.
  run(share_stop_server());
  // Plays the next program start: the code must come from the configuration file, the only place
  // that could hold it.
  run(share_autostart(app_));
  ASSERT_EQ(running_share_port(), port);
  EXPECT_EQ(json::parse(dispatch("share_status", json::object()).value())["code"], code);
  login(code);
  auto renewed = dispatch("share_new_code", json::object());
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  const std::string fresh = json::parse(*renewed)["code"];
  EXPECT_EQ(load_share_config(app_.env).code, fresh);
  // Every write to the store failed, so nothing may have ended up there.
  EXPECT_TRUE(store_->entries.empty());
  set_share_app(ShareApp{});
}

TEST_F(ShareServerTest, AutostartRunsOnlyWhenSharingWasLeftOn) {
  test::LogCapture log("tolvane_lib::share");
  run(share_autostart(app_));
  EXPECT_EQ(log.count_containing("share: sharing is off, the server is not started"), 1);
  EXPECT_FALSE(running_share_port());
  // Checked before the second half saves a configuration, which creates this very file.
  EXPECT_FALSE(fs::exists(*share_config_path(app_.env)));  // nothing made while sharing is off
  EXPECT_TRUE(store_->entries.empty());
  port_ = free_port();
  // Saved as an earlier run with sharing on would have left it, so this autostart must start the
  // server with the stored port and code.
  ASSERT_TRUE(save_share_config(app_.env, ShareConfig{true, port_, "5555", std::string(64, 'e')}).ok());
  run(share_autostart(app_));
  ASSERT_EQ(running_share_port(), port_);
  login("5555");
  EXPECT_EQ(get("/api/me").body, R"({"authed":true,"version":"1.6.1"})");
}

TEST_F(ShareServerTest, OneCodePerStartWhileTheStoreKeepsTheReadersWaiting) {
  // The start-up task and the page's status reads all arrive while the store is still to
  // answer; the code that every status shows is the one the server takes.
  set_share_app(app_);
  port_ = free_port();
  // Enabled but without a code, so whoever comes first has to make one.
  ASSERT_TRUE(util::write_file(*share_config_path(app_.env), json{{"enabled", true}, {"port", port_}}.dump()).ok());
  store_->usable = false;
  // Each lookup waits 150 ms and then fails, long enough for the start and the four status reads
  // to overlap while no code exists.
  store_->delay = std::chrono::milliseconds(150);
  std::thread start([this] { run(share_autostart(app_)); });
  std::vector<std::future<Result<std::string>>> reads;
  // The async policy forces a thread for each read; a deferred one would run only in get(), after
  // the start is over.
  for (int i = 0; i < 4; ++i) reads.push_back(std::async(std::launch::async, [] { return dispatch("share_status", json::object()); }));
  start.join();
  std::set<std::string> shown;
  for (auto& r : reads) {
    auto status = r.get();
    ASSERT_TRUE(status.ok()) << status.error();
    shown.insert(json::parse(*status)["code"].get<std::string>());
  }
  ASSERT_EQ(running_share_port(), port_);
  // A set keeps distinct values only, so size 1 means that all four reads showed the same code.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.begin()->size(), 6u);
  login(*shown.begin());
  EXPECT_EQ(load_share_config(app_.env).code, *shown.begin());
  set_share_app(ShareApp{});
}

TEST_F(ShareServerTest, AHandWrittenCodeWithSpacesLogsInTrimmed) {
  port_ = free_port();
  // Written by hand because share_update would trim the code before saving it.
  ASSERT_TRUE(util::write_file(*share_config_path(app_.env),
                               json{{"enabled", true}, {"port", port_}, {"code", " 2468 "}}.dump()).ok());
  run(share_autostart(app_));
  ASSERT_EQ(running_share_port(), port_);
  login("2468");
  login(" 2468 ");
  // The start moves the code from the file into the store, trimmed.
  EXPECT_EQ(store_->entries["share-code"], "2468");
}

TEST_F(ShareServerTest, ACodeInALockedKeyringWaitsForTheUsersUnlockAndIsNeverReplacedWithoutAWord) {
  set_share_app(app_);
  std::vector<json> notes;
  // Events may arrive on another thread than the test's, so the notes need a lock.
  std::mutex notes_mu;
  const auto listener = platform::events::listen("share-keyring", [&](const json& p) {
    std::lock_guard l(notes_mu);
    notes.push_back(p["keyring"]);
  });
  // Asks through the dispatcher as the page would, which also makes it usable from inside the
  // prompt below.
  auto status = [] { return json::parse(dispatch("share_status", json::object()).value()); };
  const std::string secret(64, 'c');
  store_->entries = {{"share-code", "246810"}, {"share-secret", secret}};
  store_->locked = true;
  port_ = free_port();
  const std::string file = json{{"enabled", true}, {"port", port_}}.dump();
  ASSERT_TRUE(util::write_file(*share_config_path(app_.env), file).ok());

  // A start the user did not ask for shows no prompt, replaces nothing and starts nothing.
  test::LogCapture log("tolvane_lib::share");
  run(share_autostart(app_));
  EXPECT_FALSE(running_share_port());
  json s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["code"], "");
  EXPECT_EQ(s["keyring"], "locked");
  EXPECT_EQ(store_->prompts, 0);
  // Compared as whole text: a start that could not read the code must not rewrite the file either.
  EXPECT_EQ(util::read_file(*share_config_path(app_.env)).value(), file);
  EXPECT_EQ(log.count_containing("share: the keyring is locked, so the access code kept there is not read"), 1);

  // Switching sharing on is the user's action: the prompt is up while status reads still
  // answer, and the code kept in the keyring comes back.
  json during;
  // Runs inside the unlock call. If the update held a lock that the status needs, this would hang
  // instead of answering "waiting".
  store_->during_prompt = [&] { during = status(); };
  auto on = dispatch("share_update", {{"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ(store_->prompts, 1);
  EXPECT_EQ(during["keyring"], "waiting");
  s = json::parse(*on);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["code"], "246810");
  // Null means that there is nothing to report about the keyring any more.
  EXPECT_TRUE(s["keyring"].is_null());
  login("246810");

  // Locked again, shown as it runs; the user dismisses the prompt of a restart: a new code is
  // made, and both the log and the status say so.
  store_->locked = true;
  // The running server's code is known without the keyring, so locking it again hides nothing.
  EXPECT_EQ(status()["code"], "246810");
  store_->user_unlocks = false;
  store_->during_prompt = nullptr;
  // The stop matters: only a new start has to read the code again and so runs into the locked
  // keyring.
  run(share_stop_server());
  on = dispatch("share_update", {{"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  s = json::parse(*on);
  const std::string fresh = s["code"];
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["keyring"], "replaced");
  EXPECT_EQ(fresh.size(), 6u);
  // The kept code could not be read, so a new one has to differ from it, and the user must be told
  // through "replaced".
  EXPECT_NE(fresh, "246810");
  EXPECT_EQ(log.count_containing("share: the keyring stayed locked"), 1);
  login(fresh);
  // The next start takes the new code from the owner-only file, without a prompt.
  run(share_stop_server());
  run(share_autostart(app_));
  ASSERT_EQ(running_share_port(), port_);
  EXPECT_EQ(status()["code"], fresh);
  login(fresh);
  // One prompt was granted and one dismissed; neither autostart nor the status reads added
  // another.
  EXPECT_EQ(store_->prompts, 2);
  EXPECT_EQ(log.count_containing("share: the keyring stayed locked"), 1);
  platform::events::unlisten(listener);
  {
    std::lock_guard l(notes_mu);
    // One event per change: locked at autostart, waiting and then null for the granted prompt,
    // waiting and then replaced for the dismissed one. Status reads in between add none.
    EXPECT_EQ(notes, (std::vector<json>{"locked", "waiting", nullptr, "waiting", "replaced"}));
  }
  set_share_app(ShareApp{});
}

TEST_F(ShareServerTest, LogsTellStartsStopsAndFailedCutsButNoSecret) {
  // Two captures because the life-cycle lines and the failed cut are logged under different names.
  test::LogCapture life("tolvane_lib::share"), server("tolvane_lib::share::server");
  start("opal-kite");
  EXPECT_EQ(post("/api/login", R"({"code":"opal-kiwi"})", false).status, 401);
  login("opal-kite");
  const std::string key = search_keys().first;
  Reply cut = get("/d/" + key + "?start=0&end=2");  // the file is no video: ffmpeg fails
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, R"({"code":"cut_failed","error":"Could not cut this clip. Download the whole file instead."})");
  run(share_stop_server());
  EXPECT_EQ(life.count_containing("share: listening on 127.0.0.1:" + std::to_string(port_)), 1);
  EXPECT_EQ(life.count_containing("share: stopped"), 1);
  EXPECT_EQ(server.count_containing("share: segment cut failed for " + (lib_ / "Trip" / "data.mp4").string()), 1);
  for (const auto* capture : {&life, &server}) {
    for (const auto& line : capture->lines()) {
      // "opal-ki" begins both the right code and the wrong one tried above, so one search finds
      // either in a log line. The signing secret and the session token are looked for as well.
      for (const std::string& secret : {std::string("opal-ki"), std::string(64, 'f'), cookie_}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
}

TEST_F(ShareServerTest, IdleConnectionsBeyondTheCapAreDroppedAndOthersAnswered) {
  start();
  // More bare connections from one address than it may hold: once the oldest had their time to
  // send a head, the newer ones take their places.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A connection has to be older than kEvictAfter before a newer one may take its place, so the
  // test waits a little longer than that.
  std::this_thread::sleep_for(api::connection::kEvictAfter + std::chrono::milliseconds(500));
  // These requests come from the same address as the idle connections and can only be answered if
  // one of those gives way.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/me").status, 200);
  int dropped = 0;
  // Twenty milliseconds are enough for each, because connections dropped by now are already
  // readable.
  for (int fd : idle) dropped += closed_within(fd, std::chrono::milliseconds(20)) ? 1 : 0;
  // The bound of one address; each answer took the place of one more at most.
  const int beyond = 40 - static_cast<int>(kShareMaxConnectionsPerAddress);
  EXPECT_GE(dropped, beyond);
  EXPECT_LE(dropped, beyond + 3);
  // A connection that sends no request head is closed after a few seconds.
  EXPECT_TRUE(closed_within(idle.back(), std::chrono::seconds(7)));
  for (int fd : idle) ::close(fd);
}

TEST_F(ShareServerTest, WrongCodesOfAllAddressesTogetherAreBounded) {
  start("4321");
  // Binds the client side to the given loopback address, so that the server sees each login as
  // coming from a different host.
  auto login_from = [&](const std::string& from, const std::string& code) {
    return send(Call{"POST", "/api/login", {"Content-Type: application/json"}, json{{"code", code}}.dump(), false, from});
  };
  // Each guess from a new address: only the bound's worth are judged, the first guess of every
  // address counting like any other.
  std::map<long, int> statuses;
  for (int i = 0; i < 100; ++i) statuses[login_from("127.0.1." + std::to_string(i + 1), "0000").status]++;
  // Both counts are exact: kGlobalWrongLimit guesses are judged and answered 401, all later ones
  // 429.
  EXPECT_EQ(statuses, (std::map<long, int>{{401, static_cast<int>(kGlobalWrongLimit)}, {429, 100 - static_cast<int>(kGlobalWrongLimit)}}));
  // While the bound is reached no code is judged, the right one neither.
  const Reply held = login_from("127.0.2.1", "4321");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.body, R"({"code":"too_many","error":"Too many wrong codes. Try again in a minute."})");
}

TEST_F(ShareServerTest, OneAddressOrAFewCannotKeepAGuestOut) {
  // The floods and the server live in this one process, so both ends of every connection use up
  // its file descriptors.
  api::raise_open_file_limit();
  start();
  login();
  // Logins whose bodies never come (renewed whenever the server closes them) and bare
  // connections: from one address, and from eight.
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n";
  struct Case {
    const char* what;
    int addresses, bare_per_second;
  };
  // Both cases hold 32 logins per address. The single address also opens many bare connections per
  // second, while the eight press by their number.
  for (const Case& c : {Case{"one address", 1, 100}, Case{"eight addresses", 8, 2}}) {
    std::vector<std::unique_ptr<test::Flood>> floods;
    for (int a = 0; a < c.addresses; ++a) {
      floods.push_back(std::make_unique<test::Flood>(
          test::Flood::Options{port_, "127.0.3." + std::to_string(a + 1), head, 32, c.bare_per_second}));
    }
    // Waits at most 100 times 50 ms, so 5 seconds, until every flood has opened its 32
    // connections; measuring earlier would test an unloaded server.
    for (int i = 0; i < 100 && std::any_of(floods.begin(), floods.end(), [](const auto& f) { return f->opened() < 32; }); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A guest on its own address asks for its session meanwhile.
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/me";
    EXPECT_GE(test::answered_of(12, url, "Cookie: tolvane_share=" + cookie_, "127.0.0.2", R"("authed":true)"), 10)
        << c.what;
  }
}

TEST_F(ShareServerTest, ABodyMustKeepComing) {
  start();
  // A login body trickling in byte by byte is cut off after the grace; one that keeps a slow but
  // steady pace is read whole, though it takes longer than the grace.
  const std::string code(60000 - 11, '7');
  // Nine characters before the code and two after it bring the body to exactly 60000 bytes.
  const std::string body = R"({"code":")" + code + R"("})";
  // Sends only the head and leaves the body to the caller. Connection: close lets the steady
  // client read until the end of the stream.
  auto open = [&] {
    const int fd = test::connect_loopback(port_);
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Without MSG_NOSIGNAL a send on a connection the server has closed would raise SIGPIPE and
    // end the whole test program.
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    return fd;
  };
  const auto t0 = std::chrono::steady_clock::now();
  // Until the server gives up on it (closes, or answers).
  auto trickle = std::async(std::launch::async, [&] {
    const int fd = open();
    pollfd p{fd, POLLIN, 0};
    // One byte per round, about two per second. The poll sets the pace and also notices at once
    // when the server answers or closes.
    for (std::size_t i = 0; i < body.size() && ::send(fd, body.data() + i, 1, MSG_NOSIGNAL) == 1; ++i) {
      if (::poll(&p, 1, 500) > 0) break;
    }
    ::close(fd);
    return std::chrono::steady_clock::now() - t0;
  });
  auto steady = std::async(std::launch::async, [&] {
    const int fd = open();
    // Twelve pieces of 5000 bytes with eleven pauses between them, so the body takes at least 11
    // seconds.
    for (std::size_t at = 0; at < body.size(); at += 5000) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::size_t n = std::min<std::size_t>(5000, body.size() - at);
      if (::send(fd, body.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(0, 12);
  });
  // 401 means that the body was read to its end and the code in it judged wrong; a client cut off
  // early would not get that far.
  EXPECT_EQ(steady.get(), "HTTP/1.1 401");
  const auto cut = trickle.get();
  // One second of slack below the grace, since the two ends do not measure from the same moment.
  EXPECT_GE(cut, api::connection::kBodyGrace - std::chrono::seconds(1));
  EXPECT_LT(cut, std::chrono::seconds(30));  // where it used to wait for a minute
}

TEST_F(ShareServerTest, SessionCookiesCarryTheirIssueTime) {
  start("4321");
  login();
  // The token is the issue time in Unix seconds, a dot, and then the digest.
  const auto dot = cookie_.find('.');
  ASSERT_NE(dot, std::string::npos) << cookie_;
  const std::int64_t issued = std::stoll(cookie_.substr(0, dot));
  EXPECT_LE(std::abs(issued - unix_seconds_now()), 5);
  EXPECT_EQ(get("/api/me").body, R"({"authed":true,"version":"1.6.1"})");
  // The same secret that start() passes, so the tokens built here are valid to the server apart
  // from what each case changes.
  const std::string secret(64, 'f');
  struct Case {
    std::string cookie;
    bool authed;
  };
  // An hour old is fine, ten seconds past the maximum age is not, and neither is an hour ahead.
  // Putting a 1 in front of the real cookie changes only its time, so its refusal shows that the
  // digest covers the time.
  const Case cases[] = {
      {session_token(secret, "4321", unix_seconds_now() - 3600), true},
      {session_token(secret, "4321", unix_seconds_now() - static_cast<std::int64_t>(kCookieMaxAge) - 10), false},
      {session_token(secret, "4321", unix_seconds_now() + 3600), false},
      {"1" + cookie_, false},                                    // another issue time under the same digest
      {hex_lower(tagged_digest("tolvane-share-session", secret, "4321")), false},  // a token without a time
  };
  for (const auto& c : cases) {
    cookie_ = c.cookie;
    EXPECT_EQ(get("/api/me").body, std::string(R"({"authed":)") + (c.authed ? "true" : "false") + R"(,"version":"1.6.1"})")
        << c.cookie;
    // The status of the session and the access check have to agree for every token.
    EXPECT_EQ(post("/api/search", R"({"query":"a dog"})").status, c.authed ? 200 : 401) << c.cookie;
  }
}

TEST_F(ShareServerTest, ARemovedFolderTakesItsThumbnailsAndFilesAreNotSniffed) {
  start();
  login();
  const auto [file, thumb] = search_keys();
  Reply t = get("/t/" + thumb);
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(get("/m/" + file).headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(get("/m/" + file, {"Range: bytes=0-1"}).headers["x-content-type-options"], "nosniff");
  // The sources are emptied while the server runs. The same keys must stop working at once, the
  // thumbnail's too although it lies outside the library folder.
  ASSERT_TRUE(settings::write_session(app_.api.dirs, {}, json::array()).ok());
  EXPECT_EQ(get("/m/" + file).status, 404);
  EXPECT_EQ(get("/t/" + thumb).status, 404);
  // The keys were refused, not forgotten: with the folder back, the old thumbnail key works
  // without a new search.
  ASSERT_TRUE(settings::write_session(app_.api.dirs, {lib_.string()}, json::array()).ok());
  EXPECT_EQ(get("/t/" + thumb).status, 200);
}

TEST_F(ShareServerTest, TheThumbnailRouteServesOnlyThumbnails) {
  // A video with its thumbnail, and a photo that is its own thumbnail (one key for both).
  const fs::path photo = lib_ / "Trip" / "photo.jpg";
  ASSERT_TRUE(util::write_file(photo, "photobytes").ok());
  hits({shot("a", lib_ / "Trip" / "data.mp4", *app_.api.dirs.local_data() / "thumbs" / "t1.jpg"),
        shot("p", photo, photo)});
  start();
  login();
  Reply r = post("/api/search", R"({"query":"a dog"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  // Sorted by id so that the test does not depend on the order of the hits.
  std::map<std::string, json> results;
  for (const auto& hit : answer["results"]) results[hit["id"].get<std::string>()] = hit;
  ASSERT_EQ(results.size(), 2u) << r.body;
  const std::string video = results["a"]["file"], thumb = results["a"]["thumb"];
  EXPECT_EQ(get("/t/" + thumb).body, "jpegbytes");
  // A valid key on the wrong route is answered like an unknown one, so a video cannot be fetched
  // as a thumbnail while /m/ still serves it.
  const Reply media = get("/t/" + video);
  EXPECT_EQ(media.status, 404);
  EXPECT_EQ(media.body, R"({"code":"not_found","error":"Unknown file. Search again."})");
  EXPECT_EQ(get("/m/" + video).status, 200);
  // One path gets one key. Since the photo is both file and thumbnail, that key has to work on
  // both routes.
  EXPECT_EQ(results["p"]["file"], results["p"]["thumb"]);
  EXPECT_EQ(get("/t/" + results["p"]["thumb"].get<std::string>()).body, "photobytes");
  EXPECT_EQ(get("/m/" + results["p"]["file"].get<std::string>()).body, "photobytes");
}

TEST_F(ShareServerTest, SwitchingSharingOffEndsADownloadInProgress) {
  const fs::path big = lib_ / "Trip" / "big.mp4";
  { std::ofstream(big).put('x'); }
  // Extends the single byte to 64 MiB without writing them, far more than the socket buffers can
  // take in.
  fs::resize_file(big, 64u << 20);
  hits({shot("big", big)});
  start();
  login();
  const std::string key = search_keys().first;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer, set before connecting so that it applies from the start, makes the
  // server block soon while this client does not read.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string get_big = "GET /m/" + key + " HTTP/1.1\r\nHost: x\r\nCookie: tolvane_share=" + cookie_ + "\r\n\r\n";
  ASSERT_EQ(::write(fd, get_big.data(), get_big.size()), static_cast<ssize_t>(get_big.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the answer fills the socket and waits
  // Returns only when the stop is complete, so a download that kept waiting for its client would
  // hang the test here.
  run(share_stop_server());
  std::uint64_t received = 0;
  char buf[65536];
  // Bounds each read to 10 seconds, so that a connection left open ends the loop instead of
  // blocking it for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received += static_cast<std::uint64_t>(n);
  ::close(fd);
  EXPECT_GT(received, 0u);
  // What was already buffered may still arrive, but it has to stay well below the 64 MiB of the
  // file.
  EXPECT_LT(received, 16u << 20);
}

TEST_F(ShareServerTest, CutsStayWithinTheRoomAndTheFreeSpace) {
  // Noise compresses badly: a few seconds make several megabytes.
  const fs::path video = lib_ / "Trip" / "noise.mov";
  auto made = platform::run_process({{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "nullsrc=s=320x240:r=25:d=3,geq=random(1)*255:128:128", "-c:v", "mpeg4", "-q:v",
                                      "1", "-f", "mov", video.string()}});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  // Makes sure the noise really gave a large file; with a small one the case limited to 3 MiB
  // could not overflow.
  ASSERT_GT(fs::file_size(video), 3u << 20);
  hits({shot("v", video)});
  const fs::path tmpdir = *app_.api.dirs.local_data() / "share-tmp";
  struct Case {
    std::uint64_t limit, keep_free;
    long status;
    std::string code;
  };
  // No disk has 2^62 bytes to spare, so the first case is refused for lack of space. The second
  // has no reserve but only 3 MiB of room, and the third has plenty of both.
  const Case cases[] = {
      {4ull << 30, 1ull << 62, 507, "no_space"},  // the disk would drop below what must stay free
      {3u << 20, 0, 507, "too_large"},            // the cut outgrows its share of the room
      {1ull << 30, 0, 200, ""},
  };
  for (const auto& c : cases) {
    app_.share_tmp_limit = c.limit;
    app_.share_tmp_keep_free = c.keep_free;
    start();
    login();
    const std::string key = search_keys().first;
    Reply r = get("/d/" + key + "?start=0&end=2");
    EXPECT_EQ(r.status, c.status) << c.limit;
    // The successful case returns the clip itself, which is not JSON and must not be parsed.
    if (!c.code.empty()) {
      EXPECT_EQ(json::parse(r.body)["code"], c.code) << r.body;
    }
    // Holds after the failures as well: a cut that was broken off must not leave its partial file
    // behind.
    EXPECT_TRUE(fs::is_empty(tmpdir)) << c.limit;
    run(share_stop_server());
  }
  // Files left in the folder count against the room.
  app_.share_tmp_limit = 4u << 20;
  // 7 times 512 KiB are 3.5 MiB, which leaves half a MiB of the 4 MiB limit. The server has to
  // notice a file that it did not make itself in this run.
  ASSERT_TRUE(util::write_file(tmpdir / "left.mkv", std::string(7u << 19, 'x')).ok());
  start();
  login();
  // Even half a second is refused, now as no_space: the room is already taken before the cut can
  // grow.
  Reply r = get("/d/" + search_keys().first + "?start=0&end=0.5");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(json::parse(r.body)["code"], "no_space") << r.body;
}

TEST(SharePermits, AThirdWaiterGetsInWhenOneIsGivenBack) {
  // Two permits, both taken by a and b below, so the third request has to wait.
  AsyncSemaphore gate(2);
  auto a = test::run_task(gate.acquire());
  auto b = test::run_task(gate.acquire());
  std::promise<void> third;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    {
      auto c = co_await gate.acquire();
    }  // given back while the gate still exists
    third.set_value();
  });
  auto f = third.get_future();
  // The timeout is the expected result: after 100 ms the third task must still be waiting, and
  // waiting() confirms that it stands in the queue.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(gate.waiting(), 1u);
  // Gives back one permit early while b keeps the other, so a single release has to be enough to
  // wake the waiter.
  a.release();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvane::share
