// Indexing a folder again through the window's command: files that left the folder or changed
// leave every index table, so that no search finds words of a file that is gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "captions/captions.hpp"
#include "faces/table.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "ocr/ocr.hpp"
#include "platform/process.hpp"
#include "settings/db.hpp"
#include "speech/speech.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;
using util::json;

// One frame of ffmpeg's generated colour source becomes the picture. The "file:" prefix names the
// protocol outright, so nothing in the path is read as one. A failed ASSERT ends just this
// function and marks the test failed; the caller runs on.
void picture(const fs::path& out, const char* colour) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=64x48",
            "-frames:v", "1", "file:" + out.string()};
  auto r = platform::run_process(o);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
}

// tmp is declared first because ctx and root are initialised from its path, and members are built
// in order of declaration.
struct IndexSourceTest : ::testing::Test {
  test::TempDir tmp;
  CommandContext ctx{std::make_shared<settings::AppState>(), platform::AppDirs::rooted(tmp.path())};
  fs::path root = tmp.path() / "Photos";

  void SetUp() override {
    const fs::path fixtures = fs::path(TOLVANE_TEST_FIXTURES) / "resources" / "models";
    fs::create_directories(tmp.path() / "data" / "models");
    // The model and the catalogue come from the same fixtures, because a model file whose size
    // differs from the catalogue's counts as not installed.
    fs::copy(fixtures / "siglip-b16", tmp.path() / "data" / "models" / "siglip-b16", fs::copy_options::recursive);
    ctx.model_catalogue = test::catalogue_sized_like(fixtures);
    fs::create_directories(root);
  }

  std::shared_ptr<vecdb::Connection> db() { return settings::connect_db(ctx.dirs, *ctx.state).value(); }

  // The library's frames as the text passes list them.
  std::vector<captions::PendingFrame> frames() {
    std::vector<captions::PendingFrame> out;
    // The first value() unwraps the result and the second the optional table, so the folder has to
    // be indexed before frames() is called.
    auto library = settings::open_library_table(*db()).value().value();
    const auto batches = settings::query_rows(library, {"path", "name", "source_root", "thumb", "mtime", "t"}).value();
    // The values fill PendingFrame by position, in the order of the columns asked for above.
    for (const auto& b : batches)
      for (std::size_t i = 0; i < b.num_rows(); ++i)
        out.push_back({(*settings::string_column(b, "path"))[i], (*settings::string_column(b, "name"))[i],
                       (*settings::string_column(b, "source_root"))[i], (*settings::string_column(b, "thumb"))[i],
                       (*settings::f64_column(b, "mtime"))[i], (*settings::f64_column(b, "t"))[i]});
    return out;
  }

  // What the passes would have written for every frame: a caption, on-screen text, a
  // transcript line and a face placeholder, each naming the file.
  void write_pass_rows() {
    auto conn = db();
    const auto listed = frames();
    // The text is the table's name followed by the file's, such as "captions gone.png", which the
    // query "captions gone" later looks for.
    for (const char* name : {captions::kCaptionsTable, captions::kOcrTable}) {
      auto table = captions::open_or_create_text_table(*conn, name).value();
      std::vector<captions::FrameText> rows;
      for (const auto& f : listed) rows.push_back(captions::FrameText::of(f, std::string(name) + " " + f.name));
      ASSERT_TRUE(captions::write_text_rows(table, rows).ok());
    }
    // One array per column and one push per frame, so the seven stay equally long;
    // RecordBatch::make below takes them in the schema's order.
    vecdb::Utf8Array p, n, r, x;
    vecdb::Float64Array m, s, e;
    std::vector<faces::FaceResult> faces;
    for (const auto& f : listed) {
      p.push(f.path), n.push(f.name), r.push(f.source_root), m.push(f.mtime), s.push(0), e.push(1),
          x.push("spoken " + f.name);
      faces.push_back(faces::FaceResult::placeholder(std::make_shared<faces::LibraryFrame>(
          faces::LibraryFrame{f.path, f.name, "image", f.source_root, f.thumb, f.mtime, f.t})));
    }
    auto speech = conn->create_table(speech::kSpeechTable, *speech::speech_table_schema()).value();
    ASSERT_TRUE(speech.add(vecdb::RecordBatch::make(speech::speech_table_schema(), {p, n, r, m, s, e, x}).value()).ok());
    auto face_table = conn->create_table(faces::kFacesTable, *faces::faces_table_schema()).value();
    ASSERT_TRUE(face_table.add(faces::faces_batch(faces).value()).ok());
    // The rows went straight into the tables, so rows cached earlier in the app state are dropped;
    // a search answering from them would miss the new ones.
    captions::clear_caption_rows_cache(*ctx.state);
    ocr::clear_ocr_rows_cache(*ctx.state);
    speech::clear_speech_rows_cache(*ctx.state);
  }

  // The files each path table holds rows of.
  std::set<std::string> files_in(const char* table_name) {
    // A set, since one file may have several rows. A table that does not exist gives an empty set,
    // so a table dropped whole would not pass for one that still holds kept.png.
    std::set<std::string> out;
    auto table = settings::open_table_if_exists(*db(), table_name).value();
    if (!table) return out;
    const auto batches = settings::query_rows(*table, {"path"}).value();
    for (const auto& b : batches)
      for (std::size_t i = 0; i < b.num_rows(); ++i) out.insert((*settings::string_column(b, "path"))[i]);
    return out;
  }
};

// One file is deleted, one gets a new modification time and one is left alone. After the second
// indexing the changed file is in the library again, but its caption, text, speech and face rows
// are gone, as they were made from the earlier state of the file.
TEST_F(IndexSourceTest, FilesThatLeftOrChangedLeaveEveryTable) {
  for (const auto& [name, colour] : {std::pair{"gone.png", "red"}, {"touched.png", "blue"}, {"kept.png", "green"}})
    picture(root / name, colour);
  const std::string gone = (root / "gone.png").string(), touched = (root / "touched.png").string(),
                    kept = (root / "kept.png").string();
  auto first = test::dispatch_json("index_source", {{"root", root.string()}}, ctx);
  ASSERT_TRUE(first.ok()) << first.error();
  write_pass_rows();
  // Hits are compared by path, since a query such as "spoken gone" may also match the "spoken" of
  // the other files.
  auto finds_gone = [&](const char* query) {
    auto found = test::dispatch_json("search_text", {{"query", query}}, ctx);
    EXPECT_TRUE(found.ok()) << found.error();
    if (!found.ok()) return false;
    return std::any_of(found->begin(), found->end(), [&](const json& hit) { return hit["path"] == gone; });
  };
  // Without this check before the deletion, the last loop would also pass if search found nothing
  // at all.
  for (const char* query : {"spoken gone", "captions gone", "ocr gone"}) ASSERT_TRUE(finds_gone(query)) << query;

  fs::remove(gone);
  // Access and modification time both become 2,000,000,000 seconds after the epoch. Content and
  // size stay as they were, so the time alone marks the file as changed.
  timespec ts[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), ts, 0), 0);
  auto again = test::dispatch_json("index_source", {{"root", root.string()}}, ctx);
  ASSERT_TRUE(again.ok()) << again.error();
  // The "videos" count takes in pictures too: touched.png and kept.png.
  EXPECT_EQ((*again)["videos"], 2);

  EXPECT_EQ(files_in("library"), (std::set<std::string>{touched, kept}));
  for (const char* table : {"speech", "captions", "ocr", "faces"})
    EXPECT_EQ(files_in(table), std::set<std::string>{kept}) << table;
  for (const char* query : {"spoken gone", "captions gone", "ocr gone"}) EXPECT_FALSE(finds_gone(query)) << query;
}

}  // namespace
}  // namespace tolvane::app
