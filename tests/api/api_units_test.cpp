// Error bodies, the job registry, folder and session helpers, the JSON body reader and the
// hybrid search merge, without a server.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "api/connection.hpp"
#include "api/error.hpp"
#include "api/jobs.hpp"
#include "api/library.hpp"
#include "api/records.hpp"
#include "api/routes_library.hpp"
#include "api/server.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "search/search.hpp"
#include "api/api_test_support.hpp"
#include "helpers/temp_dir.hpp"

#include <fstream>

namespace tolvane::api {
namespace {

using util::json;

// Bodies are compared as whole text, so key order and the absence of extra keys count too. The two
// coded failures get fixed texts and 409 whatever message they carry; the others keep their own
// text under 500 "internal", even an empty one. The Chinese message talks of a missing index and a
// rebuild, yet stays internal because it carries no such code.
TEST(ApiErrors, BodiesAndCodes) {
  struct Case {
    ApiError err;
    unsigned status;
    std::string body;
  } cases[] = {
      {busy_error("j18867251f555ccbc"), 409,
       R"({"code":"busy","error":"Another job of this kind is still running.","job_id":"j18867251f555ccbc"})"},
      {api_bad_request("x"), 400, R"({"code":"bad_request","error":"x"})"},
      // The code sorts the failure, whatever its text says.
      {api_error_from(fail(ErrorCode::not_indexed, "reworded")), 409,
       R"({"code":"not_indexed","error":"Nothing is indexed yet. Add a folder first (tolvane_add_folder)."})"},
      {api_error_from(fail(ErrorCode::reindex_required, "")), 409,
       R"({"code":"reindex_required","error":"The search model changed. Open Tolvane and rebuild the index."})"},
      {api_error_from(fail("读取失败：尚未建立索引 / 重建索引")), 500,
       R"({"code":"internal","error":"读取失败：尚未建立索引 / 重建索引"})"},
      {api_error_from(fail(ErrorCode::corrupt_download, "x")), 500, R"({"code":"internal","error":"x"})"},
      {api_error_from(fail("")), 500, R"({"code":"internal","error":""})"},
  };
  for (auto& c : cases) {
    const Response r = api_error_json(c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  // Quotes, a backslash, a newline and non-ASCII text must survive escaping. The body is parsed
  // back instead of compared as text, so the form of the escapes is left open.
  const std::string odd = "a \"q\" \\ back\nline 中文";
  EXPECT_EQ(json::parse(api_error_json(api_error_from(fail(odd))).body)["error"], odd);
  // The keys are given as total, id, detail and come out sorted.
  EXPECT_EQ(api_error_response(json{{"total", 1}, {"id", "a"}, {"detail", "d"}}).body,
            R"({"detail":"d","id":"a","total":1})");
}

// Two clocks that move only when a test changes a field: the ids come from `wall`, the retention
// of finished jobs from `mono`.
struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(10)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1767225600)};
  // The lambdas capture `this` and read the fields at each call, so a registry already built sees
  // later changes. The FakeClock must therefore outlive the registry and stay where it is, which
  // is why the tests declare it first.
  JobRegistry::Clock clock() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

// The bound is per kind: "index" may start beside a running "export", while a second "export" is
// refused with the id of the one that holds the slot. Finishing frees the kind, even when the
// outcome is a failure.
TEST(JobRegistry, OneRunningJobPerKindAndUniqueIds) {
  FakeClock fc;
  JobRegistry reg(fc.clock());
  auto exp = reg.create_job("export");
  ASSERT_TRUE(std::holds_alternative<JobAccepted>(exp));
  const std::string export_id = std::get<JobAccepted>(exp).id;
  auto idx = reg.create_job("index");  // same clock tick: still a new id
  ASSERT_TRUE(std::holds_alternative<JobAccepted>(idx));
  EXPECT_NE(std::get<JobAccepted>(idx).id, export_id);
  auto again = reg.create_job("export");
  ASSERT_TRUE(std::holds_alternative<JobRefused>(again));
  EXPECT_EQ(std::get<JobRefused>(again).running_id, export_id);
  reg.finish_job(export_id, JobOutcome::failure("boom"));
  EXPECT_TRUE(std::holds_alternative<JobAccepted>(reg.create_job("export")));
  EXPECT_FALSE(reg.running_job_of_kind("nothing"));
  EXPECT_EQ(reg.running_job_of_kind("index")->id, std::get<JobAccepted>(idx).id);
}

// The id is "j" followed by the nanoseconds since 1970 in lowercase hex: 1767225600123456700 is
// 0x18867251f555ccbc.
TEST(JobRegistry, IdFromClock) {
  // 2026-01-01T00:00:00.1234567 UTC
  EXPECT_EQ(job_id_from_nanos(static_cast<JobNanos>(1767225600123456700ULL)), "j18867251f555ccbc");
  FakeClock fc;
  // The last 89 ns are cut, not rounded: ...456789 becomes ...456700, which gives the same id as
  // above.
  fc.wall = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1767225600123456789LL));
  JobRegistry reg(fc.clock());
  EXPECT_EQ(std::get<JobAccepted>(reg.create_job("a")).id, "j18867251f555ccbc");  // truncated to 100 ns
}

TEST(JobRegistry, ProgressFinishAndJson) {
  FakeClock fc;
  JobRegistry reg(fc.clock());
  const std::string id = std::get<JobAccepted>(reg.create_job("index")).id;
  // Works only while the "index" job runs: once it is finished, running_job_of_kind has nothing to
  // dereference. The later checks therefore look the job up by id.
  auto json_of = [&] { return util::dump_compact(job_json(*reg.running_job_of_kind("index"))); };
  EXPECT_EQ(json_of(), R"({"detail":"","error":null,"id":")" + id +
                           R"(","kind":"index","progress":0.0,"result":null,"state":"running"})");
  // Progress is clamped to 0..1 when it is set, so 1.5 is stored as 1.0 and -0.2 as 0.0. NaN has
  // no place in that range and no JSON form, so it shows as null.
  reg.set_job_progress(id, 1.5, "a");
  EXPECT_EQ(reg.running_job_of_kind("index")->progress, 1.0);
  reg.set_job_progress(id, -0.2, "b");
  EXPECT_EQ(reg.running_job_of_kind("index")->progress, 0.0);
  reg.set_job_progress(id, std::nan(""), "c");
  EXPECT_EQ(job_json(*reg.running_job_of_kind("index"))["progress"], nullptr);
  reg.set_job_progress(id, 0.4, "d");
  // An unknown id is ignored by both calls; the count of one job further down shows that neither
  // of them created an entry.
  reg.set_job_progress("missing", 0.9, "x");
  reg.finish_job("missing", JobOutcome::success(1));
  reg.finish_job(id, JobOutcome::failure("bad"));
  {
    // The braces end the guard's life before finish_job is called again on the same jobs. The job
    // is looked at through a copy.
    auto l = reg.lock_jobs();
    auto j = clone_Job(l.find(id));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, JobState::Failed);
    // A failure leaves progress and detail where the job had got to, here 0.4 and "d".
    EXPECT_EQ(j->progress, 0.4);
    EXPECT_EQ(j->detail, "d");
    EXPECT_EQ(*j->error, "bad");
    EXPECT_EQ(l.jobs().size(), 1u);
  }
  // A second finish replaces the first outcome: the state goes from Failed to Done and progress is
  // forced to 1.0, while the detail stays.
  reg.finish_job(id, JobOutcome::success(json{{"files", 2}}));
  auto l = reg.lock_jobs();
  // The pointer leads into the registry's own jobs, so it is used only while `l` is in scope.
  const Job* j = l.find(id);
  EXPECT_EQ(j->state, JobState::Done);
  EXPECT_EQ(j->progress, 1.0);
  EXPECT_EQ(j->detail, "d");
  EXPECT_EQ(job_json(*j)["result"], json({{"files", 2}}));
}

// Both jobs are created at the same clock reading and differ only in when they finish, so the test
// shows that the hour counts from the finish. Only `mono` moves, so the wall clock plays no part.
TEST(JobRegistry, RetentionOfOneHour) {
  FakeClock fc;
  JobRegistry reg(fc.clock());
  const std::string a = std::get<JobAccepted>(reg.create_job("a")).id;
  const std::string b = std::get<JobAccepted>(reg.create_job("b")).id;
  reg.finish_job(a, JobOutcome::success(nullptr));
  // Half a second between the finishes puts the jobs on either side of the limit: 3600.5 s is too
  // old, exactly 3600 s is still kept.
  fc.mono += std::chrono::milliseconds(500);
  reg.finish_job(b, JobOutcome::success(nullptr));
  fc.mono += std::chrono::seconds(3600);  // a: 3600.5 s ago, b: exactly 3600 s ago
  const std::string running = std::get<JobAccepted>(reg.create_job("c")).id;
  auto l = reg.lock_jobs();
  EXPECT_EQ(l.find(a), nullptr);
  EXPECT_NE(l.find(b), nullptr);
  EXPECT_NE(l.find(running), nullptr);
}

// folder_key drops trailing slashes, except from a path made of nothing else, so "/clips/" and
// "/clips" name one folder while "/" keeps its meaning.
TEST(FolderHelpers, KeysAndMembership) {
  EXPECT_EQ(folder_key(""), "");
  EXPECT_EQ(folder_key("/"), "/");
  EXPECT_EQ(folder_key("///"), "///");
  EXPECT_EQ(folder_key("/a/b//"), "/a/b");
  EXPECT_EQ(folder_key("/a\\"), "/a\\");  // a backslash is an ordinary character
  // Membership needs the folder itself or a slash right after it, which keeps "/clips2/c.mp4" out
  // of "/clips". Letter case counts. The root holds everything, even the empty path.
  struct Case {
    const char* path;
    const char* folder;
    bool in;
  } cases[] = {
      {"/clips/a.mp4", "/clips", true},  {"/clips/sub/b.jpg", "/clips/", true}, {"/clips", "/clips", true},
      {"/clips2/c.mp4", "/clips", false}, {"/Clips/a.mp4", "/clips", false},    {"/x", "/", true},
      {"", "/", true},                    {"", "/clips", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_folder(c.path, c.folder), c.in) << c.path << " in " << c.folder;
  EXPECT_EQ(session_item_path(json{{"path", "/a"}}), "/a");
  // A path that is no string, or an item that is no object, gives the empty path instead of
  // throwing. Such an item then belongs to no folder but the root.
  EXPECT_EQ(session_item_path(json{{"path", 3}}), "");
  EXPECT_EQ(session_item_path(json::array()), "");
}

TEST(FolderHelpers, ResolveFolder) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "d";
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(dir, tmp.path() / "link");
  { std::ofstream(tmp.path() / "f.txt") << "x"; }
  // The result is the real folder behind the link, without the trailing slash. The expected side
  // is made canonical as well, because the temporary folder may itself lie behind a link.
  EXPECT_EQ(*resolve_folder((tmp.path() / "link").string() + "/"), std::filesystem::canonical(dir).string());
  // A relative path is refused for its form, whether or not it exists; the empty string counts as
  // relative. The texts repeat the input as it was given.
  EXPECT_EQ(resolve_folder("rel/dir").error(), "Pass an absolute folder path (got rel/dir).");
  EXPECT_EQ(resolve_folder("").error(), "Pass an absolute folder path (got ).");
  const std::string missing = (tmp.path() / "nope").string();
  EXPECT_EQ(resolve_folder(missing).error(), "Folder not found: " + missing);
  const std::string file = (tmp.path() / "f.txt").string();
  EXPECT_EQ(resolve_folder(file).error(), "Not a folder: " + file);
}

TEST(FolderHelpers, AddFolderToSession) {
  const json items = json::array({json{{"path", "/other/x.mp4"}}, json{{"path", "/clips/old.mp4"}},
                                  json{{"name", "no path"}}});
  // "/clips" matches the source "/clips/" by its key, so no second source is added and the old
  // spelling stays. Items inside the folder are replaced by the new scan, appended at the end;
  // items elsewhere and items without a path are kept in order.
  auto up = add_folder_to_session({"/other", "/clips/"}, items, "/clips", {json{{"path", "/clips/new.mp4"}}});
  EXPECT_EQ(up.sources, (std::vector<std::string>{"/other", "/clips/"}));
  EXPECT_EQ(up.items, json::array({json{{"path", "/other/x.mp4"}}, json{{"name", "no path"}},
                                   json{{"path", "/clips/new.mp4"}}}));
  // "/Clips" is another folder, so "/clips/" is added, without its slash. Items that are not an
  // array count as an empty list.
  auto fresh = add_folder_to_session({"/Clips"}, json{{"not", "array"}}, "/clips/", {});
  EXPECT_EQ(fresh.sources, (std::vector<std::string>{"/Clips", "/clips"}));
  EXPECT_EQ(fresh.items, json::array());
  // The missing duration and the NaN ratio both become null, and their keys stay in the object.
  ScanItem it{"id1", "/clips/a.mp4", "a.mp4", "clip", std::nullopt, 1920, 1080, "1.0 MB", "mp4", NAN, "t.jpg"};
  EXPECT_EQ(util::dump_compact(scan_item_to_json(it)),
            R"({"dur":null,"format":"mp4","h":1080,"id":"id1","kind":"clip","name":"a.mp4","path":"/clips/a.mp4",)"
            R"("ratio":null,"size":"1.0 MB","thumb":"t.jpg","w":1920})");
}

TEST(JsonBodyReader, RecordsAndRefusals) {
  // The media type is matched without regard to case or parameters, and a "+json" suffix is
  // enough. It has to be an application type: "text/json" is refused.
  EXPECT_TRUE(is_json_media_type("application/json"));
  EXPECT_TRUE(is_json_media_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json_media_type("application/vnd.api+json"));
  EXPECT_FALSE(is_json_media_type("text/json"));
  EXPECT_FALSE(is_json_media_type("application/jsonx"));
  EXPECT_FALSE(is_json_media_type(""));
  // A record comes as an object or as an array in field order (query, limit). Unknown keys are
  // dropped, even when repeated, but a repeated known key is refused. A null limit counts as
  // absent. Text that is not JSON gives 400; valid JSON of the wrong shape gives 422, where -1 is
  // a wrong value and 2.5 a wrong type.
  struct Case {
    std::string body;
    unsigned status;  // 0: accepted
    std::string expect;  // accepted: the record; refused: start of the text
  } cases[] = {
      {R"({"query":"dogs","limit":5,"other":[1,{"query":2}]})", 0, R"({"limit":5,"query":"dogs"})"},
      {R"({"query":"dogs","limit":null})", 0, R"({"query":"dogs"})"},
      {R"(["dogs", 5])", 0, R"({"limit":5,"query":"dogs"})"},
      {R"(["dogs"])", 0, R"({"query":"dogs"})"},
      {R"({"other":1,"other":2,"query":"a"})", 0, R"({"query":"a"})"},
      {R"({"query":"a","query":"b"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `query`"},
      {R"({"limit":5})", 422, "Failed to deserialize the JSON body into the target type: missing field `query`"},
      {R"({"query":5})", 422, "Failed to deserialize the JSON body into the target type: query: invalid type"},
      {R"({"query":"a","limit":-1})", 422, "Failed to deserialize the JSON body into the target type: limit: invalid value"},
      {R"({"query":"a","limit":2.5})", 422, "Failed to deserialize the JSON body into the target type: limit: invalid type"},
      {R"("dogs")", 422, "Failed to deserialize the JSON body into the target type: invalid type: string"},
      {R"(["a",1,2])", 422, "Failed to deserialize the JSON body into the target type: invalid length 3"},
      {R"({"query":)", 400, "Failed to parse the request body as JSON: parse error at line 1, column 10"},
      {"", 400, "Failed to parse the request body as JSON: "},
      {R"({"query":"a"} x)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_json_record(c.body, kSearchBody);
    if (c.status == 0) {
      // The streamed text is evaluated only when the assertion fails, that is when `r` holds a
      // Response, so std::get cannot throw on an accepted body.
      ASSERT_TRUE(std::holds_alternative<json>(r)) << c.body << ": " << std::get<Response>(r).body;
      EXPECT_EQ(util::dump_compact(std::get<json>(r)), c.expect);
    } else {
      ASSERT_TRUE(std::holds_alternative<Response>(r)) << c.body;
      const auto& resp = std::get<Response>(r);
      EXPECT_EQ(resp.status, c.status) << c.body;
      EXPECT_EQ(resp.content_type, "text/plain; charset=utf-8");
      // Only the start is compared, so the rest of the message may change. In the cut-off body
      // `{"query":` there are 9 characters, and the error is reported one past them, at column 10.
      EXPECT_EQ(resp.body.substr(0, c.expect.size()), c.expect) << c.body << " → " << resp.body;
    }
  }
}

// Runs `body` in a child process whose address space may grow by at most `growth` bytes; the
// child's exit code (-1 when it died of a signal, such as an allocation it could not make).
int exit_code_within(std::size_t growth, const std::function<int()>& body) {
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege, and running out of memory would end the whole test run. The child leaves through
  // _exit, so none of the parent's exit handlers or buffered output run twice.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::size_t pages = 0;
    // The first number in statm is the size of the process's address space in pages, the same
    // quantity that RLIMIT_AS bounds.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // The allowance is added to what is already mapped: 50,000 pages of 4096 bytes with a growth
    // of 52,428,800 give a limit of 257,228,800 bytes.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + growth;
    const rlimit as{limit, limit};
    // Code 99 keeps a child that could not measure or limit itself from passing for one whose body
    // succeeded with 0.
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  // -2 lies outside the exit codes 0 to 255 and apart from the -1 for a signal, so a failed wait
  // cannot be taken for a result.
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JsonBodyReader, NestingIsBoundedAndMemoryStaysLinear) {
  auto arrays = [](int depth, std::string_view leaf) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(leaf) +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"draft":)";
    return s + "1" + std::string(static_cast<std::size_t>(depth), '}');
  };
  const BodyShape shape{{"draft"}, {}};
  const std::string too_deep = "Failed to parse the request body as JSON: nested deeper than 128 levels";
  // Takes the results of both readers; 0 stands for a body that was read, since no response has
  // that status.
  auto status_of = [](const auto& r) { return std::holds_alternative<Response>(r) ? std::get<Response>(r).status : 0u; };
  // Exactly kMaxBodyDepth levels are read and one more is refused. At the limit the record reader
  // still answers 422, because the text is valid JSON but no record. The last case hides the depth
  // under the unknown key "x": a value that would be dropped is bounded all the same.
  struct Case {
    std::string body;
    unsigned shaped, record;  // the readers' statuses, 0: read
  } cases[] = {
      {arrays(kMaxBodyDepth, "1"), 0, 422},
      {objects(kMaxBodyDepth), 0, 422},
      {arrays(kMaxBodyDepth + 1, "1"), 400, 400},
      {objects(kMaxBodyDepth + 1), 400, 400},
      {R"({"query":"a","x":)" + arrays(kMaxBodyDepth + 1, "") + "}", 400, 400},
  };
  for (const auto& c : cases) {
    const auto shaped = parse_body(c.body, shape);
    const auto record = parse_json_record(c.body, kSearchBody);
    EXPECT_EQ(status_of(shaped), c.shaped) << c.body.size();
    EXPECT_EQ(status_of(record), c.record) << c.body.size();
    if (c.shaped == 400) {
      EXPECT_EQ(std::get<Response>(shaped).body, too_deep);
    }
    if (c.record == 400) {
      EXPECT_EQ(std::get<Response>(record).body, too_deep);
    }
  }
  // 400 KB nested 200,000 deep, well under the body limit: refused within 50 MB.
  const std::string deep = arrays(200'000, "");
  // The deep text is built before the fork, so it belongs to the child's starting size and the
  // whole allowance is left for the two readers. The child exits with 0 only when both answer 400.
  EXPECT_EQ(exit_code_within(50u << 20,
                             [&] {
                               const auto a = parse_body(deep, shape);
                               const auto b = parse_json_record(deep, kSearchBody);
                               return status_of(a) == 400 && status_of(b) == 400 ? 0 : 1;
                             }),
            0);
}

// The places of a registry whose connections are in the given phases: the new connections of an
// address beyond its bound take the places of its least credited ones, never of a credited
// request, and leave a new connection time to send its head.
TEST(ConnectionRegistry, AnAddressBeyondItsBoundGivesUpItsLeastCreditedPlace) {
  using connection::Phase;
  using connection::Registry;
  // The io_context is never run: it only lends its executor. Time is passed in as an argument, so
  // no test of the registry has to wait.
  boost::asio::io_context io;
  const auto t0 = Registry::Clock::now();
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  // At most 100 places in all and 4 per address; the four connections below fill the bound of "a".
  Registry r(100, 4);
  auto credited_busy = r.admit("a", io.get_executor(), at(0));
  auto credited_idle = r.admit("a", io.get_executor(), at(0));
  auto bare = r.admit("a", io.get_executor(), at(0));
  auto lingering = r.admit("a", io.get_executor(), at(0));
  ASSERT_TRUE(credited_busy && credited_idle && bare && lingering);
  r.enter(*credited_busy, Phase::Busy, true, at(0));
  r.enter(*credited_idle, Phase::Head, true, at(0));
  // The closing connection is the first to go when the fifth arrives at 20 ms, although `bare` is
  // older and has sent nothing either.
  r.enter(*lingering, Phase::Closing, false, at(10));  // a refused request
  auto pending = r.admit("a", io.get_executor(), at(20));
  ASSERT_TRUE(pending);
  // `counted` tells whether a slot still holds its place. The slot object itself lives on while
  // the test keeps its pointer.
  EXPECT_FALSE(lingering->counted);
  // A body that has not proved itself goes before a connection that may still send its head.
  r.enter(*pending, Phase::Busy, false, at(20));
  auto n1 = r.admit("a", io.get_executor(), at(30));
  ASSERT_TRUE(n1);
  EXPECT_FALSE(pending->counted);
  // At 500 ms `bare` has waited 500 ms and `n1` 470 ms, both still within their time. The other
  // two are credited, so nothing can go and admit returns null.
  EXPECT_FALSE(r.admit("a", io.get_executor(), at(500)));  // every other one may still send a head
  // Past that time the oldest connection without a request goes, then the credited idle one.
  auto n2 = r.admit("a", io.get_executor(), at(1100));
  ASSERT_TRUE(n2);
  EXPECT_FALSE(bare->counted);
  EXPECT_TRUE(credited_idle->counted);
  // With `n1` and `n2` serving credited requests, the idle credited connection is the least of the
  // four and goes next.
  r.enter(*n1, Phase::Busy, true, at(1100));
  r.enter(*n2, Phase::Busy, true, at(1100));
  auto n3 = r.admit("a", io.get_executor(), at(1200));
  ASSERT_TRUE(n3);
  EXPECT_FALSE(credited_idle->counted);
  r.enter(*n3, Phase::Busy, true, at(1200));
  // Every place serves a credited request: no place, and other addresses are not touched.
  EXPECT_FALSE(r.admit("a", io.get_executor(), at(5000)));
  EXPECT_TRUE(credited_busy->counted && n1->counted && n2->counted && n3->counted);
  EXPECT_TRUE(r.admit("b", io.get_executor(), at(5000)));
  // Four places of "a" and one of "b". The pointer returned for "b" was dropped at once, yet its
  // place still counts: letting go of the pointer does not give a place back.
  EXPECT_EQ(r.open(), 5u);
}

// A request read in full is answered before its place can go, credited or not; one whose answer
// is stuck for kEvictAfter gives way like any other connection without the credential.
TEST(ConnectionRegistry, ARequestReadInFullIsAnsweredBeforeItsPlaceGoes) {
  using connection::Phase;
  using connection::Registry;
  boost::asio::io_context io;
  const auto t0 = Registry::Clock::now();
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  Registry r(100, 2);
  auto answering = r.admit("a", io.get_executor(), at(0));
  auto body = r.admit("a", io.get_executor(), at(0));
  ASSERT_TRUE(answering && body);
  r.enter(*answering, Phase::Answering, false, at(0));
  r.enter(*body, Phase::Busy, false, at(10));
  auto n1 = r.admit("a", io.get_executor(), at(20));
  ASSERT_TRUE(n1);
  EXPECT_FALSE(body->counted);
  r.enter(*n1, Phase::Answering, false, at(20));
  // At 900 ms the two answers have been under way for 900 and 880 ms, both too short to give way,
  // so the newcomer is refused.
  EXPECT_FALSE(r.admit("a", io.get_executor(), at(900)));
  EXPECT_TRUE(answering->counted && n1->counted);
  // At 1000 ms `answering` has been stuck for exactly 1000 ms, which is enough; `n1` has 980 ms
  // and keeps its place.
  auto n2 = r.admit("a", io.get_executor(), at(1000));
  ASSERT_TRUE(n2);
  EXPECT_FALSE(answering->counted);
  EXPECT_TRUE(n1->counted);
}

TEST(ConnectionRegistry, BeyondTheTotalTheAddressThatHoldsMostGivesUpAPlace) {
  using connection::Phase;
  using connection::Registry;
  boost::asio::io_context io;
  const auto t0 = Registry::Clock::now();
  // Eight places in all and 6 per address. The guest's 2, the 5 of "x" and the 1 of "y" fill the
  // total while no address is at its own bound.
  Registry r(8, 6);
  // A guest that came first: a credited connection waiting for its next request and one that has
  // not sent its head for a while. Then a flood from two addresses, just now.
  auto guest_idle = r.admit("guest", io.get_executor(), t0);
  auto guest_new = r.admit("guest", io.get_executor(), t0);
  r.enter(*guest_idle, Phase::Head, true, t0);
  const auto flooded = t0 + std::chrono::seconds(1);
  std::vector<std::shared_ptr<connection::Slot>> flood;
  for (int i = 0; i < 6; ++i) flood.push_back(r.admit(i < 5 ? "x" : "y", io.get_executor(), flooded));
  for (const auto& f : flood) ASSERT_TRUE(f);
  // New connections from others take the flood's places, from the address that holds most and
  // without waiting for its heads; the flooding address gets none of the guest's.
  const auto later = flooded + std::chrono::milliseconds(500);
  // "z", "y" and "w" each take the oldest place of "x", which shrinks from 5 to 4, 3 and 2 and
  // holds the most each time. "x" is refused at its own turn, although `guest_new` has gone 1.5 s
  // without a head. In the end guest, "x" and "y" hold 2 each, "z" and "w" 1 each: 8.
  for (const char* from : {"z", "x", "y", "w"}) {
    auto s = r.admit(from, io.get_executor(), later);
    EXPECT_EQ(s != nullptr, std::string(from) != "x") << from;
  }
  EXPECT_TRUE(guest_idle->counted);
  EXPECT_TRUE(guest_new->counted);
  EXPECT_EQ(r.open(), 8u);
  std::vector<bool> kept;
  for (const auto& f : flood) kept.push_back(f->counted);
  EXPECT_EQ(kept, (std::vector<bool>{false, false, false, true, true, true}));
}

TEST(Auth, HeaderRules) {
  const std::string token(43, 'a');
  const std::uint16_t port = 4100;
  const std::string good = "Bearer " + token;
  std::string last_differs = "Bearer " + token;
  last_differs.back() = 'b';
  // Origin and host are judged before the token: any origin, a foreign host, a missing or
  // different port gives 403 even with the right token. The authorization must then match byte for
  // byte, with "Bearer" spelled exactly so, one space and nothing after the token. The last case
  // has the right length, 42 letters and one non-ASCII byte.
  struct Case {
    bool origin;
    std::optional<std::string> host, auth;
    unsigned status;  // 0: passes
  } cases[] = {
      {false, "127.0.0.1:4100", good, 0},
      {false, "localhost:4100", good, 0},
      {false, "LOCALHOST:4100", good, 0},
      {true, "127.0.0.1:4100", good, 403},
      {false, "evil.example:4100", good, 403},
      {false, "127.0.0.1:4101", good, 403},
      {false, "127.0.0.1", good, 403},
      {false, std::nullopt, good, 403},
      {false, "127.0.0.1:4100", std::nullopt, 401},
      {false, "127.0.0.1:4100", "bearer " + token, 401},
      {false, "127.0.0.1:4100", "Bearer  " + token, 401},
      {false, "127.0.0.1:4100", good + " ", 401},
      {false, "127.0.0.1:4100", token, 401},
      {false, "127.0.0.1:4100", last_differs, 401},
      {false, "127.0.0.1:4100", "Bearer " + token.substr(1) + "\x80", 401},
  };
  for (const auto& c : cases) {
    AuthInput in;
    in.has_origin = c.origin;
    if (c.host) in.host = *c.host;
    if (c.auth) in.authorization = *c.auth;
    auto r = check_auth(in, token, port);
    EXPECT_EQ(r ? r->status : 0u, c.status) << (c.auth ? *c.auth : "-") << " @ " << (c.host ? *c.host : "-");
    if (r) {
      // Both statuses share one body, so the text does not tell which check failed.
      EXPECT_EQ(r->body, R"({"code":"unauthorized","error":"Unauthorized"})");
    }
  }
}

TEST(Token, UrlSafeAndFresh) {
  auto a = make_token(), b = make_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // The alphabet has "-" and "_" in place of "+" and "/", and no "=", so the token needs no
  // escaping in a URL.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Unlike the sorted bodies elsewhere, this text is indented and keeps its own key order,
  // starting with the port.
  EXPECT_EQ(api_info_json(5, "tok", 7, "1.6.1", true),
            "{\n  \"port\": 5,\n  \"token\": \"tok\",\n  \"pid\": 7,\n  \"version\": \"1.6.1\",\n  \"headless\": true\n}");
}

// --- Hybrid search ------------------------------------------------------------------------------

std::variant<HybridResult, ApiError> search(const test::FakeSearch& fake, std::string query, std::uint64_t limit) {
  ApiApp app;
  app.dirs = platform::AppDirs::unresolvable("test");
  auto backend = std::make_shared<ApiBackend>();
  // backend() copies the fake's tables, so a change to the fake reaches the next call of search()
  // but not a search already made.
  backend->search = fake.backend();
  app.backend = backend;
  return test::run_task(hybrid_search(app, std::move(query), limit));
}

HybridResult ok(const std::variant<HybridResult, ApiError>& r) {
  if (auto* e = std::get_if<ApiError>(&r)) {
    // Records the failure and hands back an empty result, so the test goes on to its other checks.
    ADD_FAILURE() << e->code << ": " << e->message;
    return {};
  }
  return std::get<HybridResult>(r);
}

std::vector<std::string> ids(const Shots& s) {
  std::vector<std::string> out;
  for (const auto& h : s) out.push_back(h.id);
  return out;
}

TEST(HybridSearch, QueryLengthAndLimit) {
  test::FakeSearch f;
  for (const char* q : {" a ", "\u00e9", "\u3000x\u3000", ""}) {
    auto r = search(f, q, 10);
    ASSERT_TRUE(std::holds_alternative<ApiError>(r)) << q;
    EXPECT_EQ(std::get<ApiError>(r).message, "Query is too short.");
    EXPECT_EQ(std::get<ApiError>(r).status, 400);
  }
  EXPECT_EQ(ok(search(f, "日本", 10)).phrases, std::vector<std::string>{"日本"});
  EXPECT_EQ(ok(search(f, "  dogs on a beach \n", 10)).phrases, std::vector<std::string>{"dogs on a beach"});

  Shots many;
  // Each hit has a path of its own, so the cap on hits per path removes none and only the limit
  // decides. It is held to 1..60: 0 gives 1 hit, 500 gives 60.
  for (int i = 0; i < 70; ++i) many.push_back(test::hit("h" + std::to_string(100 + i), "/f" + std::to_string(i), 0.5f));
  f.phrases = {"p"};
  f.semantic.insert_or_assign("p", many);
  EXPECT_EQ(ok(search(f, "dogs", 0)).hits.size(), 1u);
  EXPECT_EQ(ok(search(f, "dogs", 500)).hits.size(), 60u);
  EXPECT_EQ(ok(search(f, "dogs", 7)).hits.size(), 7u);
}

TEST(HybridSearch, RescaleMergeRankAndCap) {
  test::FakeSearch f;
  f.phrases = {"p1", "p2"};
  // `same_1` is found by both phrases and keeps the better hit whole, so its thumb is "second"
  // along with the 0.35. `eq_1` ties at 0.2 and keeps the one found first. `a_200` and `b_100` tie
  // at 0.3 and are ordered by id, against both their paths and the order of the phrases.
  f.semantic.insert_or_assign("p1", Shots{test::hit("same_1", "/a", 0.31f, "first"), test::hit("b_100", "/b", 0.3f),
                           test::hit("eq_1", "/e", 0.2f, "first")});
  f.semantic.insert_or_assign("p2", Shots{test::hit("same_1", "/a", 0.35f, "second"), test::hit("a_200", "/c", 0.3f),
                           test::hit("eq_1", "/e", 0.2f, "second")});
  f.text = Shots{test::hit("t_1", "/t", 1.0f)};
  const auto r = ok(search(f, "dogs", 10));
  // M = 0.35: the text hit lands at (1 × 0.4 + 0.7) × 0.35 in 32-bit steps.
  EXPECT_EQ(ids(r.hits), (std::vector<std::string>{"t_1", "same_1", "a_200", "b_100", "eq_1"}));
  EXPECT_FLOAT_EQ(r.hits[0].score, rescale_text_score(1.0f, 0.35f));
  EXPECT_EQ(r.hits[1].thumb, "second");
  EXPECT_EQ(r.hits[4].thumb, "first");
  EXPECT_EQ(r.phrases, (std::vector<std::string>{"p1", "p2"}));

  // Widening to double checks the exact 32-bit result: (1 × 0.4 + 0.7) × 0.3 is 0.33 and (0.5 ×
  // 0.4 + 0.7) × 1 is 0.9, each off by the rounding of a float.
  EXPECT_EQ(static_cast<double>(rescale_text_score(1.0f, 0.3f)), 0.33000001311302185);
  EXPECT_EQ(static_cast<double>(rescale_text_score(0.5f, 1.0f)), 0.8999999761581421);

  test::FakeSearch cap;
  cap.phrases = {"p"};
  // A path gives at most three hits. `x4` scores 0.6 but is the fourth of "/x", so `y1` with 0.5
  // fills the last of the four places.
  cap.semantic.insert_or_assign("p", Shots{test::hit("x1", "/x", 0.9f), test::hit("x2", "/x", 0.8f), test::hit("x3", "/x", 0.7f),
                            test::hit("x4", "/x", 0.6f), test::hit("y1", "/y", 0.5f)});
  EXPECT_EQ(ids(ok(search(cap, "dogs", 4)).hits), (std::vector<std::string>{"x1", "x2", "x3", "y1"}));
}

TEST(HybridSearch, FailuresOfTheSearches) {
  test::FakeSearch none;  // no phrases: the query itself is searched
  // The text search succeeds with an empty list here, which does not hide the failure: with no
  // hits at all, the error of the semantic search is the answer.
  none.semantic.insert_or_assign("dogs", fail(ErrorCode::not_indexed, search::kNotIndexed));
  auto r = search(none, "dogs", 10);
  ASSERT_TRUE(std::holds_alternative<ApiError>(r));
  EXPECT_EQ(std::get<ApiError>(r).code, std::string("not_indexed"));

  none.semantic.insert_or_assign("dogs", fail(ErrorCode::reindex_required, search::kReindexRequired));
  EXPECT_EQ(std::get<ApiError>(search(none, "dogs", 10)).code, std::string("reindex_required"));

  // One text hit is enough to turn the same failure into a result. No semantic score exists to
  // scale by, so the factor is 1: (0.5 × 0.4 + 0.7) × 1 = 0.9.
  none.text = Shots{test::hit("t", "/t", 0.5f)};
  const auto with_text = ok(search(none, "dogs", 10));
  ASSERT_EQ(with_text.hits.size(), 1u);
  EXPECT_EQ(static_cast<double>(with_text.hits[0].score), 0.8999999761581421);

  // One phrase and the text search fail, but the hit of the other phrase is still returned and the
  // failures are not reported.
  test::FakeSearch mixed;
  mixed.phrases = {"p1", "p2"};
  mixed.semantic.insert_or_assign("p1", fail("disk on fire"));
  mixed.semantic.insert_or_assign("p2", Shots{test::hit("a", "/a", 0.4f)});
  mixed.text = fail("text broken");
  EXPECT_EQ(ids(ok(search(mixed, "dogs", 10)).hits), std::vector<std::string>{"a"});

  // A phrase absent from the table answers with an empty list, which is a success: the result has
  // no hits and no error, and still names its phrases.
  test::FakeSearch empty;
  empty.phrases = {"p1"};
  const auto e = ok(search(empty, "dogs", 10));
  EXPECT_TRUE(e.hits.empty());
  EXPECT_EQ(e.phrases, std::vector<std::string>{"p1"});
}

TEST(ShotsToJson, KeysInByteOrder) {
  index::Shot s = test::hit("v_0", "/a.mp4", 0.8f, "t.jpg");
  s.start = 1.0;
  // JSON has no infinity, so the end becomes null. The score is a float widened to double, hence
  // 0.800000011920929, and the empty source is written out rather than left out.
  s.end = INFINITY;
  s.caption = "c";
  EXPECT_EQ(util::dump_compact(index::shots_to_json({s})),
            R"([{"caption":"c","end":null,"id":"v_0","kind":"clip","path":"/a.mp4","score":0.800000011920929,)"
            R"("source":"","start":1.0,"thumb":"t.jpg"}])");
}

}  // namespace
}  // namespace tolvane::api

namespace tolvane::api {
namespace {

TEST(LibraryCounts, RowsPathsAndWidth) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  auto state = std::make_shared<settings::AppState>();
  // The result is an optional inside a Result: the star in the checks below unwraps the Result,
  // and what is left says whether there is anything to count.
  auto counts = [&](std::optional<std::int32_t> dim) { return test::run_task(library_counts(dirs, state, dim)); };
  EXPECT_FALSE(*counts(std::nullopt));  // no table
  auto conn = *settings::connect_db(dirs, *state);
  auto table = index::prepare_library_table(*conn, 4, dirs);
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_FALSE(*counts(4));  // no rows
  std::vector<index::LibraryRow> rows;
  // Two rows share a path, so the table has 3 frames but 2 videos. Each vector has 4 values to
  // match the width the table was prepared with.
  for (const char* p : {"/a.mp4", "/a.mp4", "/b.jpg"}) {
    index::LibraryRow r;
    r.path = p;
    r.video_id = settings::path_id(p);
    r.kind = "clip";
    r.vector = {1, 0, 0, 0};
    rows.push_back(r);
  }
  ASSERT_TRUE(table->add(*index::build_library_batch(rows, 4)));
  auto c = *counts(4);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->frames, 3u);
  EXPECT_EQ(c->videos, 2u);
  EXPECT_TRUE(*counts(std::nullopt));  // model unknown: no width check
  EXPECT_FALSE(*counts(8));            // indexed with another model
}

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Only the soft limit is lowered. It may not exceed the hard one, so on a system whose hard
  // limit is below 256 that lower value is used.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // An EXPECT lets the test go on after a mismatch, so the old limit is restored for the tests
  // that follow in this process.
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tolvane::api
