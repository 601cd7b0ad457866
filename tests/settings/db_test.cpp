/*
 * Pins exact results of the index helpers: hashing a path to an id, quoting text for SQL, dot
 * products, file times and reading table rows. The cases do not depend on each other, and those
 * that need files or a database build them in a temporary folder. Ids and sums are compared with
 * fixed values, so a change in the hash or in the order of float additions shows up here.
 */
#include "settings/db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cmath>

#include <fstream>

#include "helpers/temp_dir.hpp"
#include "vecdb/vecdb.hpp"
#include "util/siphash.hpp"

namespace tolvane::settings {
namespace {

// Two hex digits make one byte, so "2f61" becomes "/a", and an odd last digit is ignored. Hex lets
// a path in the table hold a tab or a line break without splitting its row.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Expected values were computed once by Python's own SipHash-1-3 (tests/fixtures/path_id_values.py).
TEST(PathId, MatchesAnIndependentSipHash13) {
  std::ifstream in(std::string(TOLVANE_TEST_DATA) + "/path_id.tsv");
  ASSERT_TRUE(in) << "missing tests/data/path_id.tsv";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string text = from_hex(line.substr(0, tab));
    EXPECT_EQ(path_id(text), line.substr(tab + 1)) << line;
    ++rows;
  }
  // An empty table would pass the loop without a single comparison; this floor prevents that.
  EXPECT_GE(rows, 10);
}

TEST(PathId, EmptyTextHashesTheSingleByteFFAndDigitsArePadded) {
  // Sixteen digits plus the terminating NUL that snprintf writes.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(util::siphash13(std::string_view("\xff", 1))));
  EXPECT_EQ(path_id(""), expected);
  for (const char* s : {"", "x", "/a/b.mp4", "-leading-dash"}) {
    const std::string id = path_id(s);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // 0a974f1d8b64d2fd: leading zero kept (from the data table above).
  EXPECT_EQ(path_id("-rf:file.mp4"), "0a974f1d8b64d2fd");
}

TEST(QuoteSqlLiteral, DoublesQuotesAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"O'Brien", "'O''Brien'"},
      {"", "''"},
      {"'", "''''"},
      {"C:\\path\\n", "'C:\\path\\n'"},
      {"line\nbreak", "'line\nbreak'"},
      {"50%_done", "'50%_done'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_sql_literal(c.in), c.out);
}

TEST(DotF32, UsesTheShorterLengthAndStartsFromNegativeZero) {
  const std::vector<float> a{1, 2, 3}, b{4, 5};
  // 1*4 + 2*5 = 14; the 3 has no partner and is left out.
  EXPECT_EQ(dot_f32(a, b), 14.0f);
  const float empty = dot_f32({}, {});
  EXPECT_EQ(empty, 0.0f);
  // -0.0 == 0.0 holds, so the comparison above cannot tell the two apart; the sign bit can.
  EXPECT_TRUE(std::signbit(empty));
  // Additions happen in index order in float: 1e8 + 1 - 1e8 is 0 in float, not 1.
  const std::vector<float> x{1e8f, 1.0f, -1e8f}, ones{1, 1, 1};
  // Neighbouring floats near 1e8 are 8 apart, so adding 1 rounds back to 1e8 and the last term
  // leaves 0.
  EXPECT_EQ(dot_f32(x, ones), 0.0f);
}

TEST(FileMtimeSecs, ReadsHundredNanosecondTimesAndZeroForMissingOrPre1970) {
  test::TempDir dir;
  const auto file = dir.path() / "f.txt";
  std::ofstream(file) << "x";
  auto set_time = [&](time_t sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  };
  set_time(1700000000, 123456789);
  // The expected fraction is 123456789 ns cut to 1234567 whole steps of 100 ns. The comparison
  // allows a few units in the last place of a double.
  EXPECT_DOUBLE_EQ(file_mtime_secs(file), 1700000000.0 + 0.1234567);
  set_time(0, 0);
  EXPECT_EQ(file_mtime_secs(file), 0.0);
  set_time(-100, 0);
  EXPECT_EQ(file_mtime_secs(file), 0.0);
  EXPECT_EQ(file_mtime_secs(dir.path() / "missing"), 0.0);

  // Symbolic links are followed.
  set_time(1600000000, 0);
  std::filesystem::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(file_mtime_secs(dir.path() / "link"), 1600000000.0);
}

TEST(QueryRows, ReadsEveryRowPastTheDefaultLimitAndEmptyTablesGiveNone) {
  using namespace platform::vecdb;
  test::TempDir dir;
  auto conn = Connection::open(dir.path() / "db");
  ASSERT_TRUE(conn.ok()) << conn.error();
  const Schema schema({Field::utf8("path"), Field::float64("t"), Field::vector("vector", 4)});
  auto empty = (*conn)->create_table("empty", schema);
  ASSERT_TRUE(empty.ok());
  auto none = query_rows(*empty, {"path"});
  ASSERT_TRUE(none.ok()) << none.error();
  std::size_t rows = 0;
  for (const auto& b : *none) rows += b.num_rows();
  EXPECT_EQ(rows, 0u);

  Utf8Array path;
  Float64Array t;
  FixedSizeListArray vec(4);
  for (int i = 0; i < 25; ++i) {
    path.push("/p/" + std::to_string(i));
    t.push(i);
    vec.push(std::vector<float>(4, 1.0f));
  }
  auto table = (*conn)->create_table("t25", schema, *RecordBatch::make(schema, {path, t, vec}));
  ASSERT_TRUE(table.ok()) << table.error();
  // Asked for in the reverse of the schema's order; the check on fields()[0] below shows that the
  // result follows the request.
  auto all = query_rows(*table, {"t", "path"});
  ASSERT_TRUE(all.ok()) << all.error();
  std::vector<double> times;
  for (const auto& b : *all) {
    ASSERT_EQ(b.schema().fields()[0].name, "t");
    const auto* tc = f64_column(b, "t");
    ASSERT_NE(tc, nullptr);
    times.insert(times.end(), tc->values.begin(), tc->values.end());
    EXPECT_NE(string_column(b, "path"), nullptr);
    // A column of another type, or absent, gives nothing.
    EXPECT_EQ(string_column(b, "t"), nullptr);
    EXPECT_EQ(f64_column(b, "path"), nullptr);
    EXPECT_EQ(string_column(b, "Path"), nullptr);
  }
  EXPECT_EQ(times.size(), 25u);
  // Rows carry t = 0 to 24, so this also relies on the last inserted row being returned last.
  EXPECT_EQ(times.back(), 24.0);
  EXPECT_FALSE(query_rows(*table, {"missing"}).ok());
}

}  // namespace
}  // namespace tolvane::settings
