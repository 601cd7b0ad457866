/*
 * Tests the speech index from its table up to whole sweeps, against a database in a temporary
 * folder. A sweep test fills the library table, scripts what the helpers do for its media files,
 * runs the sweep and compares stored rows, progress events, log lines or helper calls. A fake
 * runner stands in for ffprobe, ffmpeg and whisper-cli, except in the last test, which starts real
 * processes. The row list cached in the shared AppState has to be dropped when the table changes,
 * so several tests fill it before the step they check.
 */
#include "speech/speech.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>

#include "util/applog.hpp"
#include "helpers/speech_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "index/text.hpp"

namespace tolvane::speech {
namespace {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;
using platform::ProcessOptions;
using platform::ProcessOutput;
using test::arg_after;

// One row of the speech table as plain values. Equality is exact, doubles included, so an expected
// time has to match to the last bit.
struct StoredRow {
  std::string path, name, root;
  double mtime, start, end;
  std::string text;
  bool operator==(const StoredRow&) const = default;
};

// Lets a failed comparison print the row's values. It sits in the type's own namespace so that
// GoogleTest finds it.
std::ostream& operator<<(std::ostream& os, const StoredRow& r) {
  return os << "{" << r.path << ", " << r.name << ", " << r.root << ", " << r.mtime << ", " << r.start << ", "
            << r.end << ", '" << r.text << "'}";
}

// A database folder with helpers to fill the `library` and `speech` tables and read `speech`.
class SpeechDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs = platform::AppDirs::rooted(root.path() / "home");
    auto c = settings::connect_db(dirs, state);
    ASSERT_TRUE(c) << c.error();
    conn = *c;
  }

  void add_library(const std::vector<std::tuple<std::string, std::string, double>>& rows,
                   const std::string& source_root = "/lib") {
    auto t = settings::open_library_table(*conn);
    // The table is made on first use, so a test that doesn't call this helper runs without a
    // library table. The 2 is the vector length and has to agree with the two floats in r.vector
    // and with the batch below.
    if (!*t) *t = *conn->create_table("library", index::library_schema(2));
    std::vector<index::LibraryRow> lib;
    for (const auto& [path, kind, mtime] : rows) {
      index::LibraryRow r;
      r.video_id = settings::path_id(path);
      r.path = path;
      r.name = fs::path(path).filename().string();
      r.kind = kind;
      r.source_root = source_root;
      r.mtime = mtime;
      r.vector = {0.5f, 0.5f};
      lib.push_back(r);
    }
    ASSERT_TRUE((*t)->add(*index::build_library_batch(lib, 2)).ok());
  }

  void add_speech(const std::vector<StoredRow>& rows) {
    auto t = open_speech_table(*conn);
    if (!*t) *t = *conn->create_table(kSpeechTable, *speech_table_schema());
    vecdb::Utf8Array p, n, r, x;
    vecdb::Float64Array m, s, e;
    for (const auto& row : rows) {
      p.push(row.path), n.push(row.name), r.push(row.root), m.push(row.mtime), s.push(row.start), e.push(row.end),
          x.push(row.text);
    }
    // The columns go in by position, so this order has to follow the schema. Swapping two of the
    // same type, such as start and end, would still fit the types and store wrong values.
    auto batch = vecdb::RecordBatch::make(speech_table_schema(), {p, n, r, m, s, e, x});
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_TRUE((*t)->add(*batch).ok());
  }

  std::vector<StoredRow> speech_rows() {
    std::vector<StoredRow> out;
    auto t = open_speech_table(*conn);
    // A missing table and a failed open both read as no rows, so an empty result doesn't tell them
    // apart from an emptied table.
    if (!t || !*t) return out;
    // No sort is asked for. Tests that compare whole lists rely on rows coming back in the order
    // they were added.
    auto batches = settings::query_rows(**t, {"path", "name", "source_root", "mtime", "start", "end", "text"});
    for (const auto& b : *batches)
      for (std::size_t i = 0; i < b.num_rows(); ++i)
        out.push_back({(*settings::string_column(b, "path"))[i], (*settings::string_column(b, "name"))[i],
                       (*settings::string_column(b, "source_root"))[i], (*settings::f64_column(b, "mtime"))[i],
                       (*settings::f64_column(b, "start"))[i], (*settings::f64_column(b, "end"))[i],
                       (*settings::string_column(b, "text"))[i]});
    return out;
  }

  test::TempDir root;
  platform::AppDirs dirs;
  settings::AppState state;
  std::shared_ptr<vecdb::Connection> conn;
};

// ---- The table ----

using SpeechTable = SpeechDb;

// The order is checked along with the types because batches are built by position, as in
// add_speech.
TEST_F(SpeechTable, SchemaHasSevenNonNullColumnsInOrder) {
  const auto schema = speech_table_schema();
  std::vector<std::pair<std::string, vecdb::DataType>> got;
  for (const auto& f : schema->fields()) {
    EXPECT_FALSE(f.nullable) << f.name;
    got.emplace_back(f.name, f.type);
  }
  using T = vecdb::DataType;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, T>>{{"path", T::Utf8},
                                                          {"name", T::Utf8},
                                                          {"source_root", T::Utf8},
                                                          {"mtime", T::Float64},
                                                          {"start", T::Float64},
                                                          {"end", T::Float64},
                                                          {"text", T::Utf8}}));
}

// Three rows go in and two come out. The row with empty text is the mark of a file without speech
// and is skipped, while the one holding a single space stays although its normalized text is
// empty: the raw text decides.
TEST_F(SpeechTable, QueryCachesTheWholeTableAndSkipsPlaceholders) {
  auto empty = query_speech_rows(dirs, state);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)->empty());
  add_speech({{"/v/a.mp4", "a.mp4", "/v", 1, 0, 2.5, "Grüße, WORLD!"},
              {"/v/b.mp4", "b.mp4", "/v", 1, 0, 0, ""},
              {"/v/c.mp4", "c.mp4", "/v", 1, 3, 4, " "}});
  // Still the cached empty list: the table is not read again.
  EXPECT_EQ(query_speech_rows(dirs, state)->get(), empty->get());

  const std::shared_ptr<const SpeechRows> old = *empty;
  clear_speech_rows_cache(state);
  EXPECT_TRUE(old->empty());  // a reader keeps its list after the cache let go
  auto rows = query_speech_rows(dirs, state);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ((*rows)->size(), 2u);
  const SpeechRow& a = (**rows)[0];
  EXPECT_EQ(a.path(), "/v/a.mp4");
  EXPECT_EQ(a.name(), "a.mp4");
  EXPECT_EQ(a.text(), "Grüße, WORLD!");
  EXPECT_EQ(a.text_norm(), index::normalize_search_text("Grüße, WORLD!"));
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.end, 2.5);
  EXPECT_EQ((**rows)[1].text(), " ");
  EXPECT_EQ((**rows)[1].text_norm(), "");
  // The same pointer, not just equal contents, shows that this answer came from the cache.
  EXPECT_EQ(query_speech_rows(dirs, state)->get(), rows->get());
}

TEST_F(SpeechTable, FailedConnectionCachesNothing) {
  // A state of its own, since the fixture's one was already used to connect.
  settings::AppState fresh;
  auto r = query_speech_rows(platform::AppDirs::unresolvable("no data folder"), fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no data folder");
  // A cached empty list would hide the stored rows from later queries, even once a connection
  // works.
  EXPECT_EQ(fresh.speech_rows.get(), nullptr);
}

TEST_F(SpeechTable, DeleteByPredicateAlwaysEmptiesTheCache) {
  ASSERT_TRUE(query_speech_rows(dirs, state));
  ASSERT_NE(state.speech_rows.get(), nullptr);
  EXPECT_TRUE(delete_speech_rows(*conn, state, "path = 'x'"));  // no table: nothing to do, cache still emptied
  EXPECT_EQ(state.speech_rows.get(), nullptr);
  // Deleting must not create the table as a side effect.
  EXPECT_FALSE(*open_speech_table(*conn));

  add_speech({{"/a/it's.mp4", "it's.mp4", "/a", 1, 0, 1, "one"}, {"/b/x.mp4", "x.mp4", "/b", 1, 0, 1, "two"}});
  // Fills the cache again. Without this, the null check after the delete would already hold from
  // the first one.
  ASSERT_TRUE(query_speech_rows(dirs, state));
  EXPECT_TRUE(delete_speech_rows(*conn, state, "source_root = " + settings::quote_sql_literal("/a")));
  EXPECT_EQ(state.speech_rows.get(), nullptr);
  ASSERT_EQ(speech_rows().size(), 1u);
  EXPECT_EQ(speech_rows()[0].path, "/b/x.mp4");
  // Refused by the database: the failure is reported, the rows stay and the cache is still emptied.
  ASSERT_TRUE(query_speech_rows(dirs, state));
  EXPECT_FALSE(delete_speech_rows(*conn, state, "this is not SQL ("));
  EXPECT_EQ(state.speech_rows.get(), nullptr);
  EXPECT_EQ(speech_rows().size(), 1u);
}

// ---- Pure pieces of the pass ----

TEST(SpeechPassPieces, SegmentFilter) {
  // Text outside the brackets is enough to keep a segment, even one that opens with a bracketed
  // note: "[x] y" stays because of the y. Digits and numeral signs such as Ⅻ and ¾ count as
  // content too.
  for (const char* keep : {"hello", "  word  ", "(laughs) then words", "[x] y", "42", "Ⅻ", "你好", "¾"})
    EXPECT_TRUE(keep_segment(keep)) << keep;
  // These hold nothing beyond bracketed notes, music signs, punctuation or white space. The last
  // entry is the UTF-8 form of the ideographic space U+3000, so trimming ASCII blanks would not be
  // enough.
  for (const char* drop : {"", "   ", "[Music]", " [BLANK_AUDIO] ", "(laughs)", "(a) (b)", "...", "♪", "♪ ♫ ♪",
                           "- !?", "\xE3\x80\x80"})
    EXPECT_FALSE(keep_segment(drop)) << drop;
}

TEST(SpeechPassPieces, ThreadCountIsHalfTheProcessorsWithinTwoToEight) {
  // Half is rounded down and then clamped: 5 gives 2, 6 gives 3, and 32 gives 16, which is cut to
  // 8. Zero, which the standard library reports when the count is unknown, still gives 2.
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {12, 6}, {16, 8}, {32, 8}};
  for (auto [logical, want] : cases) EXPECT_EQ(sweep_thread_count(logical), want) << logical;
}

TEST(SpeechPassPieces, ProgressPayloadKeepsItsKeyOrder) {
  // The payload is compared as text, so key order and the escaping of quotes in a file name both
  // count.
  EXPECT_EQ(speech_progress_json({1, 3, "b \"x\".mp4"}), R"({"done":1,"total":3,"file":"b \"x\".mp4"})");
  EXPECT_EQ(speech_progress_json({3, 3, ""}), R"({"done":3,"total":3,"file":""})");
}

// ---- Sweeps with fake helpers ----

// What the fake helpers do for one media path.
struct Script {
  // The two CannotStart kinds make the runner return an error, while WhisperFails is a program
  // that ran and exited with 1. The sweep tells them apart: a helper that can't start leaves no
  // row, a failed run leaves a placeholder row.
  enum Kind { Transcript, NoAudio, WhisperFails, ProbeCannotStart, WhisperCannotStart } kind = Transcript;
  std::string transcript = R"({"transcription":[]})";
};

// Adds a sweep environment to the database fixture: a removable model file, the fake runner,
// recorded progress events, a fixed processor count and a sink on the pass's logger. Tests change
// single members of env before they start a sweep.
class SpeechSweep : public SpeechDb {
 protected:
  void SetUp() override {
    // Has to come first, because the dirs used below are set there.
    SpeechDb::SetUp();
    model = root.path() / "ggml-base.bin";
    (void)util::write_file(model, "model");
    env = std::make_shared<SpeechPassEnv>();
    env->dirs = dirs;
    env->state = &state;
    env->transcribe.dirs = dirs;
    // Looks at the disk when called, so a model deleted in the middle of a sweep is missed at the
    // next lookup.
    env->transcribe.model_file = [this]() -> std::optional<fs::path> {
      if (fs::exists(model)) return model;
      return std::nullopt;
    };
    env->transcribe.runner = &runner;
    // The hook runs after the event is stored, so it can tell from events.size() which event it is
    // at.
    env->emit = [this](std::string_view name, std::string_view json) {
      EXPECT_EQ(name, "speech-progress");
      events.emplace_back(json);
      if (on_event) on_event();
    };
    env->logical_processors = [] { return 12u; };
    // Keeps the last 64 messages. The pattern %v leaves out time and level, so lines can be
    // compared whole.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%v");
    util::applog::logger("tolvane_lib::index::speech")->sinks().push_back(sink);
  }
  void TearDown() override {
    // The logger is looked up by name and outlives the fixture, so a sink left behind would go on
    // collecting lines from later tests.
    auto& sinks = util::applog::logger("tolvane_lib::index::speech")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }

  // Creates the media file (the transcription checks that it exists) and its script.
  std::string media(const std::string& name, Script s = {}) {
    const fs::path p = root.path() / "media" / name;
    fs::create_directories(p.parent_path());
    (void)util::write_file(p, "media");
    // Keyed by the full path, the same string that the library row carries.
    scripts[p.string()] = std::move(s);
    return p.string();
  }

  // Plays all three helpers, told apart by argv[0]. ffprobe and ffmpeg name the media file itself,
  // but whisper-cli gets a WAV path alone, so the ffmpeg step records which media file its WAV
  // came from and the whisper-cli step looks that up. A path without a script makes at() throw.
  Result<ProcessOutput> handle(const ProcessOptions& o) {
    std::lock_guard l(mu);
    const std::string prog = o.argv[0];
    if (prog == "ffprobe") {
      const Script& s = scripts.at(o.argv.back().substr(5));  // after "file:"
      if (s.kind == Script::ProbeCannotStart) return Error{"ffprobe: program not found"};
      // Output with a line in it stands for an audio stream, empty output for none.
      return ProcessOutput{0, 0, s.kind == Script::NoAudio ? "" : "0\n", ""};
    }
    if (prog == "ffmpeg") {
      (void)util::write_file(o.argv.back(), "RIFF....WAVE");
      // Takes the five characters of "file:" off the input, to match the keys of scripts.
      wav_to_media[o.argv.back()] = arg_after(o.argv, "-i").substr(5);
      return ProcessOutput{0, 0, "", ""};
    }
    threads_seen = arg_after(o.argv, "-t");
    const Script& s = scripts.at(wav_to_media.at(arg_after(o.argv, "-f")));
    if (s.kind == Script::WhisperCannotStart) return Error{"whisper-cli: program not found"};
    if (s.kind == Script::WhisperFails) return ProcessOutput{1, 0, "", "bad audio"};
    (void)util::write_file(arg_after(o.argv, "-of") + ".json", s.transcript);
    return ProcessOutput{0, 0, "", ""};
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    // The formatter ends a message with a line break, which is taken off so that tests compare the
    // bare text.
    for (auto line : sink->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }

  fs::path model;
  std::shared_ptr<SpeechPassEnv> env;
  std::mutex mu;
  std::map<std::string, Script> scripts;
  std::map<std::string, std::string> wav_to_media;
  std::string threads_seen;
  test::FakeRunner runner{[this](const ProcessOptions& o) { return handle(o); }};
  std::vector<std::string> events;
  // Empty unless a test sets it; it runs inside the sweep, between two of its steps.
  std::function<void()> on_event;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Builds whisper-cli's JSON from {from, to, text} with offsets in milliseconds. {0, 1500, "x"}
// ends up in the table as start 0 and end 1.5.
std::string segments_json(const std::vector<std::tuple<int, int, std::string>>& segs) {
  util::json list = util::json::array();
  for (const auto& [from, to, text] : segs) list.push_back({{"offsets", {{"from", from}, {"to", to}}}, {"text", text}});
  return util::json{{"transcription", list}}.dump();
}

TEST_F(SpeechSweep, WithoutLibraryTableNothingHappens) {
  // This row has no library entry, yet it must survive: a missing library table isn't the same as
  // one without clips, which does empty the speech table.
  add_speech({{"/gone.mp4", "gone.mp4", "/", 1, 0, 1, "kept"}});
  ASSERT_TRUE(speech_sweep(*env));
  EXPECT_EQ(speech_rows().size(), 1u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(runner.calls().empty());
}

// The clips are added out of order and one of them twice, with mtimes 10 and 99. The sweep goes by
// path, finds four distinct clips in six library rows and stores 10, the mtime of the first entry.
TEST_F(SpeechSweep, TranscribesClipFilesInPathOrderAndMarksSilentAndFailedFiles) {
  const std::string c = media("c-fails.mp4", {Script::WhisperFails});
  // Two of the four segments stay: [Music] and ♪ are filtered out. The first text is trimmed, and
  // its end of 1500 ms becomes 1.5 s.
  const std::string a = media("a-talk.mp4", {Script::Transcript, segments_json({{0, 1500, " Hello there "},
                                                                                {1500, 2500, "[Music]"},
                                                                                {2500, 4000, "♪"},
                                                                                {4000, 5000, "(laughs) ok"}})});
  const std::string b = media("b-mute.mp4", {Script::NoAudio});
  const std::string d = media("d-only-music.mp4", {Script::Transcript, segments_json({{0, 900, "[Music]"}})});
  add_library({{c, "clip", 30}, {a, "clip", 10}, {a, "clip", 99}, {b, "clip", 20}, {d, "clip", 40}, {"/p.jpg", "image", 1}});
  ASSERT_TRUE(query_speech_rows(dirs, state));  // cached empty; the sweep's writes must clear it

  ASSERT_TRUE(speech_sweep(*env));
  // An event comes before its file is worked on and gives the number already finished. The closing
  // one has done equal to total and an empty file name.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"done":0,"total":4,"file":"a-talk.mp4"})",
                                              R"({"done":1,"total":4,"file":"b-mute.mp4"})",
                                              R"({"done":2,"total":4,"file":"c-fails.mp4"})",
                                              R"({"done":3,"total":4,"file":"d-only-music.mp4"})",
                                              R"({"done":4,"total":4,"file":""})"}));
  // b has no sound, c failed in whisper-cli and d had nothing worth keeping. Each gets one row
  // with times 0 and empty text, which marks the file as handled so that the next sweep passes it
  // by.
  EXPECT_EQ(speech_rows(), (std::vector<StoredRow>{
                               {a, "a-talk.mp4", "/lib", 10, 0, 1.5, "Hello there"},
                               {a, "a-talk.mp4", "/lib", 10, 4, 5, "(laughs) ok"},
                               {b, "b-mute.mp4", "/lib", 20, 0, 0, ""},
                               {c, "c-fails.mp4", "/lib", 30, 0, 0, ""},
                               {d, "d-only-music.mp4", "/lib", 40, 0, 0, ""},
                           }));
  // Half of the fixture's twelve processors.
  EXPECT_EQ(threads_seen, "6");
  auto rows = query_speech_rows(dirs, state);
  // Five rows are stored, but the three placeholders don't reach readers. Getting two here also
  // shows that the empty list cached before the sweep was dropped.
  ASSERT_EQ((*rows)->size(), 2u);

  const auto lines = log_lines();
  EXPECT_EQ(lines.front(), "speech index: 4 videos to transcribe");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "speech index: " + c + ": Transcription failed: bad audio"),
            lines.end());
  const auto info_of = [&](const std::string& path, int n) {
    const std::string prefix = "speech index: " + path + " -> " + std::to_string(n) + " segments in ";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      // After the prefix come exactly four characters, as in "0.0s". A file that took ten seconds
      // or longer wouldn't match.
      return l.rfind(prefix, 0) == 0 && l.size() == prefix.size() + 4 && l[prefix.size() + 1] == '.' && l.back() == 's';
    });
  };
  EXPECT_TRUE(info_of(a, 2));
  EXPECT_TRUE(info_of(b, 0));
  EXPECT_TRUE(info_of(c, 0));
  EXPECT_TRUE(info_of(d, 0));

  // Every file counts as done now: the next sweep does nothing and says nothing.
  events.clear();
  // An unchanged count later shows that not even ffprobe is started for a handled file.
  const auto calls = runner.calls().size();
  ASSERT_TRUE(speech_sweep(*env));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(runner.calls().size(), calls);
}

// A helper that can't start says nothing about the file, so no placeholder is written and the file
// stays open. It doesn't end the sweep either: c comes after a and b and is still transcribed.
TEST_F(SpeechSweep, HelpersThatCannotStartLeaveTheFileForTheNextSweep) {
  const std::string a = media("a.mp4", {Script::ProbeCannotStart});
  const std::string b = media("b.mp4", {Script::WhisperCannotStart});
  const std::string c = media("c.mp4", {Script::Transcript, segments_json({{0, 1000, "fine"}})});
  add_library({{a, "clip", 1}, {b, "clip", 1}, {c, "clip", 1}});
  ASSERT_TRUE(speech_sweep(*env));
  ASSERT_EQ(speech_rows().size(), 1u);
  EXPECT_EQ(speech_rows()[0].path, c);
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "speech index: " + a + ": ffprobe failed to start: ffprobe: program not found"),
            lines.end());
  for (const std::string& p : {a, b}) {  // no row, but the file's line is written
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with("speech index: " + p + " -> 0 segments in "); }),
              1) << p;
  }

  // Mended: both are transcribed by the next sweep.
  scripts[a] = {Script::Transcript, segments_json({{0, 1000, "probe ok"}})};
  scripts[b] = {Script::NoAudio};
  events.clear();
  ASSERT_TRUE(speech_sweep(*env));
  // c has its row already, so the total is 2.
  EXPECT_EQ(events.front(), R"({"done":0,"total":2,"file":"a.mp4"})");
  std::vector<std::string> texts;
  for (const auto& r : speech_rows()) texts.push_back(r.path + "=" + r.text);
  // In order of writing, not of path: c was stored by the first sweep, a and b by the second. b is
  // now a file without sound and gets a placeholder.
  EXPECT_EQ(texts, (std::vector<std::string>{c + "=fine", a + "=probe ok", b + "="}));
}

TEST_F(SpeechSweep, StaleRowsAreDeletedAndChangedFilesRedone) {
  const std::string same = media("same.mp4", {Script::Transcript, segments_json({{0, 1000, "new"}})});
  const std::string moved = media("moved.mp4", {Script::Transcript, segments_json({{0, 1000, "new"}})});
  // Against the stored mtime of 100, a difference of 0.5 s still counts as the same file and 0.6 s
  // as a changed one.
  add_library({{same, "clip", 100.5}, {moved, "clip", 100.6}});
  std::vector<StoredRow> stored = {{same, "same.mp4", "/lib", 100, 0, 1, "old"},
                                   {moved, "moved.mp4", "/lib", 100, 0, 1, "old"},
                                   {"/gone/it's.mp4", "it's.mp4", "/gone", 5, 0, 1, "gone"}};
  // With the path that holds an apostrophe, 451 stale rows have to go, so the delete has to cope
  // with many paths and quote them.
  for (int i = 0; i < 450; ++i) stored.push_back({"/gone/" + std::to_string(i) + ".mp4", "x", "/gone", 1, 0, 1, "x"});
  add_speech(stored);

  ASSERT_TRUE(speech_sweep(*env));
  // The first file keeps its old text and also its old mtime of 100: a row within the tolerance
  // isn't rewritten.
  EXPECT_EQ(speech_rows(), (std::vector<StoredRow>{{same, "same.mp4", "/lib", 100, 0, 1, "old"},
                                                   {moved, "moved.mp4", "/lib", 100.6, 0, 1, "new"}}));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(SpeechSweep, PhotosOnlyLibraryEmptiesTheTableWithoutEvents) {
  add_library({{"/p/1.jpg", "image", 1}});
  add_speech({{"/v/a.mp4", "a.mp4", "/v", 1, 0, 1, "x"}});
  // Puts the row in the cache, so the null check at the end means that the sweep cleared it.
  ASSERT_TRUE(query_speech_rows(dirs, state));
  ASSERT_TRUE(speech_sweep(*env));
  EXPECT_TRUE(speech_rows().empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state.speech_rows.get(), nullptr);
}

TEST_F(SpeechSweep, ModelRemovedMidSweepStopsBeforeTheNextFile) {
  const std::string a = media("a.mp4", {Script::Transcript, segments_json({{0, 1000, "one"}})});
  const std::string b = media("b.mp4", {Script::Transcript, segments_json({{0, 1000, "two"}})});
  add_library({{a, "clip", 1}, {b, "clip", 1}});
  // The first event comes before a is transcribed, so the model is already gone when a needs it.
  on_event = [&] {
    if (events.size() == 1) fs::remove(model);
  };
  ASSERT_TRUE(speech_sweep(*env));
  // a's transcription failed on the missing model: no row, and b was not started.
  EXPECT_TRUE(speech_rows().empty());
  // The closing event says 2 of 2 although nothing was transcribed: it marks the end of the sweep,
  // not the number of files handled.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"done":0,"total":2,"file":"a.mp4"})",
                                              R"({"done":2,"total":2,"file":""})"}));
}

TEST_F(SpeechSweep, PassNeedsTheModelAndStartsTheTextVectorPassWhenItEnds) {
  index::PassFlags flags;
  std::vector<std::function<void()>> tasks;
  // Tasks are collected instead of run, so the pass still counts as running at the second start
  // call and the test decides when its body executes.
  env->spawn = [&](std::function<void()> t) { tasks.push_back(std::move(t)); };
  int textvec = 0;
  env->start_textvec = [&] {
    // Checked from inside the callback: the pass has to give up its running flag before the
    // text-vector pass starts.
    EXPECT_FALSE(flags.running.load());
    ++textvec;
  };
  const std::string a = media("a.mp4", {Script::Transcript, segments_json({{0, 1000, "one"}})});
  add_library({{a, "clip", 1}});

  fs::remove(model);
  // The refusal must leave both flags alone. A running flag left set here would turn away later
  // starts.
  EXPECT_FALSE(start_speech_pass(env, flags));
  EXPECT_FALSE(flags.running.load());
  EXPECT_FALSE(flags.run_again.load());
  EXPECT_TRUE(tasks.empty());

  (void)util::write_file(model, "model");
  EXPECT_TRUE(start_speech_pass(env, flags));
  EXPECT_FALSE(start_speech_pass(env, flags));  // running: one more sweep only
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  // The follow-up starts once for the whole task, not once per sweep.
  EXPECT_EQ(textvec, 1);
  EXPECT_EQ(events.size(), 2u);  // the second sweep found nothing to do
  EXPECT_EQ(speech_rows().size(), 1u);

  // A failing sweep still ends the task and starts the text-vector pass.
  env->dirs = platform::AppDirs::unresolvable("no folder");
  // Drops the open connection, so the sweep has to connect again, this time with dirs that have no
  // folder.
  state.db.clear();
  EXPECT_TRUE(start_speech_pass(env, flags));
  tasks[1]();
  EXPECT_EQ(textvec, 2);
  const auto lines = log_lines();
  EXPECT_EQ(lines.back(), "speech index pass failed: no folder");
}

// ---- End to end: generated videos, real ffmpeg and ffprobe, the whisper-cli stand-in ----

TEST_F(SpeechSweep, EndToEndOverGeneratedVideos) {
  const std::string talk = (root.path() / "media" / "talk.mp4").string();
  // The leading dash puts this file before talk.mp4 in path order, so its row comes first although
  // the library lists it second.
  const std::string mute = (root.path() / "media" / "-mute.mp4").string();
  fs::create_directories(root.path() / "media");
  ASSERT_TRUE(test::make_video(talk, true));
  ASSERT_TRUE(test::make_video(mute, false));
  test::write_script(model, "transcript", segments_json({{0, 400, " A tone. "}, {400, 480, "[Music]"}}));
  env->transcribe.runner = nullptr;  // real processes
  env->transcribe.whisper_cli = test::whisper_stand_in();
  add_library({{talk, "clip", settings::file_mtime_secs(talk)}, {mute, "clip", settings::file_mtime_secs(mute)}});

  ASSERT_TRUE(speech_sweep(*env));
  const auto rows = speech_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (StoredRow{mute, "-mute.mp4", "/lib", settings::file_mtime_secs(mute), 0, 0, ""}));
  EXPECT_EQ(rows[1], (StoredRow{talk, "talk.mp4", "/lib", settings::file_mtime_secs(talk), 0, 0.4, "A tone."}));
  auto found = query_speech_rows(dirs, state);
  ASSERT_EQ((*found)->size(), 1u);
  EXPECT_EQ((**found)[0].text_norm(), "a tone");
  // whisper-cli ran once, for the file with sound.
  auto calls = util::read_file(model.string() + ".calls");
  ASSERT_TRUE(calls);
  ASSERT_NE(calls->find("cwd="), std::string::npos);
  // First and last match at the same place mean a single match, so a single run.
  EXPECT_EQ(calls->find("cwd="), calls->rfind("cwd="));
  EXPECT_TRUE(test::files_in(*dirs.local_data() / "asr").empty());
}

}  // namespace
}  // namespace tolvane::speech
