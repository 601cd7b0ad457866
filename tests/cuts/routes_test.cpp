// The cut, project, open and export routes over loopback: a real server driven by libcurl, a
// search backend answering from tables and, for the film job, a composer the test controls.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "api/api_test_support.hpp"
#include "api/jobs.hpp"
#include "cuts/routes.hpp"
#include "fixtures/media_fixtures.hpp"
#include "media/media.hpp"
#include "api/server.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/temp_dir.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "places/places.hpp"
#include "settings/pending_open.hpp"
#include "settings/sources.hpp"
#include "platform/events.hpp"
#include "util/async_mutex.hpp"
#include "util/files.hpp"

namespace tolvane::cuts {
namespace {

using util::json;
namespace fs = std::filesystem;

// What send() brings back from one request. A transfer that fails leaves status at 0, which
// matches none of the expected codes, so the test fails on the status as well.
struct Reply {
  long status = 0;
  std::string body;
  std::string type;
};

// libcurl may call this several times for one body, each time with a piece that has no terminating
// zero, so the bytes are appended by length. Returning anything other than size * n would make
// libcurl abort the transfer with a write error.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Every event of one name that reaches the back end while it lives.
class EventLog {
 public:
  explicit EventLog(std::string name)
      : id_(platform::events::listen(std::move(name), [this](const json& p) {
          // The lock is shared with seen(), so a test can read the list while the server side is
          // still emitting.
          std::lock_guard l(mu_);
          seen_.push_back(p);
        })) {}
  // The handler holds a plain pointer to this object, so it is unregistered here, while the mutex
  // and the list still exist.
  ~EventLog() { platform::events::unlisten(id_); }
  // Returns a copy taken under the lock: the caller can walk it freely, and events that arrive
  // later do not show up in it.
  std::vector<json> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  platform::events::ListenerId id_;
  std::mutex mu_;
  std::vector<json> seen_;
};

// A test fills search_ and backend_, calls start(), then talks to the server through post() and
// get(). The server runs in the test's own process, so tests can also look at the job table, the
// events and the pending-open slot directly.
class CutRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    // State and folders are new for each test and lie below its own temporary folder, so projects
    // and settings saved by one test are not seen by the next.
    app_.state = std::make_shared<settings::AppState>();
    app_.dirs = platform::AppDirs::rooted(tmp_.path());
    app_.models = inference::models::ModelLocations{tmp_.path() / "data", tmp_.path() / "no-project"};
    app_.version = "1.6.1";
    // Exports sent without an out_path land in a "Tolvane" folder below this one. It is not
    // created here, so the export has to make it.
    app_.videos = tmp_.path() / "Videos";
    backend_ = std::make_shared<api::ApiBackend>();
    // Records the tray texts in the order they come. The caller may be on another thread than the
    // test, hence the mutex that tray() takes too.
    backend_->library.set_tray_status = [this](std::string_view t) {
      std::lock_guard l(mu_);
      tray_.emplace_back(t);
    };
    (void)settings::take_pending_open();
  }

  void TearDown() override {
    // A test that skips for want of ffmpeg ends before start() and has no server. Otherwise the
    // server is closed here, before the fixture's members, which the backend's callbacks point
    // into, are destroyed.
    if (server_) server_->close();
    (void)settings::take_pending_open();
  }

  // Call this after the exporter and the search tables are set. It replaces the whole of
  // backend_->search, so a test that wants a real search function in there has to put it in after
  // this call.
  void start() {
    backend_->search = search_.backend();
    app_.backend = backend_;
    auto s = api::ApiServer::bind(app_, routes_cut());
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = *s;
    // The closure keeps its own shared_ptr to the server, so the object does not depend on server_
    // alone.
    platform::runtime::spawn_task([s = server_] { return s->serve(); });
  }

  // Sends one blocking request on a handle of its own, so no option or connection carries over
  // from the request before. A body of nullopt sends none, while an empty string would still be
  // sent as a body.
  Reply send(const std::string& method, const std::string& path, const std::optional<std::string>& body,
             const std::string& type = "application/json") {
    Reply r;
    CURL* h = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Skips any proxy named in the environment; without it a proxy setting on the machine could
    // catch the loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // This option changes only the verb. GET is libcurl's default, and a body is attached through
    // the POSTFIELDS options below.
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* list = curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
    // The token belongs to the running server, so it is read anew for each request and start()
    // must have run.
    list = curl_slist_append(list, ("Authorization: Bearer " + server_->token()).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (body) {
      // libcurl keeps this pointer without copying, which works because body outlives the
      // transfer. The size is given on the next line, so the length is not found by looking for a
      // zero byte, and the cast matters because a variadic call converts nothing to curl_off_t.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    // EXPECT, since gtest's ASSERT macros need a function returning void. A failed transfer is
    // reported and the half-filled Reply still goes back to the caller.
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << method << " " << path;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    // The string belongs to the handle and is gone after curl_easy_cleanup, so it is copied first.
    // It stays null when the reply has no Content-Type.
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.type = ct;
    // The handle only refers to the header list, so the list may be freed only once the transfer
    // is over.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
  }
  Reply post(const std::string& path, const std::string& body) { return send("POST", path, body); }
  Reply get(const std::string& path) { return send("GET", path, std::nullopt); }

  // Polls the job table in the process itself, not over HTTP, for about 20 s (2000 rounds of 10
  // ms). Returns nullopt when the job is still running by then or the id is unknown, so callers
  // must check the result.
  std::optional<api::Job> wait_finished(const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      {
        // The inner block ends the lock before the sleep; holding it through the sleep would keep
        // the job from reporting its progress or its end.
        auto l = api::lock_jobs();
        // The job is copied while the lock is held, so the returned value no longer depends on the
        // table.
        if (auto j = api::clone_Job(l.find(id)); j && j->state != api::JobState::Running) return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::vector<std::string> tray() {
    std::lock_guard l(mu_);
    return tray_;
  }

  // Names and bytes of every file below the data folder and the export folder.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    // Keyed by full path, so a file that was added, removed or changed makes two snapshots differ.
    // A link to a file is listed with its target's bytes, because is_regular_file follows links.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      if (!e.is_regular_file() || e.path().filename() == "api.json") continue;
      // A file that cannot be read counts as empty, but its path is still recorded.
      out[e.path().string()] = util::read_file(e.path()).value_or("");
    }
    return out;
  }

  // A hit on a file of the test's folder (created empty when missing).
  index::Shot clip(std::string id, double start, double end) {
    // The file must exist because an export refuses a clip whose file is missing. It is created
    // only when absent, so bytes that a test has already written survive a later call with the
    // same id.
    const fs::path file = tmp_.path() / (id + ".mp4");
    if (!fs::exists(file)) std::ofstream(file) << "";
    index::Shot s = test::hit(id, file.string(), 0.5f);
    s.start = start;
    s.end = end;
    s.source = id;
    return s;
  }

  // Declared first and therefore destroyed last: the folder outlives the state, the backend and
  // the server that use it.
  test::TempDir tmp_;
  api::ApiApp app_;
  // Answers searches from two tables: the phrases a test lists and the hits it stores for each
  // phrase.
  test::FakeSearch search_;
  std::shared_ptr<api::ApiBackend> backend_;
  // Null until start() has bound it.
  std::shared_ptr<api::ApiServer> server_;
  // Guards tray_.
  std::mutex mu_;
  std::vector<std::string> tray_;
};

TEST_F(CutRoutesTest, ScriptToDraftToProjectToOpenAndEditingProgramFiles) {
  // The searched phrase is not the script's text as written: "A beach at dawn." is looked up in
  // lower case without its full stop, and "Then a city at night." also loses its leading "Then".
  search_.phrases = {"a beach at dawn", "a city at night"};
  // Both lines get the same two hits in the same order, so the second scene can differ from the
  // first only by the choice that is made among them.
  search_.semantic.insert_or_assign("a beach at dawn", api::Shots{clip("beach", 0, 10), clip("city", 2, 5)});
  search_.semantic.insert_or_assign("a city at night", api::Shots{clip("beach", 0, 10), clip("city", 2, 5)});
  // The saved project must take up this voice; it is read back below as "voiceId".
  ASSERT_TRUE(util::write_file(*app_.dirs.app_data() / "settings.json", R"({"voice_id":"nova"})"));
  start();

  const Reply cut = post("/v1/cut", R"({"script":"A beach at dawn. Then a city at night."})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.type, "application/json");
  const json c = json::parse(cut.body);
  // The beach hit is 10 s long but counts for 6 s. The city hit from 2 to 5 gives 3 s, so the cut
  // lasts 9 s.
  EXPECT_EQ(c["total_seconds"], 6.0 + 3.0);
  // The first scene has used the beach clip, so the second one takes index 1, the city, although
  // the beach stands first among its hits too.
  EXPECT_EQ(c["draft"]["scenes"][1]["chosen"], 1);

  // The reply's draft goes back unchanged as the body of a saved project.
  const Reply saved = post("/v1/projects", json{{"name", "Dawn to dusk"}, {"draft", c["draft"]}, {"id", "mine"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json summary = json::parse(saved.body)["project"];
  const std::string id = summary["id"];
  // The request carried the id "mine". The project gets an id of its own that starts with "p", so
  // a client cannot choose it.
  EXPECT_EQ(id[0], 'p');
  EXPECT_EQ(summary["created_at"], summary["updated_at"]);
  // rfind with position 0 is a "starts with" test. It runs on the raw text because parsing would
  // hide the order of the keys.
  EXPECT_EQ(saved.body.rfind(R"({"project":{"created_at":)", 0), 0u);

  const Reply list = get("/v1/projects");
  EXPECT_EQ(list.status, 200);
  // The list holds exactly one entry, equal field by field to the summary that the save returned.
  EXPECT_EQ(json::parse(list.body)["projects"], json::array({summary}));
  // The interface's commands see the same store.
  auto loaded = test::dispatch_json("load_project", {{"id", id}}, app::CommandContext{app_.state, app_.dirs});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["data"]["voiceId"], "nova");
  EXPECT_EQ((*loaded)["data"]["clips"].size(), 2u);
  auto listed = test::dispatch_json("list_projects", json::object(), app::CommandContext{app_.state, app_.dirs});
  EXPECT_EQ((*listed)[0]["id"], id);

  // Open: the slot holds the id as sent, the window hears "open-project", the interface takes it.
  EventLog opened("open-project");
  // A null project_id, like a body without one in the next request, is answered as opened but
  // names no project, so no event is sent and the slot stays empty.
  EXPECT_EQ(post("/v1/open", R"({"project_id":null})").body, R"({"opened":true})");
  EXPECT_EQ(post("/v1/open", R"({"draft":{"scenes":[]}})").body, R"({"opened":true})");
  // The id is looked up before anything is queued: an unknown one gives 404, and the check below
  // finds no event from it.
  const Reply missing = post("/v1/open", R"({"project_id":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_found","error":"No project with id nope"})");
  EXPECT_TRUE(opened.seen().empty());
  EXPECT_EQ(post("/v1/open", json{{"project_id", id}}.dump()).status, 200);
  // The body may also be an array with the fields by position, so [id] means the same as
  // {"project_id": id}.
  EXPECT_EQ(post("/v1/open", json::array({id}).dump()).status, 200);
  EXPECT_EQ(opened.seen(), (std::vector<json>{json(id), json(id)}));
  // Two opens came before this, yet the id is handed out once and then null follows: the slot
  // holds a single id and taking it empties it. The command returns JSON text, hence the quoted id
  // from dump().
  EXPECT_EQ(test::dispatch("take_pending_open", json::object())->value(), json(id).dump());
  EXPECT_EQ(test::dispatch("take_pending_open", json::object())->value(), "null");
  // Headless without a display (no window here): nothing can be opened, nothing is queued.
  settings::HEADLESS_MODE.store(true);
  // Both the request without a project and the one with a valid id are refused, so it is the lack
  // of a window that decides, not the project.
  for (const std::string& body : {std::string(R"({"project_id":null})"), json{{"project_id", id}}.dump()}) {
    const Reply refused = post("/v1/open", body);
    EXPECT_EQ(refused.status, 409) << body;
    EXPECT_EQ(json::parse(refused.body)["code"], "no_window") << refused.body;
  }
  // The flag is global to the process and would reach the tests that follow. The checks in the
  // loop are EXPECTs, so a failed one does not return before this reset.
  settings::HEADLESS_MODE.store(false);
  EXPECT_EQ(opened.seen().size(), 2u);
  EXPECT_EQ(test::dispatch("take_pending_open", json::object())->value(), "null");

  // Editing-program files of the project, then of the draft.
  const std::string edl = (tmp_.path() / "cut.edl").string();
  // The format's name is read without regard to case: "EDL" here, "edl" in the next request and
  // "Xml" further down are all accepted.
  const Reply e = post("/v1/export/nle", json{{"project_id", id}, {"format", "EDL"}, {"out_path", edl}}.dump());
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(json::parse(e.body), (json{{"path", edl}}));
  const std::string edl_text = util::read_file(edl).value_or("");
  EXPECT_NE(edl_text.find("beach.mp4"), std::string::npos) << edl_text;
  EXPECT_NE(edl_text.find("city.mp4"), std::string::npos) << edl_text;
  // The first export has just created this file, so the same request is now refused, and it passes
  // only with overwrite set to true.
  const Reply again = post("/v1/export/nle", json{{"project_id", id}, {"format", "edl"}, {"out_path", edl}}.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body)["error"], edl + " already exists. Pick another name or pass overwrite: true.");
  EXPECT_EQ(post("/v1/export/nle", json{{"project_id", id}, {"format", "edl"}, {"out_path", edl}, {"overwrite", true}}.dump())
                .status,
            200);

  // Exported from the draft alone, without a project or an out_path. The file goes to the default
  // folder under a generated name of which only the start is fixed, and the format "xml" gives an
  // .fcpxml file.
  const Reply x = post("/v1/export/nle", json{{"draft", c["draft"]}, {"format", "Xml"}}.dump());
  ASSERT_EQ(x.status, 200) << x.body;
  const fs::path xml = json::parse(x.body)["path"].get<std::string>();
  EXPECT_EQ(xml.parent_path(), tmp_.path() / "Videos" / "Tolvane");
  EXPECT_EQ(xml.filename().string().rfind("Tolvane Cut ", 0), 0u);
  EXPECT_EQ(xml.extension(), ".fcpxml");
  EXPECT_NE(util::read_file(xml).value_or("").find("<fcpxml"), std::string::npos);
}

TEST_F(CutRoutesTest, BadInputIsAClearRefusalAndChangesNothing) {
  search_.phrases = {};
  search_.semantic.insert_or_assign("x", api::Shots{clip("a", 0, 1)});
  start();
  const std::string pick = json{{"id", "a"}, {"path", (tmp_.path() / "a.mp4").string()}, {"start", 0}, {"end", 2}}.dump();
  const std::string draft = R"({"scenes":[{"line":"x","picks":[)" + pick + "]}]}";
  // Gives the clip's file some bytes, so that an export writing over its own source would show in
  // the snapshot.
  std::ofstream(tmp_.path() / "a.mp4") << "source";
  // Puts a project in the store before the snapshot, so that a refused save that still touched the
  // store would be noticed.
  ASSERT_EQ(post("/v1/projects", R"({"name":"keep","draft":)" + draft + "}").status, 200);
  const std::string existing = (tmp_.path() / "taken.mp4").string();
  std::ofstream(existing) << "someone's film";
  const std::string gone = (tmp_.path() / "no such folder").string();
  // A file of the library (and a link to it) is never replaced, whatever `overwrite` says.
  const fs::path library = tmp_.path() / "library";
  fs::create_directories(library / "trip");
  std::ofstream(library / "trip" / "beach.mp4") << "the user's footage";
  // The link lies outside the library folder and leads into it. Comparing path prefixes alone
  // would let it through, so the route has to see where it leads.
  fs::create_symlink(library / "trip" / "beach.mp4", tmp_.path() / "link.mp4");
  // Makes the folder a library source, which is what protects the files below it.
  ASSERT_TRUE(settings::write_sources(app_.dirs, {library.string()}));
  const std::string footage = (library / "trip" / "beach.mp4").string(), link = (tmp_.path() / "link.mp4").string();
  // Taken once everything is in place; what differs from it after the cases was written by one of
  // the requests.
  const auto before = stored();
  // Spaces after a JSON value are legal, so the body built from this is valid in all but its
  // length, and only the size limit can refuse it.
  const std::string huge(api::kBodyLimit + 10, ' ');

  struct Case {
    std::string path, body;
    long status;
    std::string reply;  // the whole reply, or its start when it ends in "…"
    std::string type = "application/json";
  };
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  // The layers answer in order: content type, size and JSON syntax (415, 413, 400), then field
  // types (422), then content (400 or 404). Some cases break two rules to fix which is reported
  // first: an empty timeline comes before the unknown format "otio", and an empty format before
  // the relative path "film". The script "!?…" is the one accepted case; it yields a scene and
  // stores nothing.
  const Case cases[] = {
      {"/v1/cut", R"({"script":"x"})", 415, "Expected request with `Content-Type: application/json`", "text/plain"},
      {"/v1/cut", R"({"script":)", 400, "Failed to parse the request body as JSON: …"},
      {"/v1/cut", R"({"script":"x","max_clip_seconds":1e400})", 400, "Failed to parse the request body as JSON: …"},
      {"/v1/cut", R"({"script":"x","script":"y"})", 422, deser + "duplicate field `script`"},
      {"/v1/cut", R"({"script":7})", 422, deser + "script: invalid type: integer `7`, expected a string"},
      {"/v1/cut", R"({"script":"x"})" + huge, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/v1/cut", R"({"script":"!?…"})", 200, R"({"draft":{"aspect":"16:9","scenes":[{"chosen":0,"line":"!?…",…)"},
      {"/v1/cut", R"({"script":"\t"})", 400, R"({"code":"bad_request","error":"Script is empty."})"},
      {"/v1/projects", R"({"name":"n","draft":{"scenes":[]}})", 400,
       R"({"code":"bad_request","error":"Draft has no scenes."})"},
      {"/v1/projects", R"({"draft":{"scenes":[]}})", 422, deser + "missing field `name`"},
      {"/v1/projects", R"({"name":"n","draft":{"scenes":[{"line":"x","picks":[],"chosen":"1"}]}})", 422,
       deser + "draft.scenes[0].chosen: invalid type: string \"1\", expected usize"},
      {"/v1/projects", R"({"name":"n","draft":{"scenes":[{"line":"x","picks":[],"chosen":-2}]}})", 422,
       deser + "draft.scenes[0].chosen: invalid value: integer `-2`, expected usize"},
      {"/v1/projects", R"({"name":"n","draft":{"scenes":[{"line":"x","line":"y","picks":[]}]}})", 422,
       deser + "draft.scenes[0]: duplicate field `line`"},
      {"/v1/projects", "[1,2,3]", 422, deser + "invalid length 3, expected struct SaveBody with 2 elements"},
      {"/v1/open", R"({"project_id":5})", 422, deser + "project_id: invalid type: integer `5`, expected a string"},
      {"/v1/open", R"({"project_id":"a","project_id":"b"})", 422, deser + "duplicate field `project_id`"},
      {"/v1/open", R"({"project_id":"../projects/x"})", 404,
       R"({"code":"not_found","error":"No project with id ../projects/x"})"},
      {"/v1/export/mp4", "{}", 400, R"({"code":"bad_request","error":"Pass project_id or draft."})"},
      {"/v1/export/mp4", R"({"draft":{"scenes":[]},"overwrite":null})", 422,
       deser + "overwrite: invalid type: null, expected a boolean"},
      {"/v1/export/mp4", R"({"project_id":"ghost"})", 404, R"({"code":"not_found","error":"No project with id ghost"})"},
      {"/v1/export/mp4", R"({"draft":{"scenes":[{"line":"x","picks":[]}]}})", 400,
       R"({"code":"bad_request","error":"The timeline is empty."})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"aspect":"4:3"})", 400,
       R"({"code":"bad_request","error":"aspect must be 16:9, 9:16 or 1:1"})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"out_path":"film.mp4"})", 400,
       R"({"code":"bad_request","error":"out_path must be an absolute path (got film.mp4)."})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"format":"edl","out_path":"/tmp/film.edl"})", 400,
       R"({"code":"bad_request","error":"out_path must end in .mp4"})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"overwrite":true,"out_path":")" + (tmp_.path() / "a.mp4").string() + "\"}",
       400, R"({"code":"bad_request","error":"out_path is one of the timeline's source files; refusing to overwrite it."})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"out_path":")" + existing + "\"}", 400,
       R"({"code":"bad_request","error":")" + existing + R"( already exists. Pick another name or pass overwrite: true."})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"overwrite":true,"out_path":")" + footage + "\"}", 400,
       R"({"code":"bad_request","error":"out_path is a file of the library ()" + footage +
           R"(); an export never replaces one. Pick another name."})"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"overwrite":true,"out_path":")" + link + "\"}", 400,
       R"({"code":"bad_request","error":"out_path is a file of the library ()" + link +
           R"(); an export never replaces one. Pick another name."})"},
      {"/v1/export/nle", R"({"draft":{"scenes":[{"line":"x","picks":[{"id":"g","path":"/gone/g.mp4","start":0,"end":1}]}]}})",
       400, R"({"code":"bad_request","error":"A clip's file is missing: /gone/g.mp4"})"},
      {"/v1/export/nle", R"({"draft":{"scenes":[{"line":"x","picks":[]}]},"format":"otio"})", 400,
       R"({"code":"bad_request","error":"The timeline is empty."})"},
      {"/v1/export/nle", R"({"draft":)" + draft + R"(,"format":"","out_path":"film"})", 400,
       R"({"code":"bad_request","error":"format must be fcpxml, xml or edl"})"},
      {"/v1/export/nle", R"({"draft":)" + draft + R"(,"format":"edl","out_path":"/tmp/x.fcpxml"})", 400,
       R"({"code":"bad_request","error":"out_path must end in .edl"})"},
      {"/v1/export/nle", R"({"draft":)" + draft + R"(,"format":"edl","out_path":")" + gone + "/x.edl\"}", 400,
       R"({"code":"bad_request","error":"The output folder does not exist: )" + gone + "\"}"},
      {"/v1/export/mp4", R"({"draft":)" + draft + R"(,"out_path":")" + gone + "/x.mp4\"}", 400,
       R"({"code":"bad_request","error":"The output folder does not exist: )" + gone + "\"}"},
  };
  for (const auto& c : cases) {
    const Reply r = send("POST", c.path, c.body, c.type == "text/plain" ? "text/plain" : "application/json");
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 200) << " -> " << r.body;
    // The ellipsis is three bytes in UTF-8, so the last three bytes are compared and then cut off
    // to leave the expected start. The script with an ellipsis in its text is handled alike, since
    // its expected reply also ends in one.
    if (c.reply.size() >= 3 && c.reply.compare(c.reply.size() - 3, 3, "…") == 0) {
      const std::string head = c.reply.substr(0, c.reply.size() - 3);
      EXPECT_EQ(r.body.substr(0, head.size()), head) << c.body.substr(0, 200);
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 200);
    }
  }
  // Compares the whole folder once after all the cases: no refused request may leave a file behind
  // or alter one.
  EXPECT_EQ(stored(), before);
  // The refused film requests must not have left a job running, which would block the next export
  // with 409.
  EXPECT_FALSE(api::running_job_of_kind("export"));
  EXPECT_FALSE(settings::take_pending_open());
  const Reply job = get("/v1/jobs/never");
  EXPECT_EQ(job.status, 404);
  EXPECT_EQ(job.body, R"({"code":"not_found","error":"No job with id never"})");
}

TEST_F(CutRoutesTest, LongAndForeignScripts) {
  // Every line searched in order; lines in any script; thousands of lines.
  std::vector<std::string> lines;
  // With the two lines added below, the script has 5002 lines, the foreign ones at indexes 5000
  // and 5001.
  for (int i = 0; i < 5000; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("海边的日出");
  lines.push_back("شروق الشمس على البحر");
  std::string script;
  for (const auto& l : lines) script += l + "\n";
  search_.phrases = lines;
  // The only line with a hit. The others still have to become scenes, just without picks.
  search_.semantic.insert_or_assign("海边的日出", api::Shots{clip("sun", 0, 3)});
  start();
  const Reply r = post("/v1/cut", json{{"script", script}}.dump());
  ASSERT_EQ(r.status, 200);
  const json v = json::parse(r.body);
  ASSERT_EQ(v["draft"]["scenes"].size(), lines.size());
  // A line without a hit is kept as a scene and also reported as empty: 5001 of the 5002 here.
  EXPECT_EQ(v["empty_scenes"].size(), lines.size() - 1);
  // Finding the hit at index 5000 shows that the scenes keep the order of the lines even at this
  // length.
  EXPECT_EQ(v["draft"]["scenes"][5000]["picks"][0]["id"], "sun");
  EXPECT_EQ(v["draft"]["scenes"][5001]["line"], "شروق الشمس على البحر");
  EXPECT_EQ(v["total_seconds"], 3.0);
  // One line of 100 KiB is one scene.
  const std::string long_line(100 * 1024, 'a');
  const Reply one = post("/v1/cut", json{{"script", long_line}}.dump());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body)["draft"]["scenes"].size(), 1u);
}

TEST_F(CutRoutesTest, FilmJobFollowsTheComposer) {
  // Lets the test stop the composer halfway. The composer awaits this mutex after its first
  // reports, so while the test holds it the job stays running at a known progress.
  util::AsyncMutex gate;
  auto held = gate.try_lock();
  // Atomic because the composer may run on another thread than the test that reads it.
  std::atomic<int> composed{0};
  // Empty means success. The test changes it only after the first job has finished, so no composer
  // is reading it at that moment.
  std::string fail_with;
  // Captures the test's locals by reference, so they have to outlive each job; the test waits for
  // both jobs to finish before it returns.
  backend_->exporter.compose_timeline = [&](exporter::ExportRequest req) -> api::Task<Result<std::string>> {
    ++composed;
    // The aspect comes from the request body. The resolution, the source audio and the subtitles
    // are not in it, so the next checks pin their defaults. The two clips are one from each scene.
    EXPECT_EQ(req.aspect, "9:16");
    EXPECT_EQ(req.resolution, 1080u);
    EXPECT_TRUE(req.keep_source_audio);
    EXPECT_FALSE(req.burn_subtitles);
    EXPECT_EQ(req.clips.size(), 2u);
    platform::events::emit("export-progress", json{{"done", 1u}, {"total", 8u}, {"stage", "trim"}});
    platform::events::emit("export-progress", json{{"done", 2u}, {"total", 8u}});  // no stage: ignored
    platform::events::emit("export-progress", json::array({"x"}));              // ignored
    // Waits here until the test releases the gate. The reports above have been sent by then, the
    // ones below have not.
    auto g = co_await gate.lock();
    // A report may also be an array of done, total and stage. Here 8 of 8 in stage "concat" counts
    // as 0.99.
    platform::events::emit("export-progress", json::array({8u, 8u, "concat"}));
    // Fails after the "concat" report, so a failed job is left at 0.99 and not at the 0.125 of the
    // first report.
    if (!fail_with.empty()) co_return fail(fail_with);
    platform::events::emit("export-progress", json{{"done", 8u}, {"total", 8u}, {"stage", "done"}});
    // The path returned here becomes "path" in the finished job's result.
    co_return req.out;
  };
  start();
  EventLog finished("export-finished");
  const std::string pick_a = json{{"id", "a"}, {"path", clip("a", 0, 2).path}, {"start", 0}, {"end", 2}}.dump();
  const std::string pick_b = json{{"id", "b"}, {"path", clip("b", 1, 3).path}, {"start", 1}, {"end", 3}}.dump();
  // The "format" in this body has no effect on the film route: the output is still an .mp4.
  const std::string body = R"({"format":"edl","aspect":"9:16","draft":{"scenes":[{"line":"x","picks":[)" + pick_a +
                           "]},{\"line\":\"y\",\"picks\":[" + pick_b + "]}]}}";

  const Reply first = post("/v1/export/mp4", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const json f = json::parse(first.body);
  const std::string id = f["job_id"];
  EXPECT_EQ(id[0], 'j');
  const fs::path out = f["out_path"].get<std::string>();
  EXPECT_EQ(out.parent_path(), tmp_.path() / "Videos" / "Tolvane");
  EXPECT_EQ(out.extension(), ".mp4");
  EXPECT_EQ(first.body, (json{{"job_id", id}, {"out_path", out.string()}}.dump()));

  // While it runs: the last readable event's ratio and stage; a second film is refused.
  for (int i = 0; i < 1000 && json::parse(get("/v1/jobs/" + id).body)["detail"] != "trim"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One of 8 parts gives 0.125. The two unreadable reports came after it and changed neither the
  // progress nor the detail.
  EXPECT_EQ(get("/v1/jobs/" + id).body, R"({"detail":"trim","error":null,"id":")" + id +
                                            R"(","kind":"export","progress":0.125,"result":null,"state":"running"})");
  // A single text, so the ignored reports did not reach the tray either. The half in 12.5 goes to
  // the even number, which gives 12.
  EXPECT_EQ(tray(), std::vector<std::string>{"Exporting 12%"});
  // The refusal names the job that is running, so a client can follow that one instead.
  const Reply busy = post("/v1/export/mp4", body);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"code":"busy","error":"Another job of this kind is still running.","job_id":")" + id + "\"}");

  // Lets the composer go on from its wait to the end.
  held->release();
  auto done = wait_finished(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(get("/v1/jobs/" + id).body, R"({"detail":"done","error":null,"id":")" + id +
                                            R"(","kind":"export","progress":1.0,"result":{"path":")" + out.string() +
                                            R"("},"state":"done"})");
  // All segments joined is 99% until the film is complete.
  EXPECT_EQ(tray(), (std::vector<std::string>{"Exporting 12%", "Exporting 99%", "Exporting 100%", "Idle"}));
  // Sent once for the finished film, with null as its payload. The refused request sent none.
  EXPECT_EQ(finished.seen(), std::vector<json>{json(nullptr)});
  // The refused request never reached the composer.
  EXPECT_EQ(composed.load(), 1);

  // A composer that fails leaves its last progress, its text and no result.
  fail_with = "ffmpeg failed: no space left";
  held = gate.try_lock();
  held->release();
  // The gate is open now, so this job runs to its failure without stopping.
  const Reply second = post("/v1/export/mp4", body);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string id2 = json::parse(second.body)["job_id"];
  EXPECT_NE(id2, id);
  ASSERT_TRUE(wait_finished(id2));
  EXPECT_EQ(get("/v1/jobs/" + id2).body, R"({"detail":"concat","error":"ffmpeg failed: no space left","id":")" + id2 +
                                             R"(","kind":"export","progress":0.99,"result":null,"state":"failed"})");
  // The tray returns to "Idle" after a failure too, and "export-finished" is sent for it as well;
  // otherwise the interface would keep showing an export that is over.
  EXPECT_EQ(tray().back(), "Idle");
  EXPECT_EQ(finished.seen().size(), 2u);
}

TEST(ExportProgress, RatioAndTrayText) {
  struct Case {
    json payload;
    std::optional<double> progress;  // none: ignored
    std::string tray;
  };
  // Percentages round to the nearest number and halves to the even one: 12.5 gives 12 and 37.5
  // gives 38. A total of 0 gives 0 instead of a division by zero. 5 of 5 is 1.0 only in stage
  // "done" and 0.99 in "concat". Negative or fractional counts and payloads that are no object are
  // ignored.
  const Case cases[] = {
      {json{{"done", 3u}, {"total", 10u}, {"stage", "seg"}}, 0.3, "Exporting 30%"},
      {json{{"done", 1u}, {"total", 8u}, {"stage", "seg"}}, 0.125, "Exporting 12%"},
      {json{{"done", 3u}, {"total", 8u}, {"stage", "seg"}}, 0.375, "Exporting 38%"},
      {json{{"done", 2u}, {"total", 3u}, {"stage", "seg"}}, 2.0 / 3.0, "Exporting 67%"},
      {json{{"done", 0u}, {"total", 0u}, {"stage", "seg"}}, 0.0, "Exporting 0%"},
      {json{{"done", 5u}, {"total", 5u}, {"stage", "done"}}, 1.0, "Exporting 100%"},
      {json{{"done", 5u}, {"total", 5u}, {"stage", "concat"}}, 0.99, "Exporting 99%"},
      {json{{"done", -1}, {"total", 5}, {"stage", "x"}}, std::nullopt, ""},
      {json{{"done", 1.5}, {"total", 5}, {"stage", "x"}}, std::nullopt, ""},
      {json("text"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Uses a kind of its own so it does not collide with export jobs. As a second job of a running
    // kind is refused, each round must finish its job before the next one can create another.
    const auto created = api::create_job("export-progress-test");
    const std::string id = std::get<api::JobAccepted>(created).id;
    std::vector<std::string> tray;
    api::LibraryBackend b;
    b.set_tray_status = [&](std::string_view t) { tray.emplace_back(t); };
    // Called directly, without a server or a composer, so only the conversion of the payload is
    // tested.
    export_job_progress(b, id, c.payload);
    std::optional<api::Job> job;
    {
      auto l = api::lock_jobs();
      // Copied before finish_job, so the progress compared below is the one the report left and
      // not one set by finishing.
      job = api::clone_Job(l.find(id));
    }
    api::finish_job(id, api::JobOutcome::success(nullptr));
    // An ignored payload leaves a new job at its initial 0.0 and sends no tray text.
    EXPECT_DOUBLE_EQ(job->progress, c.progress.value_or(0.0)) << c.payload.dump();
    EXPECT_EQ(tray, c.tray.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.tray}) << c.payload.dump();
  }
}

// The editing-program route refuses the stretches the film refuses: outside the source, by
// any amount.
TEST_F(CutRoutesTest, EditingProgramFilesRefuseStretchesOutsideTheirSource) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const fs::path clip = tmp_.path() / "two.mp4";
  // A real video is needed here, because the length that the stretches are checked against is read
  // from the file.
  ASSERT_TRUE(test::make_video(clip, {.seconds = 2.0, .audio = false, .size = "64x36", .rate = 25}));
  start();
  const std::string out = (tmp_.path() / "cut.fcpxml").string();
  struct Case {
    double start, end;
    long status;
  };
  // In the first case end minus start exceeds the largest double and becomes infinite, so a check
  // on the length alone would have to cope with that. The others run past the end, start before 0,
  // or lie wholly behind the 2 s. Only 0.5 to 1.5 fits.
  const Case cases[] = {{-1e308, 1e308, 400}, {0, 1e308, 400}, {-1, 1, 400}, {5, 6, 400}, {0.5, 1.5, 200}};
  for (const auto& c : cases) {
    const json pick{{"id", "a"}, {"path", clip.string()}, {"start", c.start}, {"end", c.end}};
    // With overwrite set, a file already at this path cannot be the cause of a refusal, which
    // leaves the stretch as the only one.
    const json body{{"draft", {{"scenes", json::array({{{"line", "x"}, {"picks", json::array({pick})}}})}}},
                    {"format", "fcpxml"}, {"out_path", out}, {"overwrite", true}};
    const Reply r = post("/v1/export/nle", body.dump());
    EXPECT_EQ(r.status, c.status) << c.start << " " << c.end << " " << r.body;
    if (c.status == 400) {
      EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("outside its source (0 to 2.000 s)"),
                std::string::npos)
          << r.body;
    }
  }
  // An output folder that does not exist is refused by name.
  const std::string nowhere = (tmp_.path() / "nowhere" / "cut.edl").string();
  const json pick{{"id", "a"}, {"path", clip.string()}, {"start", 0}, {"end", 1}};
  // The stretch from 0 to 1 is valid, so the missing folder is all that is wrong with this
  // request.
  const Reply r = post("/v1/export/nle", json{{"draft", {{"scenes", json::array({{{"line", "x"}, {"picks", json::array({pick})}}})}}},
                                               {"format", "edl"},
                                               {"out_path", nowhere}}
                                              .dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find((tmp_.path() / "nowhere").string()), std::string::npos) << r.body;
}

// The whole road on generated media through the local API alone: a script becomes a draft, a
// saved project, a film rendered by the real composer as an "export" job, and FCPXML and EDL
// files of the project.
TEST_F(CutRoutesTest, ScriptToFilmAndEditingProgramFilesEndToEnd) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const fs::path media = tmp_.path() / "media";
  fs::create_directories(media);
  // The two sources differ on purpose: one is wide and has sound, the other is upright and silent.
  // The composer has to bring both to one frame size and one audio layout.
  ASSERT_TRUE(test::make_video(media / "waves.mp4", {.seconds = 1.5, .audio = true, .size = "160x90", .rate = 25}));
  ASSERT_TRUE(test::make_video(media / "city.mp4", {.seconds = 1.0, .audio = false, .size = "90x160", .rate = 25}));
  auto shot = [&](std::string id, const fs::path& file, double end) {
    index::Shot s = test::hit(id, file.string(), 0.9f);
    s.end = end;
    s.source = file.filename().string();
    return s;
  };
  search_.phrases = {"waves on the shore", "a city street"};
  search_.semantic.insert_or_assign("waves on the shore", api::Shots{shot("w", media / "waves.mp4", 1.5)});
  search_.semantic.insert_or_assign("a city street", api::Shots{shot("c", media / "city.mp4", 1.0)});
  // Only the exporter is the real one. The search keeps answering from the tables, so the test
  // needs no models.
  backend_->exporter = api::default_backend(app_.dirs, app_.state).exporter;
  start();

  // The aspect is given only here. It travels in the draft into the project and from there to the
  // film, whose request does not repeat it; the 1080 by 1920 checked at the end proves that it
  // arrived.
  const Reply cut = post("/v1/cut", R"({"script":"Waves on the shore.\nThen a city street.","aspect":"9:16"})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  const json draft = json::parse(cut.body)["draft"];
  const Reply saved = post("/v1/projects", json{{"name", "Shore and city"}, {"draft", draft}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = json::parse(saved.body)["project"]["id"];

  const std::string film = (tmp_.path() / "out" / "shore.mp4").string();
  // An export does not create a missing folder named in out_path but refuses it, so the folder is
  // made first.
  fs::create_directories(tmp_.path() / "out");
  const Reply started = post("/v1/export/mp4", json{{"project_id", id}, {"out_path", film}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job = json::parse(started.body)["job_id"];
  json status;
  // 6000 rounds of 50 ms are at least five minutes. When they run out the state is still
  // "running", and the ASSERT after the loop fails with the last status.
  for (int i = 0; i < 6000; ++i) {  // a generous bound for a loaded machine
    status = json::parse(get("/v1/jobs/" + job).body);
    if (status["state"] != "running") break;
    // The rendered segments are not the whole film: only the composer's last report ("done",
    // the film in place) reaches the end, a moment before the job itself ends.
    if (status["detail"] != "done") EXPECT_LT(status["progress"].get<double>(), 1.0) << status.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["progress"], 1.0);
  EXPECT_EQ(status["detail"], "done");
  EXPECT_EQ(status["result"], (json{{"path", film}}));
  const auto info = media::probe_video(film);
  ASSERT_TRUE(info && info->duration) << "the film does not play";
  // 1.5 s and 1.0 s make 2.5 s; the tolerance leaves room for rounding to whole frames and audio
  // packets.
  EXPECT_NEAR(*info->duration, 2.5, 0.3);
  EXPECT_EQ(info->width, 1080u);  // 9:16 at 1080
  EXPECT_EQ(info->height, 1920u);

  // The project is exported without an out_path, so both files get generated names in the default
  // folder and only the extension is known beforehand.
  for (const char* format : {"fcpxml", "edl"}) {
    const Reply nle = post("/v1/export/nle", json{{"project_id", id}, {"format", format}}.dump());
    ASSERT_EQ(nle.status, 200) << nle.body;
    const fs::path file = json::parse(nle.body)["path"].get<std::string>();
    EXPECT_EQ(file.extension(), std::string(".") + format);
    const std::string text = util::read_file(file).value_or("");
    EXPECT_NE(text.find("waves.mp4"), std::string::npos) << text;
    EXPECT_NE(text.find("city.mp4"), std::string::npos) << text;
  }
}

// The job's progress rises while the segments render, from each segment's own ffmpeg report
// weighed by its frames, and the window's "export-progress" carries the same share.
TEST_F(CutRoutesTest, FilmJobProgressRisesWhileTheSegmentsRender) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const fs::path source = tmp_.path() / "media" / "take.mp4";
  fs::create_directories(source.parent_path());
  ASSERT_TRUE(test::make_video(source, {.seconds = 3, .audio = true, .size = "320x180", .rate = 30}));
  json scenes = json::array();
  // Four scenes over the same 3 s of one file give four segments of equal length to render.
  for (int k = 0; k < 4; ++k) {
    // The outer braces round the pick make it an array with one element, as "picks" requires.
    scenes.push_back({{"line", "take " + std::to_string(k)},
                      {"picks", {{{"id", std::to_string(k)}, {"path", source.string()}, {"start", 0}, {"end", 3}}}}});
  }
  backend_->exporter = api::default_backend(app_.dirs, app_.state).exporter;
  start();
  // Registered before the export is requested, so that the first reports are not missed.
  EventLog events("export-progress");
  const std::string film = (tmp_.path() / "takes.mp4").string();
  const Reply started = post("/v1/export/mp4", json{{"draft", {{"scenes", scenes}}}, {"out_path", film}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job = json::parse(started.body)["job_id"];
  json status;
  double last = 0;
  int rises_rendering = 0;
  // Polls every 5 ms to catch the small steps within a segment; a longer pause could jump over
  // several of them and count too few rises.
  for (int i = 0; i < 20000; ++i) {  // a generous bound for a loaded machine
    status = json::parse(get("/v1/jobs/" + job).body);
    if (status["state"] != "running") break;
    const double now = status["progress"].get<double>();
    EXPECT_GE(now, last) << "the progress fell";
    // Only rises during "trim" count. The jumps at joining and at the end would come even if the
    // rendering itself reported nothing.
    if (now > last && status["detail"] == "trim") ++rises_rendering;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(status["state"], "done") << status.dump();
  EXPECT_EQ(status["progress"], 1.0);
  // One step per finished segment would give at most four rises, so five can be reached only when
  // progress is also reported within a segment.
  EXPECT_GE(rises_rendering, 5) << "the job's progress stood still while its four segments rendered";

  int rising_events = 0;
  double sent = 0;
  for (const json& e : events.seen()) {
    // Other stages are passed over before "fraction" is read, so the check relies on that field
    // only for "trim".
    if (e["stage"] != "trim") continue;
    const double f = e["fraction"].get<double>();
    EXPECT_GE(f, sent) << e.dump();
    // Adds one for each event that is higher than the highest before it; repeated values are
    // allowed but do not count.
    rising_events += f > sent;
    sent = std::max(sent, f);
  }
  EXPECT_GE(rising_events, 5) << "the window's export bar would stand still while the segments render";
}

// Camera files through the local API: JPEG (EXIF GPS, turned by its orientation), GIF, WebP,
// PNG and a phone HEIC (heif-enc, EXIF kept) as stills beside a clip found by its on-screen
// words and by its place, whose hits end inside the file; the film plays, the FCPXML is valid,
// and the HEIC's position is listed among the places.
TEST_F(CutRoutesTest, CameraStillsAndTextHitsBecomeAFilmAndAProject) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  // These tools are required, not optional: where ffmpeg is present but one of them is missing,
  // the test fails instead of skipping.
  ASSERT_TRUE(test::have_program("heif-enc") && test::have_program("xmllint")) << "scripts/setup installs them";
  const fs::path media = tmp_.path() / "camera";
  fs::create_directories(media);
  const fs::path jpeg = media / "IMG_0001.JPG", gif = media / "loop.gif", webp = media / "pic.webp",
                 png = media / "pic.png", heic = media / "IMG_0002.HEIC", clip = media / "harbour.mp4";
  ASSERT_TRUE(test::make_photo(jpeg, 320, 240));
  ASSERT_TRUE(test::set_exif_gps(jpeg, 48.8584, 2.2945));
  ASSERT_TRUE(test::set_exif_orientation(jpeg, 6));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=0.5", media::ffmpeg_input(gif)}));
  ASSERT_TRUE(test::make_photo(webp, 96, 64));
  ASSERT_TRUE(test::make_photo(png, 96, 64));
  // This helper returns an error text, so an empty string means success and a failure prints its
  // reason.
  ASSERT_EQ(test::make_camera_heic(heic, -33.8568, 151.2153, 128, 96), "");
  // Makes a 4 s clip with sound. The "location" tag holds its latitude and longitude, which the
  // places pass picks up later.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=4", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                "yuv420p", "-c:a", "aac", "-metadata", "location=+37.8080-122.4177/",
                                media::ffmpeg_input(clip)}));
  const auto clip_info = media::probe_video(clip);
  ASSERT_TRUE(clip_info && clip_info->duration);
  // The length is measured, not assumed to be 4 s, because the audio track can make the file
  // slightly longer. The checks below compare with this value.
  const double clip_length = *clip_info->duration;

  // The library: one frame per photo, frames of the clip at 1 s and 3 s, on-screen words at 3 s.
  {
    auto conn = settings::connect_db(app_.dirs, *app_.state);
    ASSERT_TRUE(conn) << conn.error();
    // The 2 is the width of the vectors. It must agree with the two numbers in each row and with
    // the 2 given to build_library_batch.
    auto table = (*conn)->create_table("library", index::library_schema(2));
    ASSERT_TRUE(table) << table.error();
    std::vector<index::LibraryRow> rows;
    auto add = [&](const fs::path& file, double t) {
      index::LibraryRow r;
      r.path = file.string();
      r.video_id = settings::path_id(r.path);
      r.name = file.filename().string();
      r.kind = *media::media_kind(file);
      // Only clips get a duration; photos keep the row's default.
      if (r.kind == "clip") r.dur = clip_length;
      r.t = t;
      r.mtime = 1000;
      r.source_root = media.string();
      // The row's number is part of the name, so the clip's two frames, which share one video_id,
      // still get different thumbnails.
      r.thumb = (tmp_.path() / (r.video_id + std::to_string(rows.size()) + ".jpg")).string();
      r.vector = {0.5f, 0.5f};
      rows.push_back(std::move(r));
    };
    for (const auto& photo : {jpeg, gif, webp, png, heic}) add(photo, 0);
    add(clip, 1);
    add(clip, 3);
    ASSERT_TRUE(table->add(*index::build_library_batch(rows, 2)));
    auto ocr = captions::open_or_create_text_table(**conn, captions::kOcrTable);
    ASSERT_TRUE(ocr) << ocr.error();
    // rows.back() is the clip's frame at 3 s, since that row was added last. The words carry the
    // same thumbnail, time and mtime as that frame, so the order of the add calls above matters.
    std::vector<captions::FrameText> words = {{clip.string(), "harbour.mp4", media.string(), rows.back().thumb, 1000, 3,
                                            "HARBOUR TOUR TICKETS"}};
    ASSERT_TRUE(captions::write_text_rows(*ocr, words));
  }
  places::PlacesPassEnv places_env;
  places_env.dirs = app_.dirs;
  places_env.state = app_.state.get();
  // Runs after the library table is filled, so that the places pass finds the files listed in it.
  ASSERT_TRUE(places::places_run(places_env));

  const api::ApiBackend real = api::default_backend(app_.dirs, app_.state);
  backend_->exporter = real.exporter;
  backend_->library.places_list = real.library.places_list;
  start();
  // Has to come after start(), which overwrites backend_->search as a whole. It still takes effect
  // because the server's app holds the same shared backend.
  backend_->search.text_search = real.search.text_search;

  const json places = json::parse(get("/v1/places").body)["places"];
  std::map<std::string, std::pair<double, double>> at;
  // Entries without a numeric position are left out, so a file that was listed but not located is
  // missing from the map and fails the checks below.
  for (const auto& p : places)
    if (p["lat"].is_number()) at[p["path"].get<std::string>()] = {p["lat"].get<double>(), p["lon"].get<double>()};
  ASSERT_TRUE(at.contains(heic.string())) << places.dump();
  EXPECT_NEAR(at[heic.string()].first, -33.8568, 1e-4);
  EXPECT_NEAR(at[heic.string()].second, 151.2153, 1e-4);
  EXPECT_NEAR(at[jpeg.string()].first, 48.8584, 1e-4);
  EXPECT_NEAR(at[clip.string()].first, 37.808, 1e-4);

  // Hits by words (3 s + 2 s) and by place (last frame + 2 s) end where the clip ends.
  json picks = json::array();
  // The words are found at 3 s, and 2 s more would end at 5 s, past the end of a clip of about 4
  // s. The hit has to be cut to the clip's length, or the export would refuse it as lying outside
  // its source.
  for (const char* query : {"harbour tour tickets", "San Francisco"}) {
    const Reply r = post("/v1/search", json{{"query", query}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json results = json::parse(r.body)["results"];
    ASSERT_FALSE(results.empty()) << query;
    const json hit = results[0];
    EXPECT_EQ(hit["path"], clip.string()) << query;
    EXPECT_DOUBLE_EQ(hit["end"].get<double>(), clip_length) << query;
    picks.push_back(hit);
  }
  json scenes = json::array();
  for (const auto& photo : {jpeg, gif, webp, png, heic}) {
    // Starts from a real search hit, so that each still has all the fields of a pick, and then
    // replaces those that tell a photo from a clip.
    json pick = picks[0];
    pick["id"] = photo.filename().string();
    pick["path"] = photo.string();
    pick["kind"] = "image";
    pick["start"] = 0;
    pick["end"] = 1;
    scenes.push_back({{"line", photo.filename().string()}, {"picks", json::array({pick})}, {"chosen", 0}});
  }
  // The two hits go into the draft exactly as the search returned them.
  for (const auto& p : picks) scenes.push_back({{"line", "harbour"}, {"picks", json::array({p})}, {"chosen", 0}});
  const json draft = {{"scenes", scenes}, {"aspect", "16:9"}};

  const std::string film = (tmp_.path() / "film.mp4").string();
  const Reply started = post("/v1/export/mp4", json{{"draft", draft}, {"out_path", film}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job = json::parse(started.body)["job_id"];
  json status;
  for (int i = 0; i < 6000; ++i) {
    status = json::parse(get("/v1/jobs/" + job).body);
    if (status["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status["state"], "done") << status.dump();
  // The hit by words starts at 3 s and leaves about 1 s; the hit by place starts at 0 and covers
  // the whole clip. With five stills of 1 s each the film lasts about 5 + 1 + 4 = 10 s.
  const double words_len = clip_length - 3, place_len = clip_length - 0;
  const auto info = media::probe_video(film);
  ASSERT_TRUE(info && info->duration) << "ffprobe cannot read the film";
  EXPECT_NEAR(*info->duration, 5 * 1.0 + words_len + place_len, 0.2);
  EXPECT_EQ(info->width, 1920u);
  EXPECT_EQ(info->height, 1080u);
  EXPECT_NEAR(*info->fps, 25, 0.01);  // the clip's rate: the stills never set it

  const fs::path project = tmp_.path() / "film.fcpxml";
  const Reply nle = post("/v1/export/nle", json{{"draft", draft}, {"format", "fcpxml"}, {"out_path", project.string()}}.dump());
  ASSERT_EQ(nle.status, 200) << nle.body;
  // Parses the file without printing it; a non-zero exit means that the XML is not well formed.
  auto lint = platform::run_process({{"xmllint", "--noout", project.string()}, {}, {}, {}});
  ASSERT_TRUE(lint && lint->success()) << (lint ? lint->err : lint.error());
  auto xpath = [&](const std::string& expr) {
    auto out = platform::run_process({{"xmllint", "--noout", "--xpath", expr, project.string()}, {}, {}, {}});
    // If xmllint fails, the result is a text that equals none of the expected values, so the
    // comparison fails and shows it. The newline that xmllint may print after a value is removed
    // next.
    std::string v = out && out->success() ? out->out : std::string("<invalid>");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  EXPECT_EQ(xpath("string(/fcpxml/resources/format/@frameDuration)"), "1/25s");
  EXPECT_EQ(xpath("string(//asset[@id='r2']/@duration)"), "25/25s");  // the JPEG lasts its clip
  // One asset without sound for each of the five stills.
  EXPECT_EQ(xpath("count(//asset[@hasAudio='0'])"), "5");
  // The stills take r2 to r6 in scene order, so r7 is the clip. It is the one asset with sound,
  // although two scenes use it.
  EXPECT_EQ(xpath("string(//asset[@id='r7']/@hasAudio)"), "1");
}

}  // namespace
}  // namespace tolvane::cuts
