// The frame listing and batch writer shared by the captions and text-recognition passes.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "ocr/ocr.hpp"
#include "speech/speech.hpp"
#include "util/files.hpp"

namespace tolvane::captions {
namespace {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;

// One moment of a clip, as library() stores it. Frames with the same path share a clip and differ
// in t and thumb.
struct Frame {
  std::string path;
  double t;
  double mtime;
  std::string thumb;  // relative to the temp folder, or absolute
  // When false, the row is stored but no file is written, so the listing meets a frame whose
  // thumbnail is missing.
  bool make_thumb = true;
};

// Holds one temp folder, one app state and one connection for a test. Helpers write rows through
// conn, while the cached queries are given dirs and state, so both sides have to reach the same
// database.
class TextTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app folders sit in a subfolder, which keeps the thumbnails written directly under the
    // temp folder apart from them.
    dirs = platform::AppDirs::rooted(tmp.path() / "home");
    conn = *settings::connect_db(dirs, state);
  }

  // Turns "a1.jpg" into a path in the temp folder and leaves empty or absolute names alone.
  // Library rows, text rows and expectations all go through it, because a frame and its text are
  // matched by this string.
  std::string thumb_path(const std::string& name) {
    return name.empty() || name[0] == '/' ? name : (tmp.path() / name).string();
  }

  // Stores the frames as rows, with their thumbnail files, in the order given; a test about
  // duplicate thumbnails relies on that order.
  vecdb::Table library(const std::vector<Frame>& frames) {
    auto t = settings::open_library_table(*conn);
    // Opening can fail, or succeed without finding a table, hence the two tests before the double
    // dereference. In either case a table is created for vectors of width 2, the width of the
    // vector put in the rows below.
    vecdb::Table table = (t && *t) ? **t : *conn->create_table("library", index::library_schema(2));
    std::vector<index::LibraryRow> rows;
    for (const auto& f : frames) {
      index::LibraryRow r;
      r.video_id = settings::path_id(f.path);
      r.path = f.path;
      r.name = fs::path(f.path).filename().string();
      r.kind = "clip";
      r.source_root = "/lib";
      r.t = f.t;
      r.mtime = f.mtime;
      r.thumb = thumb_path(f.thumb);
      r.vector = {0.5f, 0.5f};
      if (f.make_thumb) {
        EXPECT_TRUE(util::write_file(r.thumb, "jpeg").ok());
      }
      rows.push_back(r);
    }
    // With no frames the table exists but stays empty, and no batch is built from zero rows.
    if (!rows.empty()) {
      EXPECT_TRUE(table.add(*index::build_library_batch(rows, 2)).ok());
    }
    return table;
  }

  // Fills the captions table from thumbnail, mtime and text. All rows carry the path /v.mp4, which
  // no library frame uses, so a match can come only from the thumbnail and the mtime.
  vecdb::Table text_table(const std::vector<std::tuple<std::string, double, std::string>>& rows) {
    vecdb::Table table = *open_or_create_text_table(*conn, kCaptionsTable);
    std::vector<FrameText> out;
    for (const auto& [thumb, mtime, text] : rows) out.push_back({"/v.mp4", "v.mp4", "/lib", thumb_path(thumb), mtime, 0, text});
    EXPECT_TRUE(write_text_rows(table, out).ok());
    return table;
  }

  // A multiset keeps repeats, so a row stored twice would show in the comparison instead of being
  // merged away.
  std::multiset<std::string> stored_thumbs(const vecdb::Table& table) {
    std::multiset<std::string> out;
    const auto batches = settings::query_rows(table, {"thumb"});
    for (const auto& b : *batches)
      for (std::size_t i = 0; i < b.num_rows(); ++i) out.insert((*settings::string_column(b, "thumb"))[i]);
    return out;
  }

  // Declared first and therefore destroyed last, so the folder outlives the state and the
  // connection that use it.
  test::TempDir tmp;
  platform::AppDirs dirs;
  settings::AppState state;
  std::shared_ptr<vecdb::Connection> conn;
};

// Covers both directions of the comparison in one listing: text rows without a current frame are
// deleted, and frames without a current text are returned.
TEST_F(TextTables, StaleRowsGoAndFramesWithoutUpToDateRowsComeBackInPathThenTimeOrder) {
  auto lib = library({{"/v/a.mp4", 5, 100, "a5.jpg"},
                      {"/v/a.mp4", 1, 100, "a1.jpg"},
                      {"/v/B.mp4", 0, 200, "b0.jpg"},
                      {"/v/c.mp4", 0, 300, "c0.jpg"},
                      {"/v/c.mp4", 2, 300, "c2.jpg"},
                      {"/v/d.mp4", 0, 400, "gone.jpg", false}});
  // The tolerance includes its limit: for a1, 100.5 - 100 = 0.5 still counts as the same file,
  // while for c0, 300.5001 - 300 is just over 0.5, so that row is deleted and the frame is listed
  // again.
  auto text = text_table({{"a1.jpg", 100.5, "up to date (exactly 0.5 off)"},
                          {"c0.jpg", 300.5001, "stale: the file changed"},
                          {"c2.jpg", 300, ""},
                          {"gone.jpg", 400, "the frame's thumbnail is missing; the row stays"},
                          {"left.jpg", 1, "the frame left the library"}});
  auto r = frames_to_process(lib, text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stale_found);
  std::vector<std::string> got;
  for (const auto& f : r->frames) got.push_back(fs::path(f.thumb).filename().string());
  // Upper case sorts first; c2 has a row with empty text and counts as done.
  EXPECT_EQ(got, (std::vector<std::string>{"b0.jpg", "a5.jpg", "c0.jpg"}));
  // The row of gone.jpg survives although its frame is not listed: a missing thumbnail keeps a
  // frame out of the work but does not make its text stale. The rows of c0 and left are gone.
  EXPECT_EQ(stored_thumbs(text), (std::multiset<std::string>{thumb_path("a1.jpg"), thumb_path("c2.jpg"),
                                                             thumb_path("gone.jpg")}));
  const PendingFrame& b = r->frames[0];
  EXPECT_EQ(b.path, "/v/B.mp4");
  EXPECT_EQ(b.name, "B.mp4");
  EXPECT_EQ(b.source_root, "/lib");
  EXPECT_EQ(b.mtime, 200);

  // A second listing finds nothing stale.
  auto again = frames_to_process(lib, text);
  // The first call already deleted the stale rows. No text was written for the three listed frames
  // since, so they are returned again.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->stale_found);
  EXPECT_EQ(again->frames.size(), 3u);
}

// The library is empty, so all 450 rows are stale, and the quote in each path would end an SQL
// string early if the delete filter did not escape it.
TEST_F(TextTables, ManyStaleRowsAndQuotesInPathsAreAllDeleted) {
  auto lib = library({});
  std::vector<std::tuple<std::string, double, std::string>> rows;
  // The names are absolute, so thumb_path stores them as they are. No such files are created; only
  // the text rows matter here.
  for (int i = 0; i < 450; ++i) rows.emplace_back("/t/o'neil " + std::to_string(i) + ".jpg", 1, "x");
  auto text = text_table(rows);
  auto r = frames_to_process(lib, text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->stale_found);
  EXPECT_TRUE(r->frames.empty());
  EXPECT_TRUE(stored_thumbs(text).empty());
}

// Two clips point at the same thumbnail. Since texts are matched by thumbnail, one frame is
// enough, and the row added second supplies its path.
TEST_F(TextTables, DuplicateThumbsGiveOneFrameTheLastReadAndThumbsWithNulAreSkipped) {
  // The NUL frame's thumbnail file is written under the name before the NUL.
  auto lib = library({{"/v/first.mp4", 0, 1, "same.jpg"},
                      {"/v/second.mp4", 0, 1, "same.jpg"},
                      {"/v/nul.mp4", 0, 1, thumb_path("nul.jpg") + std::string("\0.png", 5)}});
  // Makes sure the file is there, so the frame cannot have been left out merely because its
  // thumbnail is missing.
  ASSERT_TRUE(fs::exists(tmp.path() / "nul.jpg"));
  auto text = text_table({});
  auto r = frames_to_process(lib, text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->frames.size(), 1u);
  EXPECT_EQ(r->frames[0].path, "/v/second.mp4");
  EXPECT_FALSE(r->stale_found);
}

// A `library` read that lacks a column must not look like frames without rows, which would
// delete every stored text.
TEST_F(TextTables, ALibraryReadLackingAColumnFailsAndDeletesNothing) {
  // Each round builds its own database with one column left out, so the tables of one round do not
  // clash with those of the next.
  for (const char* dropped : {"thumb", "mtime", "t", "source_root"}) {
    SCOPED_TRACE(dropped);
    test::TempDir db_dir;
    auto c = *vecdb::Connection::open(db_dir.path());
    std::vector<vecdb::Field> fields;
    std::vector<vecdb::Column> cols;
    for (const char* name : {"path", "name", "source_root", "thumb"}) {
      // The string_view makes this compare characters; two plain char pointers would be compared
      // by address.
      if (std::string_view(name) == dropped) continue;
      fields.push_back(vecdb::Field::utf8(name));
      vecdb::Utf8Array a;
      a.push(std::string(name) == "thumb" ? thumb_path("k.jpg") : "/v/k.mp4");
      cols.push_back(a);
    }
    for (const char* name : {"mtime", "t"}) {
      if (std::string_view(name) == dropped) continue;
      fields.push_back(vecdb::Field::float64(name));
      vecdb::Float64Array a;
      // Matches the mtime of 7 in the text row below. With all columns present that row would be
      // up to date, so only the missing column could lead to its deletion.
      a.push(7);
      cols.push_back(a);
    }
    vecdb::Schema schema(fields);
    auto lib = *c->create_table("library", schema, *vecdb::RecordBatch::make(schema, cols));
    vecdb::Table text = *open_or_create_text_table(*c, kOcrTable);
    std::vector<FrameText> rows{{"/v/k.mp4", "k.mp4", "/lib", thumb_path("k.jpg"), 7, 0, "kept"}};
    ASSERT_TRUE(write_text_rows(text, rows).ok());
    auto r = frames_to_process(lib, text);
    ASSERT_FALSE(r);
    // The message has to name the column that was left out.
    EXPECT_NE(r.error().find(dropped), std::string::npos) << r.error();
    EXPECT_EQ(stored_thumbs(text).size(), 1u);
  }
}

// The writer takes its list by reference and clears it once the rows are stored, so a caller can
// keep adding to the same list and retry after a failure without losing rows.
TEST_F(TextTables, WriterEmptiesTheListOnSuccessOnlyAndReadersSkipEmptyTexts) {
  vecdb::Table table = *open_or_create_text_table(*conn, kCaptionsTable);
  std::vector<FrameText> none;
  // An empty list counts as success and adds no row.
  EXPECT_TRUE(write_text_rows(table, none).ok());
  EXPECT_EQ(*table.count_rows(), 0);

  std::vector<FrameText> rows{{"/v/a.mp4", "a.mp4", "/lib", "/t/1.jpg", 1, 2.5, "A Dog, Running!"},
                              {"/v/a.mp4", "a.mp4", "/lib", "/t/2.jpg", 1, 3.5, ""}};
  ASSERT_TRUE(write_text_rows(table, rows).ok());
  EXPECT_TRUE(rows.empty());
  auto read = read_text_rows(table);
  ASSERT_TRUE(read);
  // The second row has an empty text, so it is not returned here, though such a row still marks
  // its frame as done for frames_to_process.
  ASSERT_EQ((*read)->size(), 1u);
  // The normalized text is in lower case and without punctuation.
  EXPECT_EQ((**read)[0].text_norm(), "a dog running");
  EXPECT_EQ((**read)[0].t, 2.5);

  // A table of another shape refuses the append; the rows stay for a later try.
  vecdb::Schema other({vecdb::Field::utf8("thumb")});
  auto wrong = *conn->create_table("wrong", other);
  std::vector<FrameText> kept{{"/v/a.mp4", "a.mp4", "/lib", "/t/3.jpg", 1, 0, "x"}};
  EXPECT_FALSE(write_text_rows(wrong, kept).ok());
  EXPECT_EQ(kept.size(), 1u);
}

// Waits until the thread is asleep (on the lock it was let to run into), at most 10 s.
void wait_until_asleep(const std::atomic<long>& tid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Zero means that the thread has not stored its id yet.
    if (const long id = tid.load()) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The thread name stands in parentheses and may itself contain spaces or a closing one, so
      // the last one is searched for; the state letter follows after one space. If the file could
      // not be read, the line is empty and the loop tries again.
      const auto end_of_name = line.rfind(')');
      if (end_of_name != std::string::npos && line.substr(end_of_name + 2, 1) == "S") return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Records the failure without leaving the test, so the caller still opens the gate and joins the
  // thread.
  ADD_FAILURE() << "the reader never waited";
}

// A row cache's fill is held at the connection while a cache is emptied: emptying its own slot
// keeps the fill out of it, emptying another state's slot does not.
TEST_F(TextTables, ARowCacheKeepsAFillUnlessItsOwnSlotWasEmptiedMeanwhile) {
  // Bundles what differs between the caches, so that one loop can run the same race on all of
  // them.
  struct Cache {
    const char* name;
    std::function<bool(settings::AppState&)> fill;
    std::function<void(settings::AppState&)> clear;
    std::function<bool(settings::AppState&)> kept;
  };
  const std::vector<Cache> caches{
      {"captions", [&](settings::AppState& s) { return query_caption_rows(dirs, s).ok(); }, clear_caption_rows_cache,
       [](settings::AppState& s) { return s.caption_rows.get() != nullptr; }},
      {"ocr", [&](settings::AppState& s) { return ocr::query_ocr_rows(dirs, s).ok(); }, ocr::clear_ocr_rows_cache,
       [](settings::AppState& s) { return s.ocr_rows.get() != nullptr; }},
      {"speech", [&](settings::AppState& s) { return speech::query_speech_rows(dirs, s).ok(); },
       speech::clear_speech_rows_cache, [](settings::AppState& s) { return s.speech_rows.get() != nullptr; }},
  };
  for (const auto& c : caches) {
    for (const bool own : {false, true}) {
      // The round before may have left a filled slot. The fill would then be answered from it and
      // never reach the lock.
      c.clear(state);
      settings::AppState other;
      std::atomic<long> tid{0};
      // Taken before the thread starts, so the fill cannot get through the database read before
      // the cache is emptied.
      std::unique_lock gate(state.db.mutex());
      std::thread reader([&] {
        // The kernel's thread id names the folder under /proc/self/task; std::thread::id offers no
        // portable way to get it.
        tid = ::syscall(SYS_gettid);
        EXPECT_TRUE(c.fill(state)) << c.name;
      });
      wait_until_asleep(tid);
      // Runs while the fill is stuck at the gate, so the emptying falls between the start of the
      // fill and its attempt to store the result.
      c.clear(own ? state : other);
      gate.unlock();
      reader.join();
      // With own set, the fill still succeeds for its caller but its rows are not kept, since they
      // may predate the emptying.
      EXPECT_EQ(c.kept(state), !own) << c.name << (own ? ": emptied meanwhile" : ": another state emptied");
    }
  }
}

TEST_F(TextTables, DeletionsEmptyTheirCacheAndAbsentTablesAreNoError) {
  // No tables: deletions do nothing and still empty the caches.
  state.caption_rows.set(std::make_shared<const std::vector<settings::TextRow>>());
  state.ocr_rows.set(std::make_shared<const std::vector<settings::TextRow>>());
  EXPECT_TRUE(delete_caption_rows(*conn, state, "thumb = 'x'"));
  EXPECT_TRUE(ocr::delete_ocr_rows(*conn, state, "thumb = 'x'"));
  EXPECT_FALSE(state.caption_rows.get());
  EXPECT_FALSE(state.ocr_rows.get());

  text_table({{"a.jpg", 1, "one"}, {"b.jpg", 1, "two"}});
  auto before = query_caption_rows(dirs, state);
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)->size(), 2u);
  // The path becomes part of a filter expression and so has to be quoted as a literal.
  EXPECT_TRUE(delete_caption_rows(*conn, state, "thumb = " + settings::quote_sql_literal(thumb_path("a.jpg"))));
  EXPECT_EQ((*before)->size(), 2u);  // a list handed out earlier stays intact
  EXPECT_EQ((*query_caption_rows(dirs, state))->size(), 1u);
  // The query above filled the slot again. A filter that matches no row is still a success and
  // still empties it.
  EXPECT_TRUE(delete_caption_rows(*conn, state, "thumb = 'no such'"));
  EXPECT_FALSE(state.caption_rows.get());
}

}  // namespace
}  // namespace tolvane::captions
