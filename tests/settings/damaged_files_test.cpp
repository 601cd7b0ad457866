// Bookkeeping files with content that no writer of ours produces: numbers that do not fit,
// paths holding NUL bytes, keys repeated where nobody reads them. Each reader answers its empty
// value and moves the file aside (or, for the probe cache, starts a new one); none throws.
#include <gtest/gtest.h>

#include <functional>

#include "helpers/temp_dir.hpp"
#include "shell/file_scope.hpp"
#include "media/scan.hpp"
#include "settings/item_meta.hpp"
#include "settings/session.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace {

namespace fs = std::filesystem;

struct DamagedFiles : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  fs::path data() { return *dirs.app_data(); }
  void write(const std::string& name, const std::string& text) { ASSERT_TRUE(util::write_file(data() / name, text).ok()); }
  int damaged_copies(const std::string& name) {
    int n = 0;
    for (auto& e : fs::directory_iterator(data())) n += e.path().filename().string().rfind(name + ".damaged-", 0) == 0;
    return n;
  }
};

const std::string kHugeInteger(5000, '9');
const std::string kNul(1, '\0');

TEST_F(DamagedFiles, NumbersThatDoNotFitAreDamage) {
  // Each file with a number out of range where a value of its own kind would stand; `empty`
  // tells whether the reader came back with nothing.
  struct Case {
    std::string file;
    std::function<std::string(const std::string& number)> text;
    std::function<bool(const platform::AppDirs&)> empty;
  } cases[] = {
      {"sources.json", [](auto& n) { return "[\"/a\", " + n + "]"; }, [](auto& d) { return read_sources(d).empty(); }},
      {"excluded.json", [](auto& n) { return "[" + n + "]"; }, [](auto& d) { return load_excluded(d).empty(); }},
      {"pending_imports.json", [](auto& n) { return R"({"/a": "scan", "/b": )" + n + "}"; },
       [](auto& d) { return load_pending_imports(d).empty(); }},
      {"session.json", [](auto& n) { return R"({"sources": ["/a"], "items": [)" + n + "]}"; },
       [](auto& d) { return !read_session(d).has_value(); }},
      {"item_meta.json", [](auto& n) { return R"({"/a.jpg": {"rating": )" + n + "}}"; },
       [](auto& d) { return load_item_meta(d).empty(); }},
  };
  for (const std::string& number : {std::string("1e400"), std::string("-1e400"), kHugeInteger, "-" + kHugeInteger}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file + " with " + number.substr(0, 8));
      write(c.file, c.text(number));
      const int before = damaged_copies(c.file);
      bool empty = false;
      EXPECT_NO_THROW(empty = c.empty(dirs));
      EXPECT_TRUE(empty);
      EXPECT_EQ(damaged_copies(c.file) - before, 1);
      EXPECT_FALSE(fs::exists(data() / c.file));
    }
  }
}

TEST_F(DamagedFiles, FileScopeIsSetAsideNotOverwritten) {
  namespace scope = platform::shell::file_scope;
  const fs::path store = data() / "file_scope.json";
  const std::string original = R"({"folders": ["/picked"], "files": [1e400]})";
  write("file_scope.json", original);
  scope::reset();
  EXPECT_NO_THROW(scope::load_persisted(store));
  EXPECT_FALSE(scope::is_allowed("/picked/a.jpg"));
  ASSERT_EQ(damaged_copies("file_scope.json"), 1);
  // The next admission writes a new file; the damaged bytes are still there to recover.
  scope::allow_folder("/new", /*persist=*/true);
  for (auto& e : fs::directory_iterator(data())) {
    if (e.path().filename().string().rfind("file_scope.json.damaged-", 0) == 0) {
      EXPECT_EQ(util::read_file(e.path()).value(), original);
    }
  }
  scope::reset();

  // A path holding a NUL byte is never admitted (the system would read a shorter one).
  write("file_scope.json", R"({"folders": ["/x/vidsG\u0000/y", "/ok"], "files": []})");
  scope::load_persisted(store);
  EXPECT_FALSE(scope::is_allowed("/x/vidsG/a.jpg"));
  EXPECT_TRUE(scope::is_allowed("/ok/a.jpg"));
  scope::reset();
}

TEST_F(DamagedFiles, PathsHoldingNulAreLeftOut) {
  write("sources.json", R"(["/x/vidsG\u0000/y", "/x/ok"])");
  EXPECT_EQ(read_sources(dirs), std::vector<std::string>{"/x/ok"});
  write("excluded.json", R"(["/x/a.mp4\u0000.jpg", "/x/b.mp4"])");
  EXPECT_EQ(load_excluded(dirs), ExcludedPaths{"/x/b.mp4"});
  write("pending_imports.json", R"({"/x/vidsG\u0000/y": "scan", "/x/ok": "index"})");
  EXPECT_EQ(load_pending_imports(dirs), (PendingImports{{"/x/ok", PendingStage::Index}}));
  write("session.json", R"({"sources": ["/x/vidsG\u0000/y", "/x/ok"], "items": []})");
  auto s = read_session(dirs);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->sources, std::vector<std::string>{"/x/ok"});
  EXPECT_EQ(read_session_sources(dirs), std::vector<std::string>{"/x/ok"});
  EXPECT_EQ(damaged_copies("sources.json") + damaged_copies("session.json"), 0);
}

TEST_F(DamagedFiles, RepeatedKeysOnlyCountWhereTheReaderReads) {
  struct Case {
    std::string text;
    bool readable;
  } sessions[] = {
      {R"({"sources": [], "items": [{"path": "/a", "path": "/b"}]})", true},  // the page's own value
      {R"({"sources": [], "sources": [], "items": []})", false},
      {R"({"items": [], "other": {"k": 1, "k": 2}, "other": 1})", true},
      {R"({"items": {"sources": [1], "items": 2}, "sources": ["/a"]})", true},
      {R"({"sources": ["/a", 1], "items": []})", false},
      {R"({"sources": [["/a"]], "items": []})", false},
      {R"({"sources": "/a", "items": []})", false},
      {R"({"sources": ["/a"]})", false},
      {R"({"items": [], "items": []})", false},
      {R"([{"sources": [], "items": []}])", false},
      {R"({"sources": ["/a"], "items": [)", false},
  };
  // The reader of the sources alone (the sharing server's) agrees with the whole one.
  for (const auto& c : sessions) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_session_text(c.text).ok(), c.readable);
    const auto sources = read_session_sources_text(c.text);
    EXPECT_EQ(sources.ok(), c.readable);
    if (sources) {
      EXPECT_EQ(*sources, read_session_text(c.text)->sources);
    }
  }
  struct MetaCase {
    std::string text;
    bool readable;
  } metas[] = {
      {R"({"/a.jpg": {"rating": 1, "x": {"k": 1, "k": 2}}})", true},
      {R"({"/a.jpg": {"rating": 1}, "/a.jpg": {"rating": 2}})", true},
      {R"({"/a.jpg": {"rating": 1, "rating": 2}})", false},
  };
  for (const auto& c : metas) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_item_meta_text(c.text).ok(), c.readable);
  }
  EXPECT_TRUE(read_project(R"({"id": "p", "name": "n", "data": {"a": 1, "a": 2}})").ok());
  EXPECT_FALSE(read_project(R"({"id": "p", "name": "n", "name": "m"})").ok());
}

TEST(ProbeCacheFile, UnreadableContentStartsANewCache) {
  for (const std::string& text :
       {std::string(R"({"/v/a.mp4": {"mtime": 1e400, "size": 1, "w": 2, "h": 2, "dur": null}})"),
        R"({"/v/a.mp4": {"mtime": 1, "size": )" + kHugeInteger + R"(, "w": 2, "h": 2, "dur": null}})",
        std::string(R"({"/v/a.mp4": {"mtime": 1, "mtime": 1, "size": 1, "w": 2, "h": 2}})")}) {
    SCOPED_TRACE(text.substr(0, 60));
    std::optional<media::scan::ProbeCache> cache;
    EXPECT_NO_THROW(cache = media::scan::load_probe_cache(text));
    EXPECT_FALSE(cache.has_value());
  }
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  ASSERT_TRUE(util::write_file(*dirs.app_data() / "probe_cache.json", R"({"/v/a.mp4": {"mtime": 1e400}})").ok());
  media::scan::ProbeCacheSlot slot;
  auto locked = media::scan::lock_probe_cache(slot);
  EXPECT_NO_THROW(media::scan::ensure_probe_cache_loaded(dirs, locked));
  EXPECT_TRUE(locked.cache().empty());
  // Entries kept apart by an unknown key with a repeated member are still read.
  auto kept = media::scan::load_probe_cache(R"({"/v/a.mp4": {"mtime": 1, "size": 1, "w": 2, "h": 2, "x": {"k": 1, "k": 2}}})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 1u);
}

}  // namespace
}  // namespace tolvane::settings
