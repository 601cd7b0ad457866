// The local API over loopback: a real server on 127.0.0.1 driven by libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "api/api_test_support.hpp"
#include "api/jobs.hpp"
#include "api/connection.hpp"
#include "api/server.hpp"
#include "cuts/routes.hpp"
#include "api/tray.hpp"
#include "settings/db.hpp"
#include "faces/registry.hpp"
#include "faces/table.hpp"
#include "helpers/flood.hpp"
#include "helpers/http_stub.hpp"
#include "helpers/loopback.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "index/library_table.hpp"
#include "helpers/log_capture.hpp"
#include "index/model.hpp"
#include "app/commands.hpp"
#include "settings/app_state.hpp"
#include "shell/file_scope.hpp"
#include "platform/events.hpp"
#include "settings/fake_key_store.hpp"
#include "settings/session.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"

namespace tolvane::api {
namespace {

using util::json;
namespace fs = std::filesystem;

// What send() brings back. The two curl callbacks fill body and headers during the transfer, and
// status is read from the handle once the transfer has ended, so 0 means that no answer line came.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Describes one request for send(). The tests fill it by position (method, path, headers, body,
// auth), so a reordered or inserted field would shift the values in the case tables. The defaults
// give an authorised GET of the status route.
struct Call {
  std::string method = "GET";
  std::string path = "/v1/status";
  std::vector<std::string> headers;
  // Without a value no body is handed to curl at all, while an empty string would still be set as
  // a body of length 0.
  std::optional<std::string> body;
  // True makes send() add the bearer header with the running server's token. False adds nothing,
  // which leaves a test free to put its own Authorization line into headers or to send none.
  bool auth = true;
};

// Write callback for curl. A body can arrive in several pieces, so it appends. It has to return
// the full size * n, because curl takes any other number as a failed write and aborts the
// transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
// Header callback, called by curl once per header line, line end included. The status line
// "HTTP/1.1 200 OK" and the closing blank line hold no colon and are skipped. "Content-Type:
// application/json\r\n" is stored as "content-type" with the value "application/json". A repeated
// header keeps its last value.
size_t collect_header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the detour
    // through unsigned char. Lower-case keys let the tests look a header up however the server
    // spells it.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Cuts the line end. For a header without a value only "\r\n" is left, find_last_not_of gives
    // npos, npos + 1 wraps to 0, and erase(0) leaves the empty string.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  // The full length is returned for lines that were skipped too, otherwise the status line alone
  // would end the transfer.
  return size * n;
}

// Runs a real server on a temporary home. A test first replaces the parts of backend_ it wants to
// control, then calls start(), then talks to the server through send(). What is not replaced is
// the default backend. The job registry and the event bus are reached through free functions and
// not through the fixture, so tests end their jobs and remove their listeners themselves.
class ApiServerTest : public ::testing::Test {
 protected:
  // Done once, before a test can start threads that use curl: the global setup belongs ahead of
  // the first handle, and one test sends requests from two threads at once.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // Prepares the state but starts no server, so each test can still change the backend, the
  // settings files and the timeouts.
  void SetUp() override {
    app_.state = std::make_shared<settings::AppState>();
    app_.dirs = platform::AppDirs::rooted(tmp_.path());
    app_.models = inference::models::ModelLocations{tmp_.path() / "data", tmp_.path() / "no-project"};
    app_.version = "1.6.1";
    backend_ = std::make_shared<ApiBackend>(default_backend(app_.dirs, app_.state));
    // Searches get canned answers here, so no search test needs a model or a chat service. Tests
    // that want a real part put that single function back.
    backend_->search = test::FakeSearch{}.backend();
    // Records the tray texts in order, for tray() to compare. It is called from the server's side
    // while the test thread may be reading, hence the lock.
    backend_->library.set_tray_status = [this](std::string_view t) {
      std::lock_guard l(mu_);
      tray_.emplace_back(t);
    };
    // The default would add the folder to the file scope, which is reached through free functions
    // and so outlives one test. The test of that scope puts the default function back.
    backend_->library.allow_folder = [](const std::string&) {};
  }

  void TearDown() override {
    // server_ is still null in a test that never called start() or whose bind failed.
    if (server_) server_->close();
  }

  // Binds a server and serves it in the background. It may be called again after server_->close():
  // the new server has a new token, so port() and token() must be read again after each start.
  void start() {
    // Only the pointer is handed over. The app and the test share one backend object, which is why
    // a function replaced after start() is still seen by the next request.
    app_.backend = backend_;
    auto s = ApiServer::bind(app_, cuts::routes_cut());
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = *s;
    // The lambda holds its own shared_ptr, so the task does not depend on the member server_,
    // which a second start() overwrites.
    platform::runtime::spawn_task([s = server_] { return s->serve(); });
  }

  // Sends one request on a fresh handle and waits for the whole answer, so no connection or option
  // is carried from one call to the next. A failed transfer is recorded as a test failure but
  // still returns a Reply, which keeps a table of cases running to its end.
  Reply send(const Call& c) {
    Reply r;
    CURL* h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + c.path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // "*" switches proxies off for every host. Otherwise a proxy named in the environment could
    // receive the loopback request.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (c.method == "HEAD") {
      // HEAD needs this option and not a custom method: curl would otherwise wait for the body
      // that Content-Length announces and that a HEAD answer never sends.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (c.method != "GET") {
      // Changes only the method word of the request. Whether a body goes along is decided by the
      // body option further down, so DELETE with a JSON body works like POST.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    }
    curl_slist* list = nullptr;
    bool has_type = false;
    for (const auto& x : c.headers) {
      // Curl's notation for header lines applies to the tests' strings: "Name;" sends the header
      // with an empty value, as the empty origin case does, and "Host: x" replaces the line curl
      // would write itself.
      list = curl_slist_append(list, x.c_str());
      // A prefix test that minds case, so tests have to spell the name "Content-Type" for it to be
      // noticed.
      if (x.rfind("Content-Type", 0) == 0) has_type = true;
    }
    if (!has_type) list = curl_slist_append(list, "Content-Type:");  // curl's form default off
    // The list copies the string, so the temporary may end with this statement.
    if (c.auth) list = curl_slist_append(list, ("Authorization: Bearer " + server_->token()).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (c.body) {
      // Curl keeps this pointer and copies nothing. The bytes belong to c, which lives until the
      // transfer is over.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body->data());
      // The explicit size keeps curl from measuring the body with strlen, so a zero byte would not
      // cut it short.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    const CURLcode rc = curl_easy_perform(h);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << c.method << " " << c.path;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to the list during the transfer, so it can be freed only after
    // curl_easy_perform has returned.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
  }

  Reply get(const std::string& path) { return send(Call{"GET", path, {}, std::nullopt, true}); }
  // Works for any method that carries a JSON body, so DELETE requests go through it as well. The
  // token is sent too.
  Reply post_json(const std::string& method, const std::string& path, const std::string& body) {
    return send(Call{method, path, {"Content-Type: application/json"}, body, true});
  }

  // Waits (bounded) until the job has left the running state.
  std::optional<Job> wait_finished(const std::string& id) {
    // 1000 rounds with a pause of 10 ms give a job about ten seconds to finish.
    for (int i = 0; i < 1000; ++i) {
      {
        // The registry is locked only inside this block. Sleeping with the lock held would keep
        // the job from recording its end. The caller gets a copy, which stays valid after the lock
        // is gone.
        auto l = lock_jobs();
        if (auto j = clone_Job(l.find(id)); j && j->state != JobState::Running) return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time is up. Callers assert on the result before they read it, so a stuck job fails the test
    // and is not taken for a finished one.
    return std::nullopt;
  }

  // Returns a copy made under the lock, so a test can compare it while further texts arrive.
  std::vector<std::string> tray() {
    std::lock_guard l(mu_);
    return tray_;
  }

  // Declared first and therefore destroyed last, after the server, the backend and the app whose
  // paths lie inside it.
  test::TempDir tmp_;
  ApiApp app_;
  std::shared_ptr<ApiBackend> backend_;
  std::shared_ptr<ApiServer> server_;
  // Guards tray_, which the backend's callback writes and the test reads.
  std::mutex mu_;
  std::vector<std::string> tray_;
};

// The exact body for 401 and for 403 alike: a request refused for its Origin or Host gets the same
// words as one without a valid token.
const std::string kUnauthorized = R"({"code":"unauthorized","error":"Unauthorized"})";

// The table also pins the order of the checks. Without the token an unknown route, a wrong method
// and an oversized body all answer 401. Only with it do they become 404, 405 and 413, so nothing
// about the routes shows before the token is accepted.
TEST_F(ApiServerTest, RefusesMalformedRequests) {
  start();
  const std::string tok = server_->token();
  const std::string json_type = "Content-Type: application/json";
  std::string wrong = tok;
  // Changes the last character only, so the length and all before it still match. A comparison
  // that stopped early or looked at a prefix would let this token pass. The choice between A and B
  // makes sure that the character really differs.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    Call call;
    long status;
    std::string body;  // exact; "*" skips the check
  } cases[] = {
      {"no auth", {"GET", "/v1/status", {}, {}, false}, 401, kUnauthorized},
      {"wrong token", {"GET", "/v1/status", {"Authorization: Bearer " + wrong}, {}, false}, 401, kUnauthorized},
      {"longer token", {"GET", "/v1/status", {"Authorization: Bearer " + tok + "x"}, {}, false}, 401, kUnauthorized},
      {"lower-case scheme", {"GET", "/v1/status", {"Authorization: bearer " + tok}, {}, false}, 401, kUnauthorized},
      {"bare token", {"GET", "/v1/status", {"Authorization: " + tok}, {}, false}, 401, kUnauthorized},
      {"origin", {"GET", "/v1/status", {"Origin: http://127.0.0.1"}, {}, true}, 403, kUnauthorized},
      {"empty origin", {"GET", "/v1/status", {"Origin;"}, {}, true}, 403, kUnauthorized},
      {"foreign host", {"GET", "/v1/status", {"Host: evil.example"}, {}, true}, 403, kUnauthorized},
      {"unknown route, no auth", {"GET", "/v1/nothing", {}, {}, false}, 401, kUnauthorized},
      {"unknown route", {"GET", "/v1/nothing", {}, {}, true}, 404, ""},
      {"trailing slash", {"GET", "/v1/status/", {}, {}, true}, 404, ""},
      {"wrong method, no auth", {"PUT", "/v1/status", {}, {}, false}, 401, kUnauthorized},
      {"wrong method", {"PUT", "/v1/status", {}, {}, true}, 405, ""},
      {"no content type", {"POST", "/v1/search", {}, R"({"query":"dogs"})", true}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"wrong content type", {"POST", "/v1/search", {"Content-Type: text/plain"}, R"({"query":"dogs"})", true}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"huge body", {"POST", "/v1/search", {json_type}, std::string(1048577, ' '), true}, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"huge body, no auth", {"POST", "/v1/search", {json_type}, std::string(1048577, ' '), false}, 401, kUnauthorized},
      {"not json", {"POST", "/v1/search", {json_type}, "{query", true}, 400, "*"},
      {"duplicate key", {"POST", "/v1/search", {json_type}, R"({"query":"ab","query":"cd"})", true}, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `query`"},
      {"wrong shape", {"POST", "/v1/sources", {json_type}, R"({"path":["/a"]})", true}, 422, "*"},
      {"limit without query", {"POST", "/v1/search", {json_type}, R"({"limit":5})", true}, 422, "*"},
      {"short query", {"POST", "/v1/search", {json_type}, R"({"query":"a","x":1})", true}, 400,
       R"({"code":"bad_request","error":"Query is too short."})"},
      {"relative folder", {"POST", "/v1/sources", {json_type}, R"({"path":"rel"})", true}, 400,
       R"({"code":"bad_request","error":"Pass an absolute folder path (got rel)."})"},
      {"unlisted folder", {"DELETE", "/v1/sources", {json_type}, R"({"path":"/nowhere/"})", true}, 404,
       R"({"code":"not_found","error":"/nowhere/ is not in the library."})"},
  };
  // All cases run against one server, so each also shows that the refused requests before it did
  // no lasting harm.
  for (const auto& c : cases) {
    Reply r = send(c.call);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    // A 405 has to name the methods that the path does take. HEAD is listed because the GET routes
    // answer it too.
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET,HEAD") << c.what;
    }
    // In this table the range covers 413 and 415. Their bodies are plain sentences and not the
    // JSON error object, and the content type has to say so.
    if (c.status >= 413 && c.status <= 415) {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.what;
    }
  }
  // Still serving after all of that.
  EXPECT_EQ(get("/v1/sources").body, R"({"folders":[]})");
}

// The largest accepted body. The frame takes 23 + 2 bytes, so kBodyLimit - 25 letters fill it to
// the limit exactly. The member "pad" is unknown to the route and ignored, which leaves an
// ordinary search.
TEST_F(ApiServerTest, BodyOfExactlyTheCapPasses) {
  start();
  const std::string head = R"({"query":"dogs","pad":")", tail = "\"}";
  const std::string body = head + std::string(kBodyLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kBodyLimit);
  const Reply r = post_json("POST", "/v1/search", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"results":[],"terms":["dogs"]})");
}

// A search through the local API is the user's own: a chat key kept in a locked keyring is read
// after the keyring's prompt, and the chat service gives the terms. The same search of a
// sharing guest never makes the keyring ask and is split locally.
TEST_F(ApiServerTest, SearchExpansionUnlocksTheChatKeyForTheUserButNeverForAGuest) {
  // The stub answers every call in the shape of a chat completion. The message content is itself
  // JSON text, an array with one phrase, so it has to be parsed a second time to give the term.
  test::HttpStub chat(200, R"({"choices":[{"message":{"content":"[\"a quiet harbour\"]"}}]})");
  const json file = {{"chat_mode", "openai"}, {"chat_base_url", chat.url()}, {"chat_model", "m"}};
  ASSERT_TRUE(util::write_file(*app_.dirs.app_data() / "settings.json", file.dump()).ok());
  test::FakeKeyStore keys;
  keys.key = "sk-kept-0123456789";
  keys.locked = true;
  // Built on the same keyring object as the user's search below, so the prompt counter shows what
  // each of the two paths did.
  const ApiBackend guest = guest_backend(*backend_, app_.dirs, keys);
  // The local split turns the text into one lower-case phrase per sentence, without the full
  // stops.
  EXPECT_EQ(test::run_task(guest.search.shot_phrases("A dog. A cat.")), (std::vector<std::string>{"a dog", "a cat"}));
  EXPECT_EQ(keys.prompts, 0);
  EXPECT_TRUE(chat.requests().empty());

  // Only the phrase splitting becomes real. The fake search still answers the lookups, which is
  // why the result list stays empty and only the terms matter.
  backend_->search.shot_phrases = settings_shot_phrases(app_.dirs, settings::KeyPrompt::user, keys);
  start();
  const Reply r = post_json("POST", "/v1/search", R"({"query":"A dog. A cat."})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"results":[],"terms":["a quiet harbour"]})");
  // One search may ask once and no more. The single chat request below goes with it: the key was
  // read after the prompt and used for exactly one call.
  EXPECT_EQ(keys.prompts, 1);
  ASSERT_EQ(chat.requests().size(), 1u);
  // The line end belongs to the searched text, so a header that continues after the key would not
  // match.
  EXPECT_NE(chat.requests()[0].find("Authorization: Bearer sk-kept-0123456789\r\n"), std::string::npos);
}

// Pins the complete status body, with null for everything that does not exist yet. The HEAD answer
// must carry the headers of the GET answer, its length included, and no body.
TEST_F(ApiServerTest, StatusOfAFreshInstallAndHead) {
  start();
  Reply r = get("/v1/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.body, R"({"folders":[],"headless":false,"installed_models":[],"jobs":{"export":null,"index":null},)"
                    R"("library":null,"model_id":"siglip-b16","version":"1.6.1"})");
  Reply h = send(Call{"HEAD", "/v1/status", {}, std::nullopt, true});
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(h.headers["content-type"], "application/json");
}

// The width check reads the selected model's configuration: a status request never loads the
// model, whether the library is empty, fits the model or was built by another one.
TEST_F(ApiServerTest, StatusCountsTheLibraryWithoutLoadingTheModel) {
  // The model's files come from the test fixtures, while everything written goes to the temporary
  // directory.
  const auto model = index::model::ModelApp::rooted(tmp_.path(), TOLVANE_TEST_FIXTURES);
  // Replaces the whole library part, so the recorded tray and the silenced allow_folder of SetUp
  // are gone here. That is fine as long as this test starts no index job.
  backend_->library = default_backend(app_.dirs, app_.state, model_embed_dim_from_config(model, app_.state)).library;
  start();
  auto library = [&] {
    const Reply r = get("/v1/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["library"];
  };
  // Writes rows through a connection of its own, as indexing would, while the server runs. A width
  // other than the table's has the table rebuilt. All vectors are alike because only the counts
  // are compared.
  auto add = [&](int width, std::vector<std::string> paths) {
    auto conn = settings::connect_db(app_.dirs, *app_.state).value();
    auto table = index::prepare_library_table(*conn, width, app_.dirs).value();
    std::vector<index::LibraryRow> rows;
    for (const auto& p : paths) {
      index::LibraryRow row;
      row.path = p;
      row.vector.assign(static_cast<std::size_t>(width), 0.5f);
      rows.push_back(std::move(row));
    }
    ASSERT_TRUE(index::flush_library_rows(table, rows, width).ok());
  };

  // There is no table yet, and the status says null and not a pair of zeros.
  EXPECT_EQ(library(), nullptr);
  add(16, {"/m/a.mp4", "/m/a.mp4", "/m/b.jpg"});  // the fixture model's width
  // Three rows are three frames. "/m/a.mp4" occurs twice, so two distinct paths remain for videos,
  // the image among them.
  EXPECT_EQ(library(), (json{{"frames", 3}, {"videos", 2}}));
  add(16, {"/m/c.mp4"});  // counts follow the table
  EXPECT_EQ(library(), (json{{"frames", 4}, {"videos", 3}}));
  add(8, {"/m/a.mp4"});  // rebuilt for another width: does not fit the selected model
  // The table now holds vectors of width 8 and the selected model gives 16. Such a library cannot
  // be searched with this model, so it is reported as null although it has a row.
  EXPECT_EQ(library(), nullptr);
  // The slot for the loaded model is still empty after all these requests, which is the point of
  // the test.
  EXPECT_EQ(index::model::embedder_slot(*app_.state).get(), nullptr);
}

// The file tells other programs of this user how to reach the server, and it holds the token.
// Hence the checks on its mode, on its exact text and on its renewal by a second start.
TEST_F(ApiServerTest, DiscoveryFile) {
  settings::HEADLESS_MODE.store(true);
  start();
  // The flag is global. Setting it back at once keeps it out of the tests that follow and makes
  // the second start below write false.
  settings::HEADLESS_MODE.store(false);
  const fs::path file = tmp_.path() / "data" / "api.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file. The mask drops the file type bits, which st_mode
  // holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = *util::read_file(file);
  EXPECT_EQ(text, api_info_json(server_->port(), server_->token(), static_cast<std::uint32_t>(::getpid()), "1.6.1",
                                true));
  EXPECT_NE(text.back(), '\n');
  const std::string first_token = server_->token();
  server_->close();
  start();
  // A restart makes a new token, so one read from an older file no longer works.
  EXPECT_NE(server_->token(), first_token);
  // The file is written with a space after the colon, unlike the compact bodies of the API, so the
  // searched text has the space too.
  EXPECT_NE(util::read_file(file)->find("\"headless\": false"), std::string::npos);
  remove_api_json(app_.dirs);
  EXPECT_FALSE(fs::exists(file));
  remove_api_json(app_.dirs);  // a missing file is fine
}

// Follows one job from the request to the stored session. The fake indexing reports progress and
// then waits at a gate, which makes the running state last as long as the test needs it.
TEST_F(ApiServerTest, IndexJobFollowsProgressAndUpdatesTheSession) {
  const fs::path folder = tmp_.path() / "clips";
  fs::create_directories(folder);
  // The job works with the resolved path. The request below names the folder with a trailing
  // slash, and the answer, the events and the session must all show this form.
  const std::string key = fs::canonical(folder).string();
  // An older session lists another folder and a stale item of this one.
  ASSERT_TRUE(settings::write_session(app_.dirs, {"/other"},
                                      json::array({json{{"path", "/other/x.mp4"}}, json{{"path", key + "/old.mp4"}}})));
  // Fails for any other spelling of the folder, so the job succeeds only if the route passed the
  // resolved path on.
  backend_->library.scan_folder = [key](const std::string& f) -> Result<std::vector<ScanItem>> {
    if (f != key) return fail("unexpected folder " + f);
    return std::vector<ScanItem>{{"id1", key + "/a.mp4", "a.mp4", "clip", 4.0, 640, 360, "1 KB", "mp4", 1.5, "t1"},
                                 {"id2", key + "/b.jpg", "b.jpg", "image", std::nullopt, 10, 10, "2 KB", "jpg", 1.0, "t2"}};
  };
  util::AsyncMutex gate;
  // Taken before the server starts, so the indexing cannot slip through before the test has looked
  // at the running job.
  auto held = gate.try_lock();
  std::promise<void> reported;
  backend_->library.index_folder = [&](std::string k) -> Task<Result<IndexCounts>> {
    // A total of 0 is the stage before the number of files is known. It gives the tray text
    // "Preparing…" and no division by zero in the progress.
    platform::events::emit("index-progress", json{{"done", 0}, {"total", 0}, {"file", ""}});
    platform::events::emit("index-progress", json{{"done", 3}, {"total", 12}, {"file", k + "/a.mp4"}});
    platform::events::emit("index-progress", json{{"done", 4}, {"total", 12}});  // no file: ignored
    // Set after the last event, so a test that has waited for it finds the progress already sent
    // and need not guess a delay.
    reported.set_value();
    // The coroutine is suspended here and blocks no thread, so status requests are answered while
    // the job counts as running.
    auto g = co_await gate.lock();
    co_return IndexCounts{2, 9};
  };
  std::atomic<int> changed{0};
  // The event carries the folder as a plain string. Counting only this key keeps events of other
  // folders out.
  const auto sub = platform::events::listen("library-changed", [&](const json& p) {
    if (p == json(key)) ++changed;
  });
  start();

  const Reply r = post_json("POST", "/v1/sources", json{{"path", folder.string() + "/"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["folder"], key);
  const std::string id = answer["job_id"];
  reported.get_future().wait();

  const json status = json::parse(get("/v1/status").body);
  EXPECT_EQ(status["jobs"]["index"]["id"], id);
  // 3 of 12 files are done, so 0.25. Had the event without a file been counted, it would be 4 / 12
  // and the detail would have changed.
  EXPECT_EQ(status["jobs"]["index"]["progress"], 0.25);
  EXPECT_EQ(status["jobs"]["index"]["detail"], key + "/a.mp4");
  const Reply busy = post_json("POST", "/v1/sources", json{{"path", folder.string()}}.dump());
  // The same folder again while its job runs: refused, and the answer names the running job so
  // that the client can follow that one.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"code":"busy","error":"Another job of this kind is still running.","job_id":")" + id + "\"}");

  held->release();
  auto done = wait_finished(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::Done) << done->error.value_or("");
  // "files" counts the two scanned items. "videos" and "frames" are the 2 and 9 returned by the
  // indexing.
  EXPECT_EQ(util::dump_compact(*done->result), R"({"files":2,"folder":")" + key + R"(","frames":9,"videos":2})");
  // The event without a file leaves no "Indexing 4/12" behind, and the end of the job puts "Idle"
  // back.
  EXPECT_EQ(tray(), (std::vector<std::string>{"Preparing\u2026", "Indexing 3/12", "Idle"}));
  // One event after the scan, when the session lists the files, and one after the indexing.
  EXPECT_EQ(changed.load(), 2);
  platform::events::unlisten(sub);

  auto session = settings::read_session(app_.dirs);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sources, (std::vector<std::string>{"/other", key}));
  // One item of the other folder plus the two scanned ones. The stale old.mp4 is gone, because a
  // scan replaces all items of its own folder.
  ASSERT_EQ(session->items.size(), 3u);
  EXPECT_EQ(session->items[0]["path"], "/other/x.mp4");
  EXPECT_EQ(session->items[1]["path"], key + "/a.mp4");
  // The image has no duration, and the missing value is stored as null.
  EXPECT_EQ(session->items[2]["dur"], nullptr);
  EXPECT_EQ(get("/v1/status").body.find("\"index\":null") != std::string::npos, true);
}

// A folder added through the API stays readable by the window's local-file server after a
// restart, as a folder picked in the window does.
TEST_F(ApiServerTest, AnAddedFolderStaysInTheFileScopeAcrossRestarts) {
  namespace scope = platform::shell::file_scope;
  const fs::path store = tmp_.path() / "scope" / "file_scope.json";
  fs::create_directories(store.parent_path());
  // Starts from an empty scope, since earlier tests in this process may have left folders in it.
  scope::reset();
  scope::load_persisted(store);
  // Undoes the silent version from SetUp, so that adding the folder really reaches the scope and
  // its file.
  backend_->library.allow_folder = default_backend(app_.dirs, app_.state).library.allow_folder;
  const fs::path folder = tmp_.path() / "photos";
  fs::create_directories(folder);
  const std::string key = fs::canonical(folder).string();
  backend_->library.scan_folder = [](const std::string&) -> Result<std::vector<ScanItem>> {
    return std::vector<ScanItem>{};
  };
  backend_->library.index_folder = [](std::string) -> Task<Result<IndexCounts>> { co_return IndexCounts{0, 0}; };
  start();
  const Reply r = post_json("POST", "/v1/sources", json{{"path", key}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto done = wait_finished(json::parse(r.body)["job_id"]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::Done) << done->error.value_or("");
  scope::reset();  // a new start reads the stored scope
  scope::load_persisted(store);
  EXPECT_TRUE(scope::is_allowed(folder / "a.jpg"));
  // The counterpart: a path outside the added folder is refused, so the check above does not pass
  // merely because everything is allowed.
  EXPECT_FALSE(scope::is_allowed(tmp_.path() / "elsewhere.jpg"));
  scope::reset();
}

// The error text of the indexing has to reach the job unchanged, characters outside ASCII
// included.
TEST_F(ApiServerTest, IndexJobFailureIsRecorded) {
  const fs::path folder = tmp_.path() / "clips";
  fs::create_directories(folder);
  backend_->library.scan_folder = [](const std::string&) -> Result<std::vector<ScanItem>> {
    return std::vector<ScanItem>{};
  };
  backend_->library.index_folder = [](std::string) -> Task<Result<IndexCounts>> { co_return fail("ffmpeg 失败"); };
  start();
  const Reply r = post_json("POST", "/v1/sources", json{{"path", folder.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto done = wait_finished(json::parse(r.body)["job_id"]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::Failed);
  EXPECT_EQ(*done->error, "ffmpeg 失败");
  // No progress was reported, so the only tray text is the one that every end of a job sets, a
  // failure too.
  EXPECT_EQ(tray(), std::vector<std::string>{"Idle"});
  // The session keeps the folder (nothing is rolled back).
  EXPECT_EQ(settings::read_session(app_.dirs)->sources, std::vector<std::string>{fs::canonical(folder).string()});
}

// The removal needs the index lock. The first half holds it longer than the bound, the second half
// releases it in time and checks that a waiting removal does not hold up other requests.
TEST_F(ApiServerTest, RemovalWaitsABoundedTimeForTheIndexLockWithoutStarvingOthers) {
  const std::string gone = "/media/gone/clips";  // listed, no longer on disk
  ASSERT_TRUE(settings::write_sources(app_.dirs, {gone, "/media/keep"}));
  // The folder is stored with a trailing slash, and one item lies in "clips2", which begins with
  // the same characters. The removal has to match the first and spare the second.
  ASSERT_TRUE(settings::write_session(
      app_.dirs, {gone + "/", "/media/keep"},
      json::array({json{{"path", gone + "/a.mp4"}}, json{{"path", gone + "/sub/b.jpg"}},
                   json{{"path", gone + "2/c.mp4"}}})));
  std::atomic<int> purged{0};
  std::string purged_key;
  backend_->library.purge_source = [&](std::string k) -> Task<Result<IndexCounts>> {
    EXPECT_TRUE(app_.state->index_lock.is_locked());  // the route holds it for the purge
    purged_key = k;
    ++purged;
    co_return IndexCounts{3, 40};
  };
  std::atomic<int> changed{0};
  const auto sub = platform::events::listen("library-changed", [&](const json& p) {
    if (p == json(gone)) ++changed;
  });
  // Set before start(). When the test later raises it to 20 seconds, it also closes the server and
  // starts a new one, so that the new bound applies.
  app_.remove_wait = std::chrono::milliseconds(300);
  start();
  // Something other than an index job holds the lock (another removal, clearing the caches).
  auto holder = app_.state->index_lock.try_lock();
  ASSERT_TRUE(holder);

  // Held past the bound: 409, nothing removed.
  const auto t0 = std::chrono::steady_clock::now();
  const Reply refused = post_json("DELETE", "/v1/sources", json{{"path", gone}}.dump());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body)["code"], "busy");
  // Far above the 300 ms, so a slow machine passes, but short enough to tell a bounded wait from
  // an endless one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(purged.load(), 0);

  // Released within the bound: the removal waits for it, other requests are answered meanwhile.
  app_.remove_wait = std::chrono::seconds(20);
  server_->close();
  start();
  // The request does not return before the lock is free, so it needs a thread of its own while
  // this one goes on asking.
  auto removal = std::async(std::launch::async, [&] {
    return post_json("DELETE", "/v1/sources", json{{"path", gone + "//"}}.dump());
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/sources").status, 200);
  // After 20 other answers and another 100 ms the removal is still waiting. An early result would
  // mean that it had not respected the lock.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  holder->release();

  const Reply r = removal.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"folder":")" + gone + R"(","frames":40,"videos":3})");
  // The request said "clips//", and the purge gets the path without the slashes.
  EXPECT_EQ(purged_key, gone);
  // Only the removal that took place sends the event. The refused one sends none.
  EXPECT_EQ(changed.load(), 1);
  EXPECT_FALSE(app_.state->index_lock.is_locked());
  platform::events::unlisten(sub);
  auto session = settings::read_session(app_.dirs);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sources, std::vector<std::string>{"/media/keep"});
  // "clips2/c.mp4" is still there: an item belongs to a folder only when a slash follows the
  // folder's path.
  EXPECT_EQ(session->items, json::array({json{{"path", gone + "2/c.mp4"}}}));
}

// An index job would list the folder again after a removal that waited for it: DELETE answers
// 409 at once, names the job, and removes nothing, also when the job is still scanning.
TEST_F(ApiServerTest, RemovalIsRefusedAtOnceWhileAFolderIsIndexed) {
  const fs::path folder = tmp_.path() / "clips";
  fs::create_directories(folder);
  const std::string key = fs::canonical(folder).string();
  ASSERT_TRUE(settings::write_sources(app_.dirs, {key}));
  // Two signals in opposite directions: the scan reports that it has begun, and the test allows it
  // to end.
  std::promise<void> scanning, scanned;
  auto scan_done = scanned.get_future().share();
  // The promise can be fulfilled only once, so a second scan would fail here. The scan blocks on a
  // shared future, and the lambda holds its own copy of it.
  backend_->library.scan_folder = [&, scan_done](const std::string&) -> Result<std::vector<ScanItem>> {
    scanning.set_value();
    scan_done.wait();
    return std::vector<ScanItem>{};
  };
  util::AsyncMutex gate;
  auto held = gate.try_lock();
  // Takes the index lock as real indexing does and keeps it until it returns, because g lives that
  // long. The gate inside then holds the job in this stage.
  backend_->library.index_folder = [&](std::string) -> Task<Result<IndexCounts>> {
    auto g = co_await app_.state->index_lock.lock();
    auto open = co_await gate.lock();
    co_return IndexCounts{1, 4};
  };
  std::atomic<int> purged{0};
  backend_->library.purge_source = [&](std::string) -> Task<Result<IndexCounts>> {
    ++purged;
    co_return IndexCounts{};
  };
  start();
  const std::string id = json::parse(post_json("POST", "/v1/sources", json{{"path", key}}.dump()).body)["job_id"];
  scanning.get_future().wait();
  // The same request in both stages. While scanning the index lock is still free, so the refusal
  // has to come from the running job and not from the lock.
  for (const char* stage : {"scanning", "indexing"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = post_json("DELETE", "/v1/sources", json{{"path", key}}.dump());
    // Without the check for a job the request would wait for the lock in the second stage, and
    // would go ahead and purge in the first.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << stage;
    EXPECT_EQ(r.status, 409) << stage;
    EXPECT_EQ(json::parse(r.body)["code"], "busy") << stage;
    EXPECT_EQ(json::parse(r.body)["job_id"], id) << stage;
    if (std::string(stage) == "scanning") {
      scanned.set_value();
      // Waits up to ten seconds for the job to reach the indexing stage, so that the second round
      // really meets a held lock.
      for (int i = 0; i < 2000 && !app_.state->index_lock.is_locked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(app_.state->index_lock.is_locked());
    }
  }
  held->release();
  ASSERT_TRUE(wait_finished(id));
  EXPECT_EQ(purged.load(), 0);
  // The folder is still listed, so the refused removals left no half-done work behind.
  EXPECT_EQ(settings::read_sources(app_.dirs), std::vector<std::string>{key});
  // Once the job has ended the folder can be removed.
  EXPECT_EQ(post_json("DELETE", "/v1/sources", json{{"path", key}}.dump()).status, 200);
  EXPECT_EQ(purged.load(), 1);
}

// Removing a folder that holds another listed folder keeps the inner folder's items, in the
// session as in the index.
TEST_F(ApiServerTest, RemovingAParentFolderKeepsTheItemsOfAListedChild) {
  // "child2" shares its first letters with the listed child and lies in the parent only, so its
  // item has to go with the parent.
  const std::string parent = "/media/p", child = "/media/p/child", other = "/media/other";
  ASSERT_TRUE(settings::write_sources(app_.dirs, {parent, child, other}));
  ASSERT_TRUE(settings::write_session(app_.dirs, {parent, child, other},
                                      json::array({json{{"path", parent + "/a.mp4"}}, json{{"path", child + "/b.mp4"}},
                                                   json{{"path", child + "2/c.mp4"}}, json{{"path", other + "/d.mp4"}}})));
  backend_->library.purge_source = [&](std::string) -> Task<Result<IndexCounts>> {
    (void)settings::write_sources(app_.dirs, {child, other});  // as the purge forgets the folder
    // The listed folders were rewritten before this returns, and the items that stay in the
    // session are those under a folder that is still listed.
    co_return IndexCounts{2, 20};
  };
  start();
  const Reply r = post_json("DELETE", "/v1/sources", json{{"path", parent}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  auto session = settings::read_session(app_.dirs);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sources, (std::vector<std::string>{child, other}));
  // Of the four items a.mp4 and child2/c.mp4 are dropped, because no remaining folder holds them.
  // The other two keep their order.
  EXPECT_EQ(session->items, json::array({json{{"path", child + "/b.mp4"}}, json{{"path", other + "/d.mp4"}}}));
}

// Removing a folder must not leave an empty session file where there was none. A window that found
// one could not tell it from a session that was really saved.
TEST_F(ApiServerTest, RemovalWithoutSessionCreatesNone) {
  ASSERT_TRUE(settings::write_sources(app_.dirs, {"/media/a"}));
  backend_->library.purge_source = [](std::string) -> Task<Result<IndexCounts>> { co_return IndexCounts{}; };
  start();
  const Reply r = post_json("DELETE", "/v1/sources", R"({"path":"/media/a"})");
  EXPECT_EQ(r.body, R"({"folder":"/media/a","frames":0,"videos":0})");
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "session.json"));

  // Replaced while the server runs, which works because both sides share the backend. The fake
  // purge did not unlist the folder, so the second request gets as far as the purge and its
  // not_indexed error becomes 409.
  backend_->library.purge_source = [](std::string) -> Task<Result<IndexCounts>> {
    co_return fail(ErrorCode::not_indexed, "尚未建立索引");
  };
  EXPECT_EQ(post_json("DELETE", "/v1/sources", R"({"path":"/media/a"})").status, 409);
}

TEST_F(ApiServerTest, JobStatusRouteFollowsAnIndexJob) {
  const fs::path folder = tmp_.path() / "clips";
  fs::create_directories(folder);
  const std::string key = fs::canonical(folder).string();
  backend_->library.scan_folder = [](const std::string&) -> Result<std::vector<ScanItem>> {
    return std::vector<ScanItem>{};
  };
  util::AsyncMutex gate;
  auto held = gate.try_lock();
  backend_->library.index_folder = [&](std::string) -> Task<Result<IndexCounts>> {
    auto g = co_await gate.lock();
    co_return IndexCounts{1, 4};
  };
  start();
  const std::string id = json::parse(post_json("POST", "/v1/sources", json{{"path", key}}.dump()).body)["job_id"];

  Reply running = get("/v1/jobs/" + id);
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.headers["content-type"], "application/json");
  // The whole body is compared, so all members are present from the start, with null for what is
  // not known yet, and the progress is written as 0.0 and not as 0.
  EXPECT_EQ(running.body, R"({"detail":"","error":null,"id":")" + id +
                              R"(","kind":"index","progress":0.0,"result":null,"state":"running"})");
  held->release();
  ASSERT_TRUE(wait_finished(id));
  // The indexing sent no progress events, so the 1.0 is set by the job's successful end. "files"
  // is 0 because the scan found nothing, while the other counts come from the indexing.
  EXPECT_EQ(get("/v1/jobs/" + id).body, R"({"detail":"","error":null,"id":")" + id +
                                            R"(","kind":"index","progress":1.0,"result":{"files":0,"folder":")" + key +
                                            R"(","frames":4,"videos":1},"state":"done"})");
  std::string upper = id;
  // The job was found under the id as issued. In capital letters it has to be unknown, so ids are
  // compared character by character.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path, message;
  };
  // The last case shows that the path is decoded before the lookup: "a%20b" comes back in the
  // message as "a b".
  for (const Case& c : {Case{"/v1/jobs/abc", "abc"}, Case{"/v1/jobs/" + upper, upper}, Case{"/v1/jobs/a%20b", "a b"}}) {
    const Reply r = get(c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, R"({"code":"not_found","error":"No job with id )" + c.message + "\"}") << c.path;
  }
}

TEST_F(ApiServerTest, AFolderWhoseFirstIndexingWasCutOffCanBeRemoved) {
  // The pass recorded the folder as pending and wrote rows, then the process was killed before
  // the folder was listed.
  const std::string cut = "/media/cut-off";
  // The mark of a pending import is the only trace of the folder. It has to be enough for the
  // removal, or the rows already written could not be removed through the API.
  settings::set_pending_import(app_.dirs, cut, settings::PendingStage::Index);
  ASSERT_TRUE(settings::write_sources(app_.dirs, {"/media/keep"}));
  std::vector<std::string> purged;
  backend_->library.purge_source = [&](std::string k) -> Task<Result<IndexCounts>> {
    purged.push_back(k);
    co_return IndexCounts{0, 0};
  };
  start();
  const Reply r = post_json("DELETE", "/v1/sources", json{{"path", cut + "/"}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(purged, std::vector<std::string>{cut});
  const Reply unknown = post_json("DELETE", "/v1/sources", R"({"path":"/media/never"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"not_found","error":"/media/never is not in the library."})");
  // The unknown folder was refused before the purge was reached, so the count stays at 1.
  EXPECT_EQ(purged.size(), 1u);
}

// The tray's menu entry has to use the same registry as the API, so that a job begun in one place
// is visible to the other and blocks a second one there.
TEST_F(ApiServerTest, TrayAddFolderRunsTheIndexJobOfTheApi) {
  const fs::path folder = tmp_.path() / "tray clips";
  fs::create_directories(folder);
  const std::string key = fs::canonical(folder).string();
  backend_->library.scan_folder = [key](const std::string& f) -> Result<std::vector<ScanItem>> {
    if (f != key) return fail("unexpected folder " + f);
    return std::vector<ScanItem>{{"id1", key + "/a.mp4", "a.mp4", "clip", 4.0, 640, 360, "1 KB", "mp4", 1.5, "t1"}};
  };
  util::AsyncMutex gate;
  auto held = gate.try_lock();
  backend_->library.index_folder = [&](std::string) -> Task<Result<IndexCounts>> {
    auto g = co_await gate.lock();
    co_return IndexCounts{1, 3};
  };
  std::atomic<int> changed{0};
  const auto sub = platform::events::listen("library-changed", [&](const json& p) {
    if (p == json(key)) ++changed;
  });
  start();
  test::LogCapture log("tolvane_lib::api::tray");
  const IndexJobStarter starter = registry_index_job_starter(app_);
  // Runs the menu action as a task and waits until it has returned. That is after the job was
  // started or refused and not after its end, since the gate is still closed. The reference
  // captures are valid because the lambda does not return before the task is done.
  auto add = [&](std::string picked) {
    std::promise<void> done;
    platform::runtime::spawn_task([&]() -> Task<void> {
      // Stands in for the folder dialog and answers at once with the given path.
      std::function<std::optional<std::string>()> pick = [picked] { return std::optional<std::string>(picked); };
      IndexJobStarter start_job = starter;
      co_await tray_add_folder(std::move(pick), std::move(start_job));
      done.set_value();
    });
    done.get_future().wait();
  };
  add(folder.string() + "/");
  const auto job = running_job_of_kind("index");
  ASSERT_TRUE(job);
  EXPECT_EQ(json::parse(get("/v1/status").body)["jobs"]["index"]["id"], job->id);
  add(folder.string());  // while it runs: refused and logged
  // The refusal has no client to answer, so it goes to the log, with the id of the job that is in
  // the way.
  EXPECT_EQ(log.count_containing("info indexing already running: " + job->id), 1);

  held->release();
  auto done = wait_finished(job->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(util::dump_compact(*done->result), R"({"files":1,"folder":")" + key + R"(","frames":3,"videos":1})");
  EXPECT_EQ(settings::read_session(app_.dirs)->sources, std::vector<std::string>{key});
  EXPECT_EQ(changed.load(), 2);  // after the scan and after the indexing
  platform::events::unlisten(sub);
}

// Indexing that the window starts through its own command has to be registered as a job, so that
// the API reports it and refuses a second one.
TEST_F(ApiServerTest, IndexingStartedByTheWindowShowsAsARunningJob) {
  start();
  const std::string missing = (tmp_.path() / "gone").string();
  // The held lock keeps the command waiting, which leaves time to see it as running. The folder
  // does not exist, so the command fails as soon as the lock is free.
  auto indexing = app_.state->index_lock.try_lock();  // another pass holds the index
  ASSERT_TRUE(indexing);
  std::promise<Result<std::string>> answered;
  platform::shell::Invocation inv;
  inv.command = "index_source";
  inv.payload = json{{"root", missing}};
  inv.respond = [&](Result<std::string> r) { answered.set_value(std::move(r)); };
  ASSERT_TRUE(app::invoke_handler(std::move(inv), app::CommandContext{app_.state, app_.dirs}));

  std::optional<Job> job;
  // The handler returns before the job need be registered, so the test polls, for 30 seconds at
  // most.
  for (int i = 0; i < 3000 && !job; ++i) {
    job = running_job_of_kind("index");
    if (!job) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(job);
  EXPECT_EQ(json::parse(get("/v1/status").body)["jobs"]["index"]["id"], job->id);
  indexing->release();

  const Result<std::string> r = answered.get_future().get();
  ASSERT_FALSE(r.ok());
  auto done = wait_finished(job->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::Failed);
  // The window and the API must report the same reason, so the job stores the very error that was
  // answered.
  EXPECT_EQ(*done->error, r.error());
  EXPECT_EQ(json::parse(get("/v1/jobs/" + job->id).body)["state"], "failed");
  // A failed job frees its kind: the status no longer names it, though it can still be fetched by
  // its id.
  EXPECT_EQ(json::parse(get("/v1/status").body)["jobs"]["index"], nullptr);
}

TEST_F(ApiServerTest, SearchRouteMergesAndCaps) {
  test::FakeSearch f;
  f.phrases = {"dog"};
  f.semantic.insert_or_assign("dog", Shots{test::hit("a_1", "/a.mp4", 0.5f)});
  f.text = Shots{test::hit("b_1", "/b.mp4", 1.0f)};
  backend_->search = f.backend();
  start();
  // The body may also be an array of query and limit in this order. With a limit of 1 only the
  // best of the two hits is left.
  const Reply r = post_json("POST", "/v1/search", R"(["dogs", 1])");
  EXPECT_EQ(r.status, 200);
  // The text hit on b.mp4 wins over the semantic hit of 0.5. Its score is a float printed as a
  // double, hence 0.550000011920929 and not 0.55.
  EXPECT_EQ(r.body, R"({"results":[{"end":0.0,"id":"b_1","kind":"clip","path":"/b.mp4","score":0.550000011920929,)"
                    R"("source":"","start":0.0,"thumb":""}],"terms":["dog"]})");
}

TEST_F(ApiServerTest, TheSearchRouteSearchesItsPhrasesSideBySide) {
  // Each phrase's search waits for all three to have begun: searched one after another, the
  // first would give up and every phrase would fail.
  auto begun = std::make_shared<std::atomic<int>>(0);
  test::FakeSearch f;
  f.phrases = {"dog", "cat", "owl"};
  backend_->search = f.backend();
  // All three calls share one counter through the shared_ptr, and each raises it before it begins
  // to wait.
  backend_->search.semantic_search = [begun](std::string q, std::uint64_t, std::optional<std::string>)
      -> platform::runtime::Task<Result<Shots>> {
    ++*begun;
    auto wait_for_all = [begun] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (*begun < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return *begun >= 3;
    };
    // The wait sleeps in a loop, so it is handed to the blocking helper. Done directly in the
    // coroutine it would occupy the thread that may be needed to begin the other searches.
    const bool together = co_await platform::runtime::blocking(wait_for_all);
    if (!together) co_return fail("searched alone");
    co_return Shots{test::hit(q + "_1", "/" + q + ".mp4", q == "cat" ? 0.6f : 0.5f)};
  };
  start();
  const Reply r = post_json("POST", "/v1/search", R"(["pets", 10])");
  EXPECT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  std::vector<std::string> got;
  for (const auto& h : body["results"]) got.push_back(h["id"].get<std::string>());
  // Sorted by score: cat has 0.6 and comes first, then dog and owl with 0.5 each.
  EXPECT_EQ(got, (std::vector<std::string>{"cat_1", "dog_1", "owl_1"}));
  EXPECT_EQ(body["terms"], json::array({"dog", "cat", "owl"}));
}

// Sockets of this process that a helper program would inherit (no close-on-exec).
std::vector<int> inheritable_sockets() {
  // Each entry in /proc/self/fd is a link, for sockets to a name such as "socket:[4711]". The
  // descriptor of the listing itself points to a directory and is not counted.
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // A descriptor can be closed by another thread between the listing and the read. Its link is
    // then gone, and the entry is skipped.
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(e.path().filename().string());
    if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

// One request written byte for byte (curl tidies header values); the status of the answer.
long raw_status(std::uint16_t port, const std::string& request) {
  // Close-on-exec is set on the test's own sockets as well, since inheritable_sockets() looks at
  // the whole process and would otherwise report them.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, so the request has to ask for "Connection:
  // close".
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // "HTTP/1.1 " is 9 characters long and the status takes the next 3, so fewer than 12 bytes
  // cannot hold it. Every failure gives -1, which is no status a test expects.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::stol(answer.substr(9, 3));
}

TEST_F(ApiServerTest, HostileInput) {
  const fs::path vids = tmp_.path() / "vidsG";
  fs::create_directories(vids / "y");
  ASSERT_TRUE(settings::write_sources(app_.dirs, {vids.string()}));
  std::atomic<int> purges{0}, indexes{0};
  backend_->library.purge_source = [&](std::string) -> Task<Result<IndexCounts>> {
    ++purges;
    co_return IndexCounts{};
  };
  backend_->library.index_folder = [&](std::string) -> Task<Result<IndexCounts>> {
    ++indexes;
    co_return IndexCounts{};
  };
  start();
  const std::string tok = server_->token();
  const std::string head = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nConnection: close\r\n";
  struct Raw {
    const char* what;
    std::string authorization;
    long status;
  } raws[] = {
      {"exact", "Authorization: Bearer " + tok, 200},
      {"trailing space", "Authorization: Bearer " + tok + " ", 401},
      {"trailing tab", "Authorization: Bearer " + tok + "\t", 401},
      {"trailing spaces and tab", "Authorization: Bearer " + tok + " \t ", 401},
      {"folded onto a second line", "Authorization: Bearer\r\n " + tok, 401},
  };
  // Written by hand because the exact bytes matter: one space or tab after the token, or a token
  // moved to a continuation line, must give 401 and not be trimmed into a match.
  for (const auto& r : raws) EXPECT_EQ(raw_status(server_->port(), head + r.authorization + "\r\n\r\n"), r.status) << r.what;

  const std::string digits(5000, '9');
  // The path is the listed folder, a zero byte and "/y". Read as a C string it would end after the
  // folder, so a removal could hit the listed folder itself. It must be refused as a whole.
  const std::string nul_path = json(vids.string() + std::string(1, '\0') + "/y").dump();
  struct Case {
    const char* what;
    std::string method, path, body;
    long status;
  } cases[] = {
      {"float out of range", "POST", "/v1/search", R"({"query":"dogs","limit":1e400})", 400},
      {"integer of 5000 digits", "POST", "/v1/search", R"({"query":"dogs","limit":)" + digits + "}", 400},
      {"negative out of range", "POST", "/v1/search", R"({"query":"dogs","limit":-)" + digits + "}", 400},
      {"out of range in an ignored member", "POST", "/v1/search", R"({"query":"dogs","x":[1e400]})", 400},
      {"NUL in a removed folder", "DELETE", "/v1/sources", R"({"path":)" + nul_path + "}", 400},
      {"NUL in an added folder", "POST", "/v1/sources", R"({"path":)" + nul_path + "}", 400},
  };
  for (const auto& c : cases) {
    const Reply r = post_json(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The answer has to be worded by the API. The JSON library's own exception text must not reach
    // the client.
    EXPECT_EQ(r.body.find("json.exception"), std::string::npos) << c.what << ": " << r.body;
  }
  // None of the refused requests got as far as the backend, and the folder list is as it was.
  EXPECT_EQ(purges.load(), 0);
  EXPECT_EQ(indexes.load(), 0);
  EXPECT_EQ(settings::read_sources(app_.dirs), std::vector<std::string>{vids.string()});

  // The listener and the accepted connections never reach a helper program.
  const int open = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server_->port());
  ASSERT_EQ(::connect(open, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Gives the server time to accept the connection, so that the accepted socket is among those
  // examined.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(inheritable_sockets(), std::vector<int>{});
  ::close(open);
}

TEST_F(ApiServerTest, PeopleRoutesAndTheHybridSearchReadTheFacesTable) {
  // Two faces of p1 in one file, one of p2 (nameless, seen once: not listed).
  auto conn = settings::connect_db(app_.dirs, *app_.state);
  ASSERT_TRUE(conn);
  auto table = (*conn)->create_table(faces::kFacesTable, *faces::faces_table_schema());
  ASSERT_TRUE(table);
  std::vector<faces::FaceResult> rows;
  // Two sightings of p1 at 1.0 and 3.0 seconds and one of p2 at 0. The time is also part of the
  // thumbnail's name, so 3.0 becomes "/t/a_3.000000.jpg" and shows below which face was chosen.
  for (const auto& [person, t] : {std::pair{"p1", 1.0}, std::pair{"p1", 3.0}, std::pair{"p2", 0.0}}) {
    auto f = std::make_shared<faces::LibraryFrame>(
        faces::LibraryFrame{"/v/a.mp4", "a", "clip", "/v", "/t/a_" + std::to_string(t) + ".jpg", 1.0, t});
    auto r = faces::FaceResult::placeholder(f);
    r.person = person;
    r.score = 0.9;
    rows.push_back(r);
  }
  ASSERT_TRUE(table->add(*faces::faces_batch(rows)));
  ASSERT_TRUE(faces::save_people_registry(
      app_.dirs, {2, {{"p1", "Anna", {1, 0}, 2, "/c/p1.jpg", 0.5f}, {"p2", "", {0, 1}, 1, "/c/p2.jpg", 0.5f}}}));
  // The text search becomes the real one, since it has to find people by name. The rest of the
  // search stays fake.
  backend_->search.text_search = default_backend(app_.dirs, app_.state).search.text_search;
  start();
  EXPECT_EQ(get("/v1/people").body,
            R"({"people":[{"clips":1,"cover":"/c/p1.jpg","faces":2,"id":"p1","name":"Anna"}]})");
  const std::string clip_id = "pp_" + settings::path_id("/v/a.mp4") + "_100";
  // The two sightings are joined into one clip that starts at the first, 1.0, and ends at 5.0,
  // after the last. The picture is the one of the second sighting.
  EXPECT_EQ(get("/v1/people/p1/clips").body,
            R"({"results":[{"end":5.0,"id":")" + clip_id +
                R"(","kind":"clip","path":"/v/a.mp4","score":1.0,"source":"a","start":1.0,"thumb":"/t/a_3.000000.jpg"}]})");
  // An unknown person gives an empty list and no error object.
  EXPECT_EQ(get("/v1/people/p9/clips").body, R"({"results":[]})");
  // The query is in lower case and the registered name is "Anna", so the match ignores case. The
  // clip found has the same id as on the person's own route.
  const Reply hybrid = post_json("POST", "/v1/search", R"(["anna", 5])");
  EXPECT_EQ(hybrid.status, 200);
  EXPECT_NE(hybrid.body.find(clip_id), std::string::npos) << hybrid.body;
}

TEST_F(ApiServerTest, IdleConnectionsDoNotHoldUpOthers) {
  start();
  // 100 clients connect and send nothing (or half a request line); each waits in its own
  // suspended task, so requests of other clients are still answered.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = test::connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    // Every second client sends 11 bytes of a request line and stops, so both states are covered:
    // nothing received and a head that never ends.
    if (i % 2) {
      ASSERT_EQ(::write(fd, "GET /v1/sta", 11), 11);
    }
    idle.push_back(fd);
  }
  // All 100 connections stay open during these requests. If each took up a thread, the answers
  // would stop coming once the threads were used up.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(get("/v1/sources").status, 200);
  for (int fd : idle) ::close(fd);
}

TEST_F(ApiServerTest, MoreIdleConnectionsThanTheServerHoldsStillLeaveAnswers) {
  start();
  // Beyond the bound each new connection takes the place of the oldest bare one once that had
  // its time to send a head, so bare connects can never use up the descriptors and keep every
  // client out.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = test::connect_loopback(server_->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The oldest connections give way only after this age, so the test waits it out with half a
  // second to spare.
  std::this_thread::sleep_for(connection::kEvictAfter + std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/v1/sources").status, 200);
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // A closed connection becomes readable and recv gives 0 or an error. One that is still held
    // has nothing to read, so poll runs into its 20 ms and it is not counted.
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  // 200 connections against 128 places leave at least 72 that had to go. The requests just made
  // may have pushed out a few more.
  EXPECT_GE(closed, 200 - 128);
  for (int fd : idle) ::close(fd);
}

TEST_F(ApiServerTest, RequestsWithoutTheTokenCannotKeepTheOwnerOut) {
  // The server and the flood's clients live in this one process and share its descriptors, so the
  // usual limit could be reached by the test itself.
  raise_open_file_limit();
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  // Without the token the answer comes at once: the announced body is not waited for.
  const int fd = test::connect_loopback(server_->port());
  // Announces 500000 bytes, which is under the body limit, and sends none. A 401 can therefore
  // come only from the missing token, and only if the server does not wait for the body.
  const std::string post = "POST /v1/search HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: 500000\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error. The default signal would end
  // the whole test program.
  ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char status[12] = {};
  EXPECT_EQ(::recv(fd, status, sizeof status, 0), 12);
  EXPECT_EQ(std::string(status, 12), "HTTP/1.1 401");
  ::close(fd);
  // 128 such requests (renewed when closed) and 100 bare connections a second: the owner's
  // requests are still answered.
  test::Flood flood({server_->port(), "127.0.0.1", post, 128, 100, 64});
  // Waits up to five seconds until all 128 connections were opened, so that the requests below
  // meet the full load.
  for (int i = 0; i < 100 && flood.opened() < 128; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1/sources";
  const int ok = test::answered_of(12, url, "Authorization: Bearer " + server_->token(), "127.0.0.1", "");
  // Ten of twelve are enough: under this load a single request may come too late without the owner
  // being shut out.
  EXPECT_GE(ok, 10);
}

TEST_F(ApiServerTest, ADeeplyNestedBodyIsRefusedAtOnce) {
  start();
  // 400 KB of arrays 200,000 deep, under the body limit, on every route that reads a JSON body
  // (both body readers). The same arrays left open, with bytes that are no JSON after them, get
  // the same answer: the reader stops at the first level too deep and reads no further.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string cut_off = std::string(200'000, '[') + "\x01 not json";
  for (const std::string& nested : {deep, cut_off}) {
    // Each route gets the arrays in one of its own members. The same status and text everywhere
    // show that the depth is checked before the fields are looked at.
    const std::pair<const char*, std::string> routes[] = {
        {"/v1/cut", R"({"script":"x","aspect":)" + nested + "}"},
        {"/v1/export/nle", R"({"draft":)" + nested + "}"},
        {"/v1/export/mp4", R"({"draft":)" + nested + "}"},
        {"/v1/projects", R"({"name":"a","draft":)" + nested + "}"},
        {"/v1/open", R"({"project_id":)" + nested + "}"},
        {"/v1/search", R"({"query":)" + nested + "}"},
    };
    for (const auto& [path, body] : routes) {
      const Reply r = post_json("POST", path, body);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.body, "Failed to parse the request body as JSON: nested deeper than 128 levels") << path;
    }
  }
}

}  // namespace
}  // namespace tolvane::api

namespace tolvane::api {
namespace {

TEST_F(ApiServerTest, PlacesRouteListsLocatedLibraryFiles) {
  auto conn = *settings::connect_db(app_.dirs, *app_.state);
  auto table = index::prepare_library_table(*conn, 2, app_.dirs);
  ASSERT_TRUE(table.ok()) << table.error();
  std::vector<index::LibraryRow> rows;
  // One file for each case: a.jpg with a position read from the file, b.mp4 without any, and c.mp4
  // with a position set by hand.
  for (const char* p : {"/m/a.jpg", "/m/b.mp4", "/m/c.mp4"}) {
    index::LibraryRow r;
    r.path = p;
    r.video_id = settings::path_id(p);
    r.kind = "clip";
    // Two numbers, to match the width the table was prepared with. The values play no part in this
    // test.
    r.vector = {1, 0};
    rows.push_back(r);
  }
  ASSERT_TRUE(table->add(*index::build_library_batch(rows, 2)));
  ASSERT_TRUE(util::write_file_atomic(tmp_.path() / "data" / "places.json",
                                      R"({"auto":{"/m/a.jpg":{"mtime":0,"gps":[42.5073,1.5341],"reader":2},)"
                                      R"("/m/b.mp4":{"mtime":0,"gps":null,"reader":2}},"manual":{"/m/c.mp4":[-40.0,-120.0]}})"));
  start();
  const Reply r = get("/v1/places");
  EXPECT_EQ(r.status, 200);
  const json body = json::parse(r.body);
  // b.mp4 is in the library, but its position is null, so it is left out and not listed with an
  // empty one.
  ASSERT_EQ(body["places"].size(), 2u) << r.body;
  std::map<std::string, json> by_path;
  // Keyed by path, so the test does not depend on the order of the list.
  for (const auto& p : body["places"]) by_path[p["path"].get<std::string>()] = p;
  EXPECT_EQ(by_path["/m/a.jpg"].dump(),
            R"({"lat":42.5073,"lon":1.5341,"manual":false,"path":"/m/a.jpg","place":{"city":"les Escaldes","country":"Andorra","region":"Escaldes-Engordany"}})");
  // The hand-set point lies in the open South Pacific. No town belongs to it, so "place" is null
  // while the coordinates are still reported.
  EXPECT_EQ(by_path["/m/c.mp4"].dump(), R"({"lat":-40.0,"lon":-120.0,"manual":true,"path":"/m/c.mp4","place":null})");
}

}  // namespace
}  // namespace tolvane::api
