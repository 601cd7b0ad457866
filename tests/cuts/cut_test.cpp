// Drafts, rough cuts and export requests without a server: the body readers and their failure
// paths, the value forms, the choice of clips and the output-path checks.
#include <random>
#include <gtest/gtest.h>

#include <fstream>

#include "api/api_test_support.hpp"
#include "cuts/cut.hpp"
#include "cuts/draft.hpp"
#include "cuts/export_body.hpp"
#include "api/records.hpp"
#include "helpers/temp_dir.hpp"
#include "cuts/projects.hpp"
#include "cuts/script.hpp"
#include "search/query.hpp"
#include "util/files.hpp"

namespace tolvane::cuts {
namespace {

using util::json;
namespace fs = std::filesystem;

// The body text read as `shape` and then by `reader`: the value, or the refusal's status and
// text.
template <class T>
std::variant<T, std::pair<unsigned, std::string>> read_text(const std::string& text, const api::BodyShape& shape,
                                                             Result<T> (*reader)(const json&)) {
  // Refusals come from two stages. parse_body fails with a finished response, whose status and
  // text are passed on; the reader fails with a bare message, which gets status 422 and the same
  // wrapping as a real answer. Callers can therefore compare both kinds alike.
  auto parsed = parse_body(text, shape);
  if (auto* r = std::get_if<api::Response>(&parsed)) return std::make_pair(r->status, r->body);
  auto rec = reader(std::get<json>(parsed));
  if (!rec) return std::make_pair(422u, api::body_unprocessable(rec.error()).body);
  return std::move(*rec);
}

// The second argument is the root of the path that error messages print, so a fault deep inside
// reads as `draft.scenes[0]...`. Every body given to this reader must hold a `draft` key, because
// `at` throws without one.
Result<Draft> draft_of(const json& v) { return read_draft(v.at("draft"), "draft"); }
// The shape goes down into the draft through kDraftShape, which lets the parser report a repeated
// field with its full path before any reader runs.
const api::BodyShape kDraftBody{{"draft"}, {{"draft", &kDraftShape, false}}};

const std::string kRefused = "Failed to deserialize the JSON body into the target type: ";

TEST(Drafts, ReaderRefusesWithThePathOfTheValue) {
  struct Case {
    std::string body, message;
  };
  // A valid pick to put in front of a faulty one, so that the reported index has to be 1 and
  // cannot be a constant 0.
  const std::string pick = R"({"id":"a","path":"/v/a.mp4","start":0,"end":4})";
  // In the array form, the length in a message is the place of the first required element that is
  // absent, not the size of the array: `["b","/p"]` has two elements, source and thumb may
  // default, and start at index 4 is the one missed, hence "invalid length 4". The pick with `id`
  // given twice also lacks its path, yet the duplicate is reported, since parsing comes first.
  const Case cases[] = {
      {R"({"draft":{}})", "draft: missing field `scenes`"},
      {R"({"draft":{"scenes":null}})", "draft.scenes: invalid type: null, expected a sequence"},
      {R"({"draft":{"scenes":[],"aspect":null}})", "draft.aspect: invalid type: null, expected a string"},
      {R"({"draft":"x"})", "draft: invalid type: string \"x\", expected struct Draft"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[],"chosen":0},{"line":"b","picks":[],"chosen":0},)"
       R"({"line":"c","picks":[]},{"line":"d","picks":[],"chosen":-1}]}})",
       "draft.scenes[3].chosen: invalid value: integer `-1`, expected usize"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[],"chosen":1.0}]}})",
       "draft.scenes[0].chosen: invalid type: floating point `1.0`, expected usize"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[],"chosen":"2"}]}})",
       "draft.scenes[0].chosen: invalid type: string \"2\", expected usize"},
      {R"({"draft":{"scenes":[{"line":"a"}]}})", "draft.scenes[0]: missing field `picks`"},
      {R"({"draft":{"scenes":[{"picks":[]}]}})", "draft.scenes[0]: missing field `line`"},
      {R"({"draft":{"scenes":[{"line":"a","picks":{}}]}})",
       "draft.scenes[0].picks: invalid type: map, expected a sequence"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[)" + pick + R"(,{"id":"b","path":"/p","start":"12.5","end":1}]}]}})",
       "draft.scenes[0].picks[1].start: invalid type: string \"12.5\", expected f64"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[{"id":"b","path":"/p","Start":1,"end":2}]}]}})",
       "draft.scenes[0].picks[0]: missing field `start`"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[{"id":"b","path":"/p","start":1,"end":2,"score":null}]}]}})",
       "draft.scenes[0].picks[0].score: invalid type: null, expected f32"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[["b","/p"]]}]}})",
       "draft.scenes[0].picks[0]: invalid length 4, expected struct Shot with 11 elements"},
      {R"({"draft":{"scenes":[{"line":"a","picks":[7]}]}})",
       "draft.scenes[0].picks[0]: invalid type: integer `7`, expected struct Shot"},
      {R"({"draft":{"scenes":[["a"]]}})", "draft.scenes[0]: invalid length 1, expected struct DraftScene with 3 elements"},
      {R"({"draft":[]})", "draft: invalid length 0, expected struct Draft with 2 elements"},
      // A field given twice, found while the text is parsed, deep inside lists too.
      {R"({"draft":{"scenes":[{"line":"a","picks":[]},{"line":"b","picks":[{"id":"x","id":"y"}]}]}})",
       "draft.scenes[1].picks[0]: duplicate field `id`"},
      {R"({"draft":{"scenes":[],"aspect":"1:1","aspect":"9:16"}})", "draft: duplicate field `aspect`"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Draft>(c.body, kDraftBody, draft_of);
    // get_if instead of get, so a body that is wrongly accepted fails with its text printed rather
    // than with an exception.
    auto* refused = std::get_if<std::pair<unsigned, std::string>>(&r);
    ASSERT_TRUE(refused) << c.body;
    EXPECT_EQ(refused->first, 422u) << c.body;
    EXPECT_EQ(refused->second, kRefused + c.message) << c.body;
  }
}

TEST(Drafts, ReaderAcceptsDefaultsArrayFormsAndForeignKeys) {
  // The reader checks types, not sense: a negative start, an end before the start and a `chosen`
  // of 4 in a scene without picks are all taken. Unknown keys are skipped whatever they hold. The
  // third pick and the second scene use the positional form.
  const std::string text =
      R"({"draft":{"scenes":[
           {"line":"a","id":"scapi0","narrationText":"a","picks":[
              {"id":"s1","path":"/v/1.mp4","start":1,"end":3,"score":3,"label":"x","srcStart":{"deep":[1,1]},"speech":null},
              {"id":"s2","path":"/v/2.mp4","start":-1,"end":-5,"speech":""},
              ["s3","/v/3.mp4","src","th",2,5.5,0.5,"clip",null,"cap",null]]},
           ["b",[],4]]}})";
  auto r = read_text<Draft>(text, kDraftBody, draft_of);
  // The streamed part is evaluated only when the assertion fails, so std::get<1> does not throw
  // for a draft that was read.
  ASSERT_TRUE(std::holds_alternative<Draft>(r)) << std::get<1>(r).second;
  const Draft& d = std::get<Draft>(r);
  EXPECT_EQ(d.aspect, "16:9");
  ASSERT_EQ(d.scenes.size(), 2u);
  const auto& p = d.scenes[0].picks;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(d.scenes[0].chosen, 0u);
  // The JSON holds the integer 3; integers are accepted where a float is expected.
  EXPECT_EQ(p[0].score, 3.0f);
  // A null speech reads as none, while the empty string of the next pick stays a present, empty
  // value. A null score, in contrast, is refused.
  EXPECT_FALSE(p[0].speech);
  EXPECT_EQ(p[0].source, "");
  EXPECT_EQ(p[1].score, 0.0f);
  ASSERT_TRUE(p[1].speech);
  EXPECT_EQ(*p[1].speech, "");
  EXPECT_EQ(p[1].end, -5.0);
  EXPECT_EQ(p[2].source, "src");
  EXPECT_EQ(p[2].caption, std::optional<std::string>("cap"));
  EXPECT_EQ(d.scenes[1].line, "b");
  EXPECT_EQ(d.scenes[1].chosen, 4u);
}

index::Shot shot(std::string id, std::string path, double start, double end, float score = 0.5f) {
  index::Shot s = test::hit(std::move(id), std::move(path), score, "/t/" + path);
  s.start = start;
  s.end = end;
  // Takes the id from the finished shot, because the parameter was moved from above.
  s.source = "src " + s.id;
  return s;
}

TEST(Drafts, ValueFormsAndTheEditorProject) {
  index::Shot a = shot("a", "/v/a.mp4", 3, 9, 0.1f);
  a.caption = "sea";
  const index::Shot b = shot("b", "/v/b.mp4", 0, 2.5);
  Draft d;
  d.aspect = "9:16";
  // The scenes cover an index out of range, a scene without picks, and a clip that is chosen
  // twice: 5 in a list of two falls back to `a`, and the third scene picks `a` again at index 1.
  d.scenes = {{" first ", {a, b}, 5}, {"second", {}, 0}, {"third", {b, a}, 1}, {"fourth", {b}, 0}};

  // The JSON form of a draft keeps `chosen` as it is, even 7 for a single pick, and leaves out the
  // optional texts that are not set. Correcting the index is left to the conversion into a
  // project.
  EXPECT_EQ(util::dump_compact(draft_to_json(Draft{{{"l", {b}, 7}}, "1:1"})),
            R"({"aspect":"1:1","scenes":[{"chosen":7,"line":"l","picks":[{"end":2.5,"id":"b","kind":"clip",)"
            R"("path":"/v/b.mp4","score":0.5,"source":"src b","start":0.0,"thumb":"/t//v/b.mp4"}]}]})");

  // Chosen clips: the out-of-range index picks the first, the scene without picks adds nothing,
  // repeats stay.
  const auto clips = draft_chosen_clips(d.scenes);
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].path, "/v/a.mp4");
  EXPECT_EQ(clips[1].path, "/v/a.mp4");
  EXPECT_EQ(clips[2].path, "/v/b.mp4");
  EXPECT_EQ(clips[2].end, 2.5);

  const json p = draft_to_project(d, "aria");
  const std::string text = util::dump_compact(p);
  // rfind with position 0 matches only at the very start, so this is a prefix check. It pins the
  // key order and that the bin comes with its captions.
  EXPECT_EQ(text.rfind(R"({"aspect":"9:16","audio":[],"bin":[{"caption":"sea","end":9.0,"id":"a",)", 0), 0u) << text;
  // The score is a float widened to double for the output, so 0.1f shows the digits of the nearest
  // float and not 0.1.
  EXPECT_NE(text.find(R"("score":0.10000000149011612)"), std::string::npos);
  ASSERT_EQ(p["clips"].size(), 2u);  // a (first and third scene) once, then b
  EXPECT_EQ(util::dump_compact(p["clips"][0]),
            R"({"binId":"a","id":"api1","kind":"clip","label":"src a","path":"/v/a.mp4","srcEnd":9.0,"srcStart":3.0,)"
            R"("thumb":"/t//v/a.mp4"})");
  // Clip ids count from 1 and scene ids from 0, so the second clip is `api2` and the second scene
  // `scapi1`.
  EXPECT_EQ(p["clips"][1]["id"], "api2");
  EXPECT_EQ(p["bin"][1]["id"], "b");
  // The stored index 5 is written as 0 here, in line with the clip that draft_chosen_clips picks
  // for that scene.
  EXPECT_EQ(p["scenes"][0]["chosen"], 0);
  EXPECT_EQ(p["scenes"][0]["narrationText"], " first ");
  EXPECT_EQ(p["scenes"][1]["id"], "scapi1");
  EXPECT_EQ(p["scenes"][2]["chosen"], 1);
  EXPECT_EQ(p["scenes"][2]["picks"].size(), 2u);
  EXPECT_EQ(util::dump_compact(p["subStyle"]), R"({"color":"#FFFFFF","position":"bottom","size":64})");
  // The expected ending is 17 characters long, which is where the count in substr comes from; both
  // have to change together.
  EXPECT_EQ(text.substr(text.size() - 17), R"("voiceId":"aria"})");
  // A draft with nothing in it still gives a project with every key present, filled with defaults
  // and empty lists.
  EXPECT_EQ(util::dump_compact(draft_to_project(Draft{}, "v")),
            R"({"aspect":"16:9","audio":[],"bin":[],"clips":[],"keepSourceAudio":true,"resolution":1080,)"
            R"("scenes":[],"subStyle":{"color":"#FFFFFF","position":"bottom","size":64},"subtitles":[],"voiceId":"v"})");
}

TEST(Drafts, AspectCheck) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;  // none: refused
  };
  // Only the three exact spellings pass, and no aspect at all means 16:9. The literal with the
  // wide colon is split before `16` because a hex escape swallows all hex digits that follow it.
  const Case cases[] = {{std::nullopt, "16:9"}, {"16:9", "16:9"}, {"9:16", "9:16"},     {"1:1", "1:1"},
                        {"16:9 ", std::nullopt}, {"16/9", std::nullopt}, {"9\xEF\xBC\x9A" "16", std::nullopt},
                        {"4:3", std::nullopt},  {"", std::nullopt}};
  for (const auto& c : cases) {
    auto r = check_aspect(c.in);
    if (c.out) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.in.value_or("(none)");
      EXPECT_EQ(std::get<std::string>(r), *c.out);
    } else {
      // Reading `*c.in` is possible because the one case without a value expects success and takes
      // the other branch.
      ASSERT_TRUE(std::holds_alternative<api::ApiError>(r)) << *c.in;
      EXPECT_EQ(std::get<api::ApiError>(r).status, 400);
      EXPECT_EQ(std::get<api::ApiError>(r).message, "aspect must be 16:9, 9:16 or 1:1");
    }
  }
}

// --- rough cut ---------------------------------------------------------------------------------

struct CutFixture : ::testing::Test {
  test::TempDir tmp;
  test::FakeSearch search;
  // Each cut gets a new app and backend, so the phrases and hits put into `search` before the call
  // are the ones it runs with. A test can change them between two cuts.
  api::ApiApp app() {
    api::ApiApp a;
    a.dirs = platform::AppDirs::rooted(tmp.path());
    auto b = std::make_shared<api::ApiBackend>();
    b->search = search.backend();
    a.backend = b;
    return a;
  }
  api::HandlerResult cut(CutBody body) { return test::run_task(cut_from_script(app(), std::move(body))); }
};

TEST_F(CutFixture, ChoosesFreshCandidatesAndLimitsTheirLength) {
  search.phrases = {"sea", "sea again", "sea third", "sea fourth", "nothing"};
  // Lengths are chosen around the default limit of 6 seconds: x lasts 10 and is cut, y lasts 4, z
  // lasts exactly 6. The fourth hit `w` only shows that a scene keeps three picks.
  const index::Shot x = shot("x", "/v/x.mp4", 12, 22), y = shot("y", "/v/y.mp4", 0, 4), z = shot("z", "/v/z.mp4", 1, 7);
  search.semantic.insert_or_assign("sea", api::Shots{x, y, z, shot("w", "/v/w.mp4", 0, 1)});
  search.semantic.insert_or_assign("sea again", api::Shots{x, y});
  search.semantic.insert_or_assign("sea third", api::Shots{y, x});
  search.semantic.insert_or_assign("sea fourth", api::Shots{x});
  search.semantic.insert_or_assign("nothing", fail("model exploded"));  // a later failure: just no picks
  // The script has capitals, outer blanks and a trailing ideographic space, while the phrases are
  // lower case. Phrases serve for searching and the trimmed lines go into the draft, so the empty
  // scene is reported as `Nothing`.
  auto r = cut(CutBody{"  Sea\nSea again\nSea third\nSea fourth\nNothing\u3000", std::nullopt, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<json>(r)) << std::get<api::ApiError>(r).message;
  const json& v = std::get<json>(r);
  const json& scenes = v["draft"]["scenes"];
  ASSERT_EQ(scenes.size(), 5u);
  EXPECT_EQ(v["draft"]["aspect"], "16:9");
  EXPECT_EQ(scenes[0]["picks"].size(), 3u);  // six asked, three kept
  // The limit moves the end and leaves the start alone: 12 + 6 = 18.
  EXPECT_EQ(scenes[0]["picks"][0]["end"], 18.0);  // 10 s cut to 6 s
  EXPECT_EQ(scenes[0]["picks"][1]["end"], 4.0);
  EXPECT_EQ(scenes[0]["picks"][2]["end"], 7.0);  // exactly 6 s stays
  const std::vector<int> chosen = {scenes[0]["chosen"], scenes[1]["chosen"], scenes[2]["chosen"],
                                   scenes[3]["chosen"], scenes[4]["chosen"]};
  // Each scene takes its first pick whose clip no earlier scene has chosen. The second has x, y
  // with x used, so index 1; the third has y, x with both used and falls back to 0. The outer
  // parentheses keep the commas of the braces from splitting the macro's arguments.
  EXPECT_EQ(chosen, (std::vector<int>{0, 1, 0, 0, 0}));  // x, y, then y (all chosen) and x again
  EXPECT_EQ(v["empty_scenes"], json::array({"Nothing"}));
  // The total counts the shortened, chosen clips, and a repeated clip counts each time: x, y, y, x
  // gives 20 seconds. The last scene adds nothing.
  EXPECT_EQ(v["total_seconds"], 6.0 + 4.0 + 4.0 + 6.0);

  search.semantic.clear();
  search.phrases = {};
  auto none = cut(CutBody{"a b", "1:1", 0.0});  // no phrases: the script is the one line
  const json& n = std::get<json>(none);
  // Compared as text because the sign matters: `==` treats -0.0 and 0.0 as equal, so a numeric
  // check would not notice a change in the printed answer.
  EXPECT_EQ(util::dump_compact(n),
            R"({"draft":{"aspect":"1:1","scenes":[{"chosen":0,"line":"a b","picks":[]}]},"empty_scenes":["a b"],)"
            R"("total_seconds":-0.0})");
}

// Every line of a script is a scene, kept as written, however many lines there are and
// whatever commas they hold; the expansion's phrases are only searched with.
TEST_F(CutFixture, EveryLineIsOneSceneAsWritten) {
  std::vector<std::string> lines = {"Dawn over the Serengeti.", "Finally, home in Tanzania.", "A blue sea, calm!"};
  for (int i = 4; i <= 12; ++i) lines.push_back("Shot " + std::to_string(i) + " of the Harbour.");
  std::string script;
  for (const auto& l : lines) script += l + "\n";
  search.phrases = search::local_shot_phrases(script);
  // Twelve lines against eight phrases: some lines have to be left without a phrase, which is the
  // situation this test is about. Without this check a higher limit would quietly make it
  // pointless.
  ASSERT_EQ(search.phrases.size(), 8u);  // the expansion's own limit
  // The keys are the queries the lines are expected to make. A line with phrases is searched with
  // them joined again by a comma and without its closing mark; line twelve has none left and is
  // searched with its own lower-cased text, full stop included.
  search.semantic.insert_or_assign("finally, home in tanzania", api::Shots{shot("home", "/v/home.mp4", 0, 3)});
  search.semantic.insert_or_assign("a blue sea, calm", api::Shots{shot("sea", "/v/sea.mp4", 0, 2)});
  search.semantic.insert_or_assign("shot 12 of the harbour.", api::Shots{shot("pier", "/v/pier.mp4", 0, 4)});
  auto r = cut(CutBody{script, std::nullopt, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<json>(r)) << std::get<api::ApiError>(r).message;
  const json& v = std::get<json>(r);
  std::vector<std::string> got;
  for (const auto& s : v["draft"]["scenes"]) got.push_back(s["line"]);
  // Compares the whole list, so a line that is split at a comma, dropped, reordered or lower-cased
  // fails here.
  EXPECT_EQ(got, lines);
  const json& scenes = v["draft"]["scenes"];
  EXPECT_EQ(scenes[1]["picks"][0]["id"], "home");   // searched with both of its phrases
  EXPECT_EQ(scenes[2]["picks"][0]["id"], "sea");
  EXPECT_EQ(scenes[11]["picks"][0]["id"], "pier");  // past the expansion's phrases: its own words
  // Three of the twelve lines have hits, which leaves nine.
  EXPECT_EQ(v["empty_scenes"].size(), 9u);
  EXPECT_EQ(v["empty_scenes"][0], "Dawn over the Serengeti.");
  EXPECT_EQ(v["total_seconds"], 3.0 + 2.0 + 4.0);
  // The project made of the draft narrates each line as written.
  auto draft = read_draft(v["draft"], "draft");
  // The answer of a cut goes back in through the reader for request bodies, so what the one writes
  // the other must accept.
  ASSERT_TRUE(draft) << draft.error();
  const json project = draft_to_project(*draft, "nova");
  EXPECT_EQ(project["scenes"][1]["narrationText"], "Finally, home in Tanzania.");
}

// The window's page cuts scripts by the same cases (ui/web/store/script.test.ts).
TEST(ScriptScenes, SameCasesAsTheWindow) {
  // `value()` makes an unreadable data file fail the test at once. Each entry of `lines` is a pair
  // of script and expected lines; each entry of `scenes` names its lines and phrases and the
  // expected pairs of line and query.
  const json doc = json::parse(util::read_file(fs::path(TOLVANE_TEST_DATA) / "script_scenes.json").value());
  for (const auto& c : doc["lines"]) {
    EXPECT_EQ(script_lines(c[0].get<std::string>()), c[1].get<std::vector<std::string>>()) << c[0];
  }
  for (const auto& c : doc["scenes"]) {
    std::vector<std::pair<std::string, std::string>> got;
    const auto lines = c["lines"].get<std::vector<std::string>>();
    // Both halves are compared: the line has to stay as written, and the query shows which phrases
    // were given to it.
    for (auto& s : scene_lines(lines, c["phrases"].get<std::vector<std::string>>())) got.emplace_back(s.line, s.query);
    // The extra parentheses are needed because the preprocessor would take the commas in the
    // template arguments for separators of macro arguments.
    EXPECT_EQ(got, (c["scenes"].get<std::vector<std::pair<std::string, std::string>>>())) << c["name"];
  }
}

TEST_F(CutFixture, RefusalsAndTheEmptyIndex) {
  search.phrases = {"one", "two"};
  // The empty index is known by its code, whatever the text says.
  search.semantic.insert_or_assign("one", fail(ErrorCode::not_indexed, "reworded"));
  // Two sentences on one line make two scenes, so `one` is the query of the first scene. Only
  // there does an empty index refuse the whole request with 409.
  auto r = cut(CutBody{"one. two.", std::nullopt, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<api::ApiError>(r));
  EXPECT_EQ(std::get<api::ApiError>(r).status, 409);
  EXPECT_STREQ(std::get<api::ApiError>(r).code, "not_indexed");

  // Another failure of the first line, even one with the empty index's text, and the empty
  // index on a later line: no picks, no refusal.
  search.semantic.insert_or_assign("two", fail(ErrorCode::not_indexed, "尚未建立索引"));
  for (const Error& first : {fail(ErrorCode::reindex_required, "模型已切换，请重建索引"), fail("尚未建立索引")}) {
    search.semantic.insert_or_assign("one", first);
    auto later = cut(CutBody{"one. two.", std::nullopt, 2.0});
    ASSERT_TRUE(std::holds_alternative<json>(later)) << first.message;
    // Both scenes come out empty but the request succeeds; neither the code for a needed reindex
    // nor the familiar text without its code counts as an empty index.
    EXPECT_EQ(std::get<json>(later)["empty_scenes"], json::array({"one.", "two."}));
  }

  struct Case {
    std::string script;
    std::optional<std::string> aspect;
    std::string message;
  };
  // The first case is wrong in two ways, blank script and bad aspect, and fixes the order of the
  // checks: the script is looked at first. Its blanks include the ideographic space.
  const Case cases[] = {{" \u3000\t\n", "4:3", "Script is empty."},
                        {"", std::nullopt, "Script is empty."},
                        {"sea", "16:9 ", "aspect must be 16:9, 9:16 or 1:1"}};
  for (const auto& c : cases) {
    auto e = cut(CutBody{c.script, c.aspect, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<api::ApiError>(e)) << c.script;
    EXPECT_EQ(std::get<api::ApiError>(e).status, 400);
    EXPECT_EQ(std::get<api::ApiError>(e).message, c.message);
  }
}

TEST(CutBodies, Reader) {
  struct Case {
    std::string body;
    unsigned status;  // 0: read
  };
  // Text that cannot be parsed gives 400, and so does 1e400, which overflows a double during
  // parsing. Text that parses but does not fit gives 422: wrong type, missing script or a field
  // given twice. The `script` inside `other` belongs to an unknown value and is no duplicate.
  const Case cases[] = {
      {R"({"script":"x"})", 0},
      {R"({"script":"x","aspect":null,"max_clip_seconds":null,"other":[1,{"script":2}]})", 0},
      {R"(["x","9:16",2.5])", 0},
      {R"(["x"])", 0},
      {R"([])", 422},
      {R"({"script":null})", 422},
      {R"({"aspect":"1:1"})", 422},
      {R"({"script":"x","max_clip_seconds":"6"})", 422},
      {R"({"script":"x","script":"y"})", 422},
      {R"({"script":"x","max_clip_seconds":1e400})", 400},
      {R"({"script":)", 400},
  };
  for (const auto& c : cases) {
    auto r = read_text<CutBody>(c.body, kCutShape, read_CutBody);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<CutBody>(r)) << c.body << " " << std::get<1>(r).second;
    } else {
      ASSERT_FALSE(std::holds_alternative<CutBody>(r)) << c.body;
      EXPECT_EQ(std::get<1>(r).first, c.status) << c.body << " " << std::get<1>(r).second;
    }
  }
  // Accepting the array is not enough; this shows that its third element really lands in the
  // limit.
  auto arr = read_text<CutBody>(R"(["x","9:16",2.5])", kCutShape, read_CutBody);
  EXPECT_EQ(std::get<CutBody>(arr).max_clip_seconds, std::optional<double>(2.5));
}

// --- export requests ---------------------------------------------------------------------------

TEST(ExportRequests, OutputPathChecks) {
  test::TempDir tmp;
  const fs::path clip = tmp.path() / "clip.mp4";
  // The temporary stream closes at the end of the statement, so the file exists before the link to
  // it is made and before any path is checked.
  std::ofstream(clip) << "x";
  fs::create_symlink(clip, tmp.path() / "link.mp4");
  fs::create_directories(tmp.path() / "folder.mp4");
  const std::string film = (tmp.path() / "film.mp4").string();
  // One source exists and one does not. The missing one shows that a path is recognised as a
  // source by its name too, when there is no file to compare.
  const std::vector<TimelineClip> clips{{(tmp.path() / "missing.mp4").string(), 0, 1}, {clip.string(), 0, 1}};
  struct Case {
    std::string out;
    bool overwrite;
    std::string message;  // empty: accepted
  };
  const std::string t = tmp.path().string();
  // The rows follow the order of the checks: absolute path, extension, source file, existing file,
  // folder. `/.mp4` is a name without an extension, whereas `.MP4` is accepted. `overwrite` never
  // opens the way to a source file, be it reached through a link or through `/./`. A parent that
  // is a plain file counts as no folder. The explicit length 8 keeps the zero byte, at which a
  // plain literal would end.
  const Case cases[] = {
      {"film.mp4", false, "out_path must be an absolute path (got film.mp4)."},
      {"film.mov", false, "out_path must be an absolute path (got film.mov)."},  // the first failure only
      {t + "/film.mov", false, "out_path must end in .mp4"},
      {t + "/film.", false, "out_path must end in .mp4"},
      {t + "/.mp4", false, "out_path must end in .mp4"},
      {t + "/FILM.MP4", false, ""},
      {film, false, ""},
      {t + "/link.mp4", true, "out_path is one of the timeline's source files; refusing to overwrite it."},
      {t + "/./clip.mp4", true, "out_path is one of the timeline's source files; refusing to overwrite it."},
      {t + "/missing.mp4", true, "out_path is one of the timeline's source files; refusing to overwrite it."},
      {t + "/folder.mp4", false, t + "/folder.mp4 already exists. Pick another name or pass overwrite: true."},
      {t + "/folder.mp4", true, ""},
      {t + "/gone/film.mp4", false, "The output folder does not exist: " + t + "/gone"},
      {t + "/clip.mp4/film.mp4", true, "The output folder does not exist: " + t + "/clip.mp4"},
      {t + std::string("/a\0b.mp4", 8), false, "out_path must be an absolute path (got " + t + std::string("/a\0b.mp4", 8) + ")."},
  };
  for (const auto& c : cases) {
    auto m = check_out_path(c.out, "mp4", clips, c.overwrite);
    // No message means the path was accepted, which the table writes as an empty text.
    EXPECT_EQ(m.value_or(""), c.message) << c.out;
  }
}

TEST(ExportRequests, FileStemsAndDefaultPaths) {
  struct Case {
    std::string title, stem;
  };
  // Outer blanks are trimmed, and punctuation, slashes and control characters each become one
  // underscore, dots included. Letters outside ASCII stay, so accented and Chinese titles remain
  // readable.
  const Case cases[] = {{"Trip: Day 1/2", "Trip_ Day 1_2"},
                        {"Tolvane Cut", "Tolvane Cut"},
                        {" \xC3\x89t\xC3\xA9 2024! ", "\xC3\x89t\xC3\xA9 2024_"},
                        {"旅行\\一.二", "旅行_一_二"},
                        {"a\tb", "a_b"}};
  for (const auto& c : cases) EXPECT_EQ(export_file_stem(c.title), c.stem) << c.title;

  test::TempDir tmp;
  api::ApiApp app;
  app.videos = tmp.path() / "Videos";
  auto first = default_export_path(app, "Cut", "mp4");
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  // The test does not create the `Tolvane` folder itself, yet the film written below needs it, so
  // default_export_path must have made it by now.
  const fs::path p = std::get<std::string>(first);
  EXPECT_EQ(p.parent_path(), tmp.path() / "Videos" / "Tolvane");
  EXPECT_EQ(p.extension(), ".mp4");
  // Just the start of the name is fixed; the rest depends on the time of the call.
  EXPECT_EQ(p.filename().string().rfind("Cut ", 0), 0u);
  // A default name that is taken (a film of the same title in the same second) is not reused.
  std::ofstream(p) << "earlier film";
  auto second = std::get<std::string>(default_export_path(app, "Cut", "mp4"));
  EXPECT_NE(second, p.string());
  // The second name must be free as well, not merely different from the first.
  EXPECT_FALSE(fs::exists(second));
}

TEST(ExportRequests, TimelineOfAProjectOrADraft) {
  test::TempDir tmp;
  api::ApiApp app;
  app.dirs = platform::AppDirs::rooted(tmp.path());
  settings::SaveProjectInput in;
  in.id = "my cut";
  in.name = "My: cut";
  // Just the first and last entries are usable. Between them are a clip of zero length, a path
  // that is a number, a start given as text, and an entry that is no object; each is skipped
  // without failing the export. The aspect is a number and falls back to 16:9.
  in.data = json::parse(R"({"aspect":4,"clips":[
      {"path":"/v/a.mp4","srcStart":2,"srcEnd":5},
      {"path":"/v/b.mp4","srcStart":5,"srcEnd":5},
      {"path":7,"srcStart":0,"srcEnd":1},
      {"path":"/v/c.mp4","srcStart":"0","srcEnd":1},
      "junk",
      {"path":"/v/d.mp4","srcStart":0.5,"srcEnd":1.25,"id":"x"}]})");
  ASSERT_TRUE(cuts::save_project_file(app.dirs, in));

  ExportBody body;
  body.project_id = "my cut";
  body.draft = Draft{{{"l", {shot("s", "/v/s.mp4", 0, 1)}, 0}}, "1:1"};  // ignored beside the project
  auto t = resolve_export_timeline(app, body);
  ASSERT_TRUE(std::holds_alternative<ExportTimeline>(t));
  const auto& tl = std::get<ExportTimeline>(t);
  EXPECT_EQ(tl.aspect, "16:9");
  // The title is the stored name with its colon; making it fit for a file name is the job of
  // export_file_stem.
  EXPECT_EQ(tl.title, "My: cut");
  EXPECT_EQ(util::dump_compact(timeline_clips_to_json(tl.clips)),
            R"([{"end":5.0,"path":"/v/a.mp4","start":2.0},{"end":1.25,"path":"/v/d.mp4","start":0.5}])");

  // An aspect in the request takes the place of the project's own and is checked strictly, unlike
  // a bad stored one, which is replaced by the default.
  body.aspect = "4:3";
  EXPECT_EQ(std::get<api::ApiError>(resolve_export_timeline(app, body)).message, "aspect must be 16:9, 9:16 or 1:1");
  body.aspect.reset();
  body.project_id = "mycut";  // another id, another file
  EXPECT_EQ(std::get<api::ApiError>(resolve_export_timeline(app, body)).message, "No project with id mycut");
  // An empty id still counts as given: the answer is 404, and the draft beside it is not used
  // instead.
  body.project_id = "";
  EXPECT_EQ(std::get<api::ApiError>(resolve_export_timeline(app, body)).status, 404);
  body.project_id.reset();
  // With no project id the draft is used at last, with its own aspect and a fixed title, as a
  // draft has no name.
  auto d = resolve_export_timeline(app, body);
  EXPECT_EQ(std::get<ExportTimeline>(d).title, "Tolvane Cut");
  EXPECT_EQ(std::get<ExportTimeline>(d).aspect, "1:1");
  body.draft.reset();
  EXPECT_EQ(std::get<api::ApiError>(resolve_export_timeline(app, body)).message, "Pass project_id or draft.");
  // The scene has no picks, so no clip is chosen. The draft itself is valid, and it is
  // resolve_nonempty_timeline that refuses it.
  body.draft = Draft{{{"l", {}, 0}}, "16:9"};
  EXPECT_EQ(std::get<api::ApiError>(resolve_nonempty_timeline(app, body)).message, "The timeline is empty.");
}

}  // namespace
}  // namespace tolvane::cuts

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

// The listing reads summaries without building the data; it must take and refuse exactly the
// files that the project reader takes and refuses.
TEST(ProjectListing, SummaryReaderAgreesWithTheProjectReader) {
  // The table does not say which texts are good. It holds shapes on which two readers could easily
  // differ: repeated keys at the top and inside `data`, nulls, wrong types, overflow, trailing
  // text and an unclosed object.
  const std::string cases[] = {
      R"({"id":"a","name":"A","created_at":1.5,"updated_at":9,"data":{"clips":[1,{"x":[]}]}})",
      R"(  {"name":"A","id":"a"}  )",
      R"({"id":"a","name":"A","data":{"k":1,"k":2},"other":{"id":5}})",
      R"({"id":"a","name":"A","id":"b"})",
      R"({"id":"a","name":"A","data":1,"data":2})",
      R"({"id":"a","name":"A","created_at":"1"})",
      R"({"id":"a","name":"A","created_at":null})",
      R"({"id":"a","name":"A","updated_at":[1]})",
      R"({"id":7,"name":"A"})",
      R"({"id":{"x":1},"name":"A"})",
      R"({"name":"A"})",
      R"({"id":"a"})",
      R"({"id":"a","name":"A","updated_at":1e400})",
      R"({"id":"a","name":"A"} x)",
      R"({"id":"a","name":"A")",
      R"(["a","A"])",
      R"("a")",
      "",
  };
  for (const auto& text : cases) {
    auto full = settings::read_project(text);
    auto summary = cuts::read_project_summary(text);
    // ASSERT, because the lines below read both results; after it, one check of `full` is enough
    // to know that both are present.
    ASSERT_EQ(full.ok(), summary.ok()) << text;
    if (!full) continue;
    const auto want = full->summary();
    EXPECT_EQ(summary->id, want.id);
    EXPECT_EQ(summary->name, want.name);
    EXPECT_EQ(summary->created_at, want.created_at);
    EXPECT_EQ(summary->updated_at, want.updated_at);
  }
}

// The quick reading answers for ordinary files, and whatever it answers for, mutated texts
// included, the project reader takes with the same summary.
TEST(ProjectListing, QuickSummaryOnlyAnswersWhatTheProjectReaderTakes) {
  const std::string seeds[] = {
      R"({"id":"p18a","name":"Beach \"day\" \u00e9\u4e2d 😀 ü","created_at":1734567890.25,)"
      R"("updated_at":-0,"data":{"scenes":[{"t":1.5e3,"ok":true,"n":null,"s":"a\\b\/c\n"},[],{}],"x":-12}})",
      R"( {"name":"",  "data":[1,2.5,-3e-2,"\t"], "id":"a b", "updated_at":12345678901234567890} )",
      R"({"id":"x","name":"y","zz":{"id":1,"id":2},"created_at":0.1})",
  };
  EXPECT_TRUE(cuts::scan_project_summary(seeds[0]));
  EXPECT_FALSE(cuts::scan_project_summary(seeds[1]));  // an integer past 64 bits: left to the full reader
  EXPECT_FALSE(cuts::scan_project_summary(R"({"id":"\ud83d\ude00","name":""})"));  // surrogate escapes too
  EXPECT_TRUE(cuts::scan_project_summary(seeds[2]));
  // Characters with a meaning in JSON, together with a control byte and bytes that are broken
  // UTF-8 on their own, so that edits often hit the syntax, the escapes or the encoding.
  const std::string bytes = "{}[]\",:\\u0aeE+-.19 \n\x01\x80\xc3\xa9\xed\xa0\x80\xf4\x90tfn";
  // The fixed seed and the plain `%` give the same texts on every platform, since the output of
  // mt19937 is set by the standard while that of the distributions is not. A failing text can be
  // produced again.
  std::mt19937 rng(7);
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % 3];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty the text, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = bytes[rng() % bytes.size()]; break;
        // The count may run past the end; erase stops there.
        case 1: text.erase(at, 1 + rng() % 3); break;
        default: text.insert(at, 1, bytes[rng() % bytes.size()]); break;
      }
    }
    auto quick = cuts::scan_project_summary(text);
    // Declining is allowed for any text, as the full reader then decides. Only an answer that the
    // full reader refuses or reads differently is an error.
    if (!quick) continue;
    ++answered;
    auto full = settings::read_project(text);
    ASSERT_TRUE(full.ok()) << text;
    const auto want = full->summary();
    ASSERT_EQ(quick->id, want.id) << text;
    ASSERT_EQ(quick->name, want.name) << text;
    ASSERT_EQ(quick->created_at, want.created_at) << text;
    ASSERT_EQ(quick->updated_at, want.updated_at) << text;
  }
  // Without this the test would pass even if the quick reading declined everything. It must answer
  // for more than 1000 of the 20000 texts.
  EXPECT_GT(answered, 1000);
}

// Repeated listings reuse what they learnt of unchanged files, never of changed ones.
TEST(ProjectListing, ChangedFilesAreReadAgain) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  const fs::path folder = *dirs.app_data() / "projects";
  fs::create_directories(folder);
  // Every call lists the folder again with the same `dirs`, so a later call may draw on what an
  // earlier one remembered. The order is part of the comparison: latest `updated_at` first.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : cuts::list_project_files(dirs)) out.push_back(s.id + "=" + s.name);
    return out;
  };
  ASSERT_TRUE(util::write_file(folder / "a.json", R"({"id":"a","name":"One","updated_at":2})"));
  ASSERT_TRUE(util::write_file(folder / "b.json", R"({"id":"b","name":"Two","updated_at":1})"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a=One", "b=Two"}));
  // Rewritten in place with the same size, replaced by a damaged file, renamed over, removed.
  ASSERT_TRUE(util::write_file(folder / "a.json", R"({"id":"a","name":"Uno","updated_at":2})"));
  // The closing brace is missing, so the summary remembered from the good file must not be shown
  // in its place.
  ASSERT_TRUE(util::write_file(folder / "b.json", R"({"id":"b","name":"Two","updated_at":1)"));
  EXPECT_EQ(names(), (std::vector<std::string>{"a=Uno"}));
  EXPECT_TRUE(fs::exists(folder / "b.json"));  // a damaged file stays where it is
  // Written outside the folder and then moved in, so the listing meets a finished file under a
  // name it has already seen as damaged. Its time of 3 puts it ahead of `a` with 2.
  ASSERT_TRUE(util::write_file(tmp.path() / "c.json", R"({"id":"b","name":"Back","updated_at":3})"));
  fs::rename(tmp.path() / "c.json", folder / "b.json");
  EXPECT_EQ(names(), (std::vector<std::string>{"b=Back", "a=Uno"}));
  fs::remove(folder / "a.json");
  EXPECT_EQ(names(), (std::vector<std::string>{"b=Back"}));
}

// A first listing of many files reads them on several threads: every good file is listed once,
// in the order of its time, and damaged ones are skipped and left in place.
TEST(ProjectListing, ManyFilesReadInParallel) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  const fs::path folder = *dirs.app_data() / "projects";
  fs::create_directories(folder);
  for (int i = 0; i < 200; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Numbers 7, 57, 107 and 157 lack the closing brace, which leaves 196 good files out of 200.
    // Each good one has its own number as its time, so the order has no ties.
    const std::string text = i % 50 == 7 ? R"({"id":")" + id + R"(","name":"x")"
                                          : R"({"id":")" + id + R"(","name":"N)" + std::to_string(i) +
                                                R"(","updated_at":)" + std::to_string(i) + R"(,"data":{"clips":[1,2,3]}})";
    ASSERT_TRUE(util::write_file(folder / (id + ".json"), text));
  }
  for (int round = 0; round < 2; ++round) {  // parsed, then from what the first listing learnt
    const auto list = cuts::list_project_files(dirs);
    ASSERT_EQ(list.size(), 196u);
    // Strictly falling times prove both the order and that no file is listed twice, whichever
    // thread read it.
    for (std::size_t k = 1; k < list.size(); ++k) EXPECT_GT(list[k - 1].updated_at, list[k].updated_at);
    // Name and id hold the same number, `N12` for `p12`, so a summary mixed up between files would
    // show.
    for (const auto& s : list) EXPECT_EQ(s.name, "N" + s.id.substr(1));
  }
  EXPECT_TRUE(fs::exists(folder / "p7.json"));
}

}  // namespace
}  // namespace tolvane::app
