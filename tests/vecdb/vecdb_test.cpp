/*
 * Tests a vector table store kept in an SQLite database: schemas, rows, SQL predicates,
 * nearest-vector search, the vector cache file, arithmetic kernels, concurrent use and recovery
 * after a killed writer. Most tests build Row lists, turn them into column batches with
 * make_batch, and compare what a Table returns with the list in memory. Search results are checked
 * against brute_force, so a test that writes to the table has to make the same change to its own
 * list before it compares again. The random generators have fixed seeds, so the data repeats from
 * run to run.
 */
#include "vecdb/vecdb.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "helpers/sanitizer.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "platform/process.hpp"
#include "vecdb/kernels.hpp"
#include "vecdb/predicate.hpp"

namespace tolvane::platform::vecdb {
namespace {

using settings::quote_sql_literal;

// Error checks below look for the text "width 16", so they have to change together with this
// value.
constexpr int kDim = 16;

// The field order is a contract with make_batch, which passes its arrays in the same order. dur is
// the one nullable column.
Schema frames_schema(int dim = kDim) {
  return Schema({Field::utf8("path"), Field::float64("t"), Field::float64("dur", true),
                 Field::int64("n"), Field::boolean("flag"), Field::vector("vector", dim)});
}

// One table row in memory. An empty dur stands for NULL, and n serves as the row's identity when
// results are compared with expected lists.
struct Row {
  std::string path;
  double t;
  std::optional<double> dur;
  std::int64_t n;
  bool flag;
  std::vector<float> vector;
};

// Turns rows into columns. Each row pushes exactly one value to each array, which keeps the
// columns equally long. The vectors in rows must have dim elements, or making the batch fails.
RecordBatch make_batch(const std::vector<Row>& rows, int dim = kDim) {
  Utf8Array path;
  Float64Array t, dur;
  Int64Array n;
  BoolArray flag;
  FixedSizeListArray vec(dim);
  for (const auto& r : rows) {
    path.push(r.path);
    t.push(r.t);
    dur.push_optional(r.dur);
    n.push(r.n);
    flag.push(r.flag ? 1 : 0);
    vec.push(r.vector);
  }
  auto b = RecordBatch::make(frames_schema(dim), {path, t, dur, n, flag, vec});
  EXPECT_TRUE(b.ok()) << b.error();
  return std::move(*b);
}

// The generator is taken by reference and advances with each call, so adding or reordering draws
// in a test changes all the data after them.
std::vector<float> random_vector(std::mt19937& rng, int dim = kDim) {
  std::normal_distribution<float> d;
  std::vector<float> v(static_cast<std::size_t>(dim));
  for (auto& x : v) x = d(rng);
  return v;
}

// Numbering starts at first, so a later batch can continue where the table ends without repeating
// n. For i = 10 the row is /lib/3/f10.mp4 with t 5.0, dur 20.0, n 10 and flag true; dur is NULL
// for multiples of 3. With first = 0, n equals the row's index in the list, which several tests
// use.
std::vector<Row> random_rows(std::mt19937& rng, int count, int first = 0) {
  std::vector<Row> rows;
  for (int i = first; i < first + count; ++i)
    rows.push_back({"/lib/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".mp4", i * 0.5,
                    i % 3 ? std::optional<double>(i * 2.0) : std::nullopt, i, i % 2 == 0,
                    random_vector(rng)});
  return rows;
}

// Joins one text column across all batches, so callers needn't care how a result is split; no
// batches give an empty list. If column_as returns null, the failure is recorded and that batch
// skipped.
std::vector<std::string> strings(const std::vector<RecordBatch>& batches, const std::string& col) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    const auto* a = b.column_as<Utf8Array>(col);
    EXPECT_NE(a, nullptr) << col;
    if (a) out.insert(out.end(), a->values.begin(), a->values.end());
  }
  return out;
}

// The integer counterpart of strings(), mostly used to read back n and so identify the rows of a
// result and their order.
std::vector<std::int64_t> ints(const std::vector<RecordBatch>& batches, const std::string& col) {
  std::vector<std::int64_t> out;
  for (const auto& b : batches) {
    const auto* a = b.column_as<Int64Array>(col);
    EXPECT_NE(a, nullptr) << col;
    if (a) out.insert(out.end(), a->values.begin(), a->values.end());
  }
  return out;
}

// A temporary folder with an open connection. Members are destroyed in reverse order, so conn
// gives up its reference before dir goes away; keep dir declared first.
struct Db {
  test::TempDir dir;
  std::shared_ptr<Connection> conn;
  Db() {
    auto c = Connection::open(dir.path() / "index");
    EXPECT_TRUE(c.ok()) << c.error();
    conn = *c;
  }
  // An empty list creates the table from the schema alone, and any other list is passed along as
  // the first batch, so both forms of create_table are used.
  Table create(const std::vector<Row>& rows = {}, const std::string& name = "frames") {
    auto t = rows.empty() ? conn->create_table(name, frames_schema())
                          : conn->create_table(name, frames_schema(), make_batch(rows));
    EXPECT_TRUE(t.ok()) << t.error();
    return *t;
  }
};

TEST(VecdbCatalog, CreateListOpenDropAndReopenKeepSchemas) {
  Db db;
  db.create({}, "library");
  db.create({}, "Library2");
  auto dup = db.conn->create_table("library", frames_schema());
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("already exists"), std::string::npos);

  auto names = db.conn->table_names();
  ASSERT_TRUE(names.ok());
  // Plain byte order would put "Library2" first, because 'L' sorts before 'l'. The expected list
  // fits both creation order and an order that ignores case.
  EXPECT_EQ(*names, (std::vector<std::string>{"library", "Library2"}));
  EXPECT_FALSE(db.conn->open_table("LIBRARY").ok());  // names are case-sensitive

  // A second connection (as after a restart) reads the same catalogue.
  auto again = Connection::open(db.dir.path() / "index");
  ASSERT_TRUE(again.ok()) << again.error();
  auto t = (*again)->open_table("library");
  ASSERT_TRUE(t.ok()) << t.error();
  auto schema = t->schema();
  ASSERT_TRUE(schema.ok());
  // Comparing whole schemas shows that types, nullability and vector width survive storage, since
  // this connection has to read them back from disk.
  EXPECT_EQ(*schema, frames_schema());
  EXPECT_EQ(schema->field("vector")->list_size, kDim);
  EXPECT_TRUE(schema->field("dur")->nullable);

  ASSERT_TRUE(db.conn->drop_table("library").ok());
  EXPECT_FALSE(db.conn->drop_table("library").ok());
  EXPECT_FALSE(db.conn->open_table("library").ok());
  EXPECT_FALSE(t->count_rows().ok());  // a handle of a dropped table fails cleanly
  // A new table of the same name starts empty, with its own schema.
  auto fresh = db.conn->create_table("library", Schema({Field::utf8("key")}));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh->count_rows(), 0);
}

TEST(VecdbCatalog, RefusesBadSchemas) {
  Db db;
  // In turn: no columns, names that differ only in case (SQLite treats them as equal), SQLite's
  // own rowid, the name of the search result's distance column, a vector of width zero, and an
  // empty name.
  for (const Schema& s : {Schema(std::vector<Field>{}), Schema({Field::utf8("a"), Field::float64("A")}),
                          Schema({Field::utf8("rowid")}), Schema({Field::utf8("_distance")}),
                          Schema({Field::vector("v", 0)}), Schema({Field::utf8("")})})
    EXPECT_FALSE(db.conn->create_table("x", s).ok());
  // A refused schema must not leave an entry in the catalogue.
  EXPECT_TRUE(db.conn->table_names()->empty());
}

TEST(VecdbRows, RoundTripsTypesNullsAndAwkwardTexts) {
  Db db;
  // Mixes a quote, a backslash, both LIKE wildcards, bytes that aren't valid UTF-8 and an embedded
  // NUL. The text after the NUL would be lost if the length were taken from the terminator.
  const std::string awkward = std::string("O'Brien \"x\" \\n 50%_done \xff\xfe ") + '\0' + "end";
  std::vector<Row> rows = {{awkward, 1.5, std::nullopt, -7, true, std::vector<float>(kDim, 0.25f)},
                           {"日本語/ü", -0.0, 3.25, 1LL << 40, false, std::vector<float>(kDim, -1.0f)}};
  auto t = db.create(rows);
  auto r = t.query().execute();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const RecordBatch& b = (*r)[0];
  EXPECT_EQ(b.schema(), frames_schema());
  EXPECT_EQ(strings(*r, "path"), (std::vector<std::string>{awkward, "日本語/ü"}));
  const auto* dur = b.column_as<Float64Array>("dur");
  ASSERT_NE(dur, nullptr);
  EXPECT_TRUE(dur->is_null(0));
  EXPECT_EQ(dur->values[1], 3.25);
  // 1LL << 40 doesn't fit 32 bits, so a narrowing anywhere on the way to disk and back would show
  // here.
  EXPECT_EQ(ints(*r, "n"), (std::vector<std::int64_t>{-7, 1LL << 40}));
  EXPECT_EQ(b.column_as<BoolArray>("flag")->values, (std::vector<std::uint8_t>{1, 0}));
  const auto* vec = b.column_as<FixedSizeListArray>("vector");
  ASSERT_NE(vec, nullptr);
  EXPECT_EQ(vec->list_size, kDim);
  EXPECT_EQ(vec->row(1)[3], -1.0f);
  // Selected columns come back in the asked order, and only those.
  auto sel = t.query().select({"n", "path"}).execute();
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ((*sel)[0].schema().fields()[0].name, "n");
  EXPECT_EQ((*sel)[0].num_columns(), 2u);
  EXPECT_FALSE(t.query().select({"nope"}).execute().ok());
  // _distance exists only in the results of nearest_to; in a plain query it is an unknown column.
  EXPECT_FALSE(t.query().select({"_distance"}).execute().ok());
}

TEST(VecdbRows, DefaultLimitIsTenAndALimitReplacesIt) {
  Db db;
  std::mt19937 rng(1);
  auto t = db.create(random_rows(rng, 25));
  EXPECT_EQ(strings(*t.query().execute(), "path").size(), 10u);
  EXPECT_EQ(strings(*t.query().limit(25).execute(), "path").size(), 25u);
  EXPECT_EQ(ints(*t.query().select({"n"}).limit(3).execute(), "n"),
            (std::vector<std::int64_t>{0, 1, 2}));
  // A limit of zero gives no batches at all, rather than one batch without rows.
  EXPECT_TRUE(t.query().limit(0).execute()->empty());
}

TEST(VecdbRows, AppendIsAllOrNothing) {
  Db db;
  std::mt19937 rng(2);
  auto t = db.create(random_rows(rng, 5));

  // Another width, another column order, a null in a non-nullable column, NaN: refused whole.
  auto wide = make_batch(random_rows(rng, 3), kDim);
  FixedSizeListArray v32(32);
  v32.push(std::vector<float>(32, 1.0f));
  Utf8Array p;
  p.push(std::string("x"));
  Float64Array f, nul, nan;
  f.push(1.0);
  nul.push_null();
  nan.push(std::nan(""));
  Int64Array n;
  n.push(1);
  BoolArray flag;
  flag.push(0);
  // This batch is valid by its own 32-wide schema, so making it succeeds and the refusal has to
  // come from the table, which names its own width in the error.
  auto width32 = RecordBatch::make(frames_schema(32), {p, f, f, n, flag, v32});
  ASSERT_TRUE(width32.ok());
  auto st = t.add(*width32);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("width 16"), std::string::npos) << st.error();

  // t is declared nullable here so that the batch with a null can be made at all; the stored
  // schema, where t is not nullable, is what add() has to enforce.
  Schema loose({Field::utf8("path"), Field::float64("t", true), Field::float64("dur", true),
                Field::int64("n"), Field::boolean("flag"), Field::vector("vector", kDim)});
  FixedSizeListArray v16(kDim);
  v16.push(std::vector<float>(kDim, 1.0f));
  EXPECT_FALSE(t.add(*RecordBatch::make(loose, {p, nul, f, n, flag, v16})).ok());
  EXPECT_FALSE(t.add(*RecordBatch::make(frames_schema(), {p, nan, f, n, flag, v16})).ok());

  // A pushed vector of the wrong width is caught when the batch is made.
  FixedSizeListArray bad(kDim);
  // The two widths, 15 and 17, add up to 32, just what two proper rows would hold. A check of the
  // total length alone would pass, so each row's width has to be checked.
  bad.push(std::vector<float>(kDim - 1, 1.0f));
  bad.push(std::vector<float>(kDim + 1, 1.0f));
  Utf8Array p2 = p;
  p2.push(std::string("y"));
  EXPECT_FALSE(RecordBatch::make(frames_schema(), {p2, f, f, n, flag, bad}).ok());

  // Still the five rows from the start: none of the refused batches left a part behind.
  EXPECT_EQ(*t.count_rows(), 5);
  (void)wide;
}

struct PredicateCase {
  std::string predicate;
  std::vector<std::int64_t> expected;  // values of `n`
};

TEST(VecdbPredicates, FilterCountDeleteAndStartsWith) {
  Db db;
  std::vector<Row> rows;
  const char* paths[] = {"/a/b/x.mp4", "/a/b_c/y.mp4", "/a/b%/z.mp4", "/a/bb/w.mp4",
                         "/a/O'Neil/v.mp4", "/A/b/u.mp4", "/a/b"};
  // n is the index into paths, so the expected lists below name paths by position. flag is true
  // for odd n here, the opposite of random_rows.
  for (int i = 0; i < 7; ++i)
    rows.push_back({paths[i], i * 1.0, std::nullopt, i, i % 2 == 1, std::vector<float>(kDim, 0.0f)});
  auto t = db.create(rows);
  // Prefixes match byte by byte and respect case. '/a/b/' keeps only row 0, while '/a/b' without
  // the slash also takes '/a/bb/w.mp4' (3) and the path that equals it (6); '/A/b/u.mp4' (5)
  // matches no '/a/' prefix. AND binds tighter than OR, so the third list holds 2 and 3 from the
  // range and 6 from the last term.
  const PredicateCase cases[] = {
      {"n = 3", {3}},
      {"path = " + std::string() + "'/a/b/x.mp4'", {0}},
      {"path IN ('/a/bb/w.mp4', '/a/b')", {3, 6}},
      {"n >= 2 AND n < 4 OR n = 6", {2, 3, 6}},
      {"flag", {1, 3, 5}},
      {"starts_with(path, '/a/b/')", {0}},
      {"starts_with(path, '/a/b_')", {1}},   // `_` is literal
      {"starts_with(path, '/a/b%')", {2}},   // `%` is literal
      {"starts_with(path, '/a/b')", {0, 1, 2, 3, 6}},
      {"STARTS_WITH( \"path\" , '/a/O''Neil/')", {4}},
      {"NOT starts_with(path, '/a/')", {5}},
      {"starts_with(path, '')", {0, 1, 2, 3, 4, 5, 6}},
      {"starts_with(path, '/A/') AND n > 0", {5}},
      {"starts_with(upper(path), '/A/B/')", {0, 5}},  // not a column: the SQL function
      {"starts_with(path, 'x') = 0 AND n < 2", {0, 1}},
      {"path = 'starts_with(path, ''/a/'')'", {}},      // text inside a literal is not touched
  };
  for (const auto& c : cases) {
    auto r = t.query().select({"n"}).where(c.predicate).limit(100).execute();
    ASSERT_TRUE(r.ok()) << c.predicate << ": " << r.error();
    EXPECT_EQ(ints(*r, "n"), c.expected) << c.predicate;
    // count_rows takes the same predicate by another call, and has to agree with the rows that the
    // query returned.
    EXPECT_EQ(*t.count_rows(c.predicate), static_cast<std::int64_t>(c.expected.size()))
        << c.predicate;
  }

  // Malformed predicates are errors with SQLite's text; a second statement is refused.
  for (const char* bad : {"path = ", "nope = 1", "n = 1) ; DROP TABLE d1; --", "path = 'x"}) {
    auto r = t.query().where(bad).execute();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(t.count_rows(bad).ok()) << bad;
    EXPECT_FALSE(t.delete_rows(bad).ok()) << bad;
  }
  auto syntax = t.count_rows("path = ");
  EXPECT_NE(syntax.error().find("syntax error"), std::string::npos) << syntax.error();
  // The malformed predicates were also given to delete_rows; the full count shows that none of
  // them removed anything.
  EXPECT_EQ(*t.count_rows(), 7);

  // The prefix test runs as a range over the column's index (made when first filtered on).
  {
    sqlite3* h = nullptr;
    // Opens the same database file with plain SQLite while the connection is still in use, which
    // only reads the plan and changes nothing.
    ASSERT_EQ(sqlite3_open((db.dir.path() / "index" / "index.sqlite").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // '0' is the byte after '/', so the range from '/a/b/' up to '/a/b0' holds exactly the texts
    // that begin with '/a/b/'.
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "EXPLAIN QUERY PLAN SELECT rowid FROM d1 WHERE "
                                 "(path >= '/a/b/' AND path < '/a/b0')",
                                 -1, &s, nullptr),
              SQLITE_OK);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description; the steps are joined so that
    // one search covers them all.
    std::string plan;
    while (sqlite3_step(s) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
    // COVERING means that the index alone answers the query: it holds both path and rowid, so the
    // table's rows aren't visited.
    EXPECT_NE(plan.find("USING COVERING INDEX d1_0"), std::string::npos) << plan;
    sqlite3_finalize(s);
    sqlite3_close(h);
  }

  ASSERT_TRUE(t.delete_rows("starts_with(path, " + quote_sql_literal("/a/b/") + ")").ok());
  ASSERT_TRUE(t.delete_rows("path = " + quote_sql_literal("/a/O'Neil/v.mp4")).ok());
  ASSERT_TRUE(t.delete_rows("n = 999").ok());  // nothing matches: not an error
  // The prefix removed row 0 only and the quoted path removed row 4. Row 6, the path '/a/b', has
  // no trailing slash and stays.
  EXPECT_EQ(ints(*t.query().select({"n"}).limit(100).execute(), "n"),
            (std::vector<std::int64_t>{1, 2, 3, 5, 6}));
}

TEST(VecdbPredicates, RewriteAndSuccessor) {
  // The callback tells the rewriter which names are text columns. Only path qualifies, so the same
  // call on n has to stay a function call.
  auto text = [](std::string_view c) { return c == "path"; };
  // Where in and out are equal, the call must be left as written: a column the callback rejects, a
  // qualified name, a wrong number of arguments, or text that belongs to a comment or a parameter
  // token. Turning such text into a range would change what SQLite reads.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"starts_with(path, 'ab')", "(path >= 'ab' AND path < 'ac')"},
      {"starts_with(n, 'ab')", "starts_with(n, 'ab')"},
      {"x.starts_with(path, 'a')", "x.starts_with(path, 'a')"},
      {"starts_with(path, 'a\xff')", "(path >= 'a\xff' AND path < 'b')"},
      {"starts_with(path, '\xff')", "(path >= '\xff')"},
      {"-- starts_with(path, 'a')\nn = 1", "-- starts_with(path, 'a')\nn = 1"},
      {"starts_with(path, 'it''s')", "(path >= 'it''s' AND path < 'it''t')"},
      {"starts_with(path, 'a', 'b')", "starts_with(path, 'a', 'b')"},
      // A sigil makes the name and its parenthesis one parameter token.
      {"$starts_with(path,'a') IS NULL", "$starts_with(path,'a') IS NULL"},
      {":starts_with(path,'a')", ":starts_with(path,'a')"},
      {"@starts_with(path,'a') OR starts_with(path, 'b')", "@starts_with(path,'a') OR (path >= 'b' AND path < 'c')"},
      // A parameter's suffix in parentheses is part of its name, calls and all.
      {"$_with(path,starts_with(path,'a') IS NULL OR starts_with(path, '/b')",
       "$_with(path,starts_with(path,'a') IS NULL OR (path >= '/b' AND path < '/c')"},
      {"$x::y(starts_with(path,'a') IS NULL", "$x::y(starts_with(path,'a') IS NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_predicate(c.in, text), c.out) << c.in;

  // Only a predicate that is one whole starts_with call is a prefix filter.
  struct PrefixCase {
    std::string in;
    std::optional<std::pair<std::string, std::string>> out;
  } prefix_cases[] = {
      {"starts_with(path, '/a/')", std::pair<std::string, std::string>{"path", "/a/"}},
      {" STARTS_WITH ( \"pa th\" , 'it''s' ) /* c */", std::pair<std::string, std::string>{"pa th", "it's"}},
      {"starts_with(path, '/a/') AND n = 1", std::nullopt},
      {"starts_with(path, '/a/') OR starts_with(path, '/b/')", std::nullopt},
      {"NOT starts_with(path, '/a/')", std::nullopt},
      {"starts_with(path, 'a', 'b')", std::nullopt},
      {"starts_with(path, n)", std::nullopt},
      {"path = 'x'", std::nullopt},
  };
  for (const auto& c : prefix_cases) {
    // The parts come back without SQL quoting: the column loses its double quotes, and the doubled
    // quote in 'it''s' becomes a single one.
    const auto got = parse_prefix_filter(c.in);
    // Checked with ASSERT because *c.out is read below whenever got has a value.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::make_pair(got->column, got->prefix), *c.out) << c.in;
    }
  }
  // 0xFF can't be raised, so trailing 0xFF bytes are dropped and the byte before them is raised
  // instead: "a\xff\xff" becomes "b". When no byte is left there is no upper bound, which is why
  // the prefix '\xff' above turns into a lower bound only.
  EXPECT_EQ(prefix_successor("a\xff\xff"), "b");
  EXPECT_EQ(prefix_successor(""), std::nullopt);
}

TEST(VecdbRows, UpdateRewritesOneColumnOfMatchingRows) {
  Db db;
  // This table has no vector column, so adding, updating and plain queries have to work without
  // one.
  auto t = db.conn->create_table("faces", Schema({Field::utf8("person"), Field::utf8("crop")}));
  ASSERT_TRUE(t.ok());
  Utf8Array person, crop;
  for (const char* p : {"p1", "p2", "p1", ""}) {
    person.push(std::string(p));
    crop.push(std::string("c_") + p);
  }
  ASSERT_TRUE(t->add(*RecordBatch::make(t->schema().value(), {person, crop})).ok());
  // The third argument is an SQL expression and not a plain value, so a text has to be quoted as a
  // literal before it is passed.
  ASSERT_TRUE(t->update("person = " + quote_sql_literal("p1"), "person", quote_sql_literal("O'p")).ok());
  auto r = t->query().limit(10).execute();
  // Both p1 rows change while row order and the other column stay as they were; the row with an
  // empty person isn't matched.
  EXPECT_EQ(strings(*r, "person"), (std::vector<std::string>{"O'p", "p2", "O'p", ""}));
  EXPECT_EQ(strings(*r, "crop"), (std::vector<std::string>{"c_p1", "c_p2", "c_p1", "c_"}));
  EXPECT_FALSE(t->update("person = ", "person", "'x'").ok());
  EXPECT_FALSE(t->update("1", "nope", "'x'").ok());
  EXPECT_FALSE(t->update("1", "person", "NULL").ok());  // NOT NULL column
}

// Reference: every row's squared distance, computed in double.
std::vector<std::int64_t> brute_force(const std::vector<Row>& rows, const std::vector<float>& q,
                                      std::size_t k, const std::function<bool(const Row&)>& keep) {
  // The distance comes first in the pair, so sorting orders by distance and breaks ties by the
  // smaller n.
  std::vector<std::pair<double, std::int64_t>> d;
  for (const auto& r : rows) {
    if (!keep(r)) continue;
    double s = 0;
    // Widening to double before subtracting keeps the reference more precise than the float
    // arithmetic it is compared with. The root is never taken, because only the order matters
    // here.
    for (std::size_t i = 0; i < q.size(); ++i) s += (double(r.vector[i]) - q[i]) * (double(r.vector[i]) - q[i]);
    d.push_back({s, r.n});
  }
  std::sort(d.begin(), d.end());
  std::vector<std::int64_t> out;
  // If fewer than k rows pass the filter, all of them are returned, which is also what the table's
  // search is expected to do.
  for (std::size_t i = 0; i < std::min(k, d.size()); ++i) out.push_back(d[i].second);
  return out;
}

TEST(VecdbSearch, ExactNearestWithAndWithoutFilterStaysInStepWithWrites) {
  Db db;
  std::mt19937 rng(3);
  // Enough rows for the multi-threaded scan path.
  std::vector<Row> rows = random_rows(rng, 40000);
  auto t = db.create(rows);
  const auto all = [](const Row&) { return true; };
  for (int trial = 0; trial < 3; ++trial) {
    const auto q = random_vector(rng);
    auto r = t.query().nearest_to(q).limit(50).select({"n", "path", "_distance"}).execute();
    ASSERT_TRUE(r.ok()) << r.error();
    // Compares the order as well as the set of rows, so a right set with two ranks swapped fails.
    EXPECT_EQ(ints(*r, "n"), brute_force(rows, q, 50, all));
    const auto* dist = (*r)[0].column_as<Float32Array>("_distance");
    ASSERT_NE(dist, nullptr);
    EXPECT_TRUE(std::is_sorted(dist->values.begin(), dist->values.end()));
    // Works because n is the row's index in rows here; after a delete that would no longer hold.
    const Row& best = rows[static_cast<std::size_t>(ints(*r, "n")[0])];
    double s = 0;
    // _distance is the squared distance: the sum is compared without taking a root.
    for (int i = 0; i < kDim; ++i) s += (best.vector[i] - q[i]) * (best.vector[i] - q[i]);
    EXPECT_NEAR(dist->values[0], s, 1e-3);
  }

  // A filter keeps only matching rows and never returns fewer than exist.
  const auto q = random_vector(rng);
  auto r = t.query().nearest_to(q).where("starts_with(path, '/lib/3/')").limit(100).execute();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(ints(*r, "n"), brute_force(rows, q, 100, [](const Row& row) {
              return row.path.rfind("/lib/3/", 0) == 0;
            }));
  EXPECT_EQ((*r)[0].schema().fields().back().name, "_distance");  // default: all + _distance
  auto few = t.query().nearest_to(q).where("n < 5").limit(100).execute();
  // The limit is an upper bound. Five rows match, and all five must come back although 100 were
  // asked for.
  EXPECT_EQ(ints(*few, "n").size(), 5u);
  EXPECT_TRUE(t.query().nearest_to(q).where("n < 0").execute()->empty());
  // Without a limit a search stops at ten rows, like a plain query.
  EXPECT_EQ(ints(*t.query().nearest_to(q).execute(), "n").size(), 10u);

  // Wrong width and malformed filters are errors.
  auto wrong = t.query().nearest_to(std::vector<float>(kDim + 1, 0.0f)).execute();
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("width 16"), std::string::npos) << wrong.error();
  EXPECT_FALSE(t.query().nearest_to(q).where("n = = 1").execute().ok());

  // Deletes and appends are seen by the next search, also through a handle opened later.
  const auto nearest = brute_force(rows, q, 1, all)[0];
  ASSERT_TRUE(t.delete_rows("n = " + std::to_string(nearest)).ok());
  std::vector<Row> more = random_rows(rng, 1, 40000);
  // The new row's vector is the query itself, so its distance is exactly 0 and it has to rank
  // first.
  more[0].vector = q;
  ASSERT_TRUE(t.add(make_batch(more)).ok());
  auto t2 = db.conn->open_table("frames");
  // Two rows are requested because the deleted row, formerly the nearest, would turn up in second
  // place if the search still saw it.
  auto after = t2->query().nearest_to(q).limit(2).execute();
  const auto ns = ints(*after, "n");
  EXPECT_EQ(ns[0], 40000);
  EXPECT_NE(ns[1], nearest);
  EXPECT_EQ((*after)[0].column_as<Float32Array>("_distance")->values[0], 0.0f);

  // Create index, optimise and a fresh connection (another process) all keep exact answers.
  ASSERT_TRUE(t.create_index("vector").ok());
  // Only the vector column can take this index; asking for one on a text column is an error.
  EXPECT_FALSE(t.create_index("path").ok());
  ASSERT_TRUE(t.delete_rows("n < 30000").ok());
  ASSERT_TRUE(t.optimize().ok());
  {
    // optimize() has removed the stored vectors of deleted rows.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((db.dir.path() / "index" / "index.sqlite").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "SELECT (SELECT count(*) FROM v1), (SELECT count(*) FROM d1), "
                                 "(SELECT count(*) FROM g1)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // As many stored vectors as rows. One statement reads all the counts, so they describe the
    // same state of the database.
    EXPECT_EQ(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
    EXPECT_EQ(sqlite3_column_int64(s, 2), 0);
    sqlite3_finalize(s);
    sqlite3_close(h);
  }
  auto other = Connection::open(db.dir.path() / "index");
  auto t3 = (*other)->open_table("frames");
  // Runs the same search through the handle that made all the writes and through one from a new
  // connection, which had to load the table from disk.
  for (Table* h : {&t, &*t3}) {
    auto res = h->query().nearest_to(q).limit(20).select({"n"}).execute();
    // Index and n agree in rows, so skipping 30000 elements mirrors the delete of n < 30000. The
    // row deleted earlier may lie in either part, so it is then removed by value.
    std::vector<Row> left(rows.begin() + 30000, rows.end());
    left.erase(std::remove_if(left.begin(), left.end(), [&](const Row& x) { return x.n == nearest; }),
               left.end());
    left.push_back(more[0]);
    EXPECT_EQ(ints(*res, "n"), brute_force(left, q, 20, all));
  }
  // A write through the other connection is seen here (generation check).
  ASSERT_TRUE(t3->delete_rows("n = 40000").ok());
  // Row 40000 sits at distance 0 from q, so it would come first again if t still answered from its
  // state before the other connection's delete.
  EXPECT_NE(ints(*t.query().nearest_to(q).limit(1).execute(), "n")[0], 40000);
}

// Filters of every shape, matching from one row to most of the table, in rowid order or not
// (the path index lists rows out of rowid order), give the exact nearest matching rows. Prefix
// filters are answered from the path column's in-memory index: prefixes that end inside a
// name, match one whole path, every path or none, cover bytes above 0x7F, and paths whose
// rows outnumber a task's share, interleaved with other paths by rowid.
TEST(VecdbSearch, FilteredSearchIsExactForEveryFilterShapeAndSize) {
  Db db;
  std::mt19937 rng(5);
  std::vector<Row> rows = random_rows(rng, 12000);
  for (std::size_t i = 0; i < 3000; ++i) {
    static const std::string long_ones[] = {"/lib/long/a.mp4", "/lib/long/b.mp4", "/lib/\xc3\xa9t\xc3\xa9/\xff.mp4"};
    // Every fourth row gets one of three long-lived paths, 1000 rows each, while n stays the same.
    // Their rowids lie scattered among the other folders, and the third path holds bytes above
    // 0x7F, including an invalid 0xFF.
    rows[i * 4].path = long_ones[i % 3];
  }
  auto t = db.create(rows);
  const auto q = random_vector(rng);
  struct Case {
    const char* where;
    std::function<bool(const Row&)> keep;
  };
  // Each lambda states the SQL filter a second time in C++. The path comparisons agree because
  // std::string and SQLite's default collation both compare unsigned bytes.
  const std::vector<Case> cases{
      {"n % 3 = 0", [](const Row& r) { return r.n % 3 == 0; }},
      {"path >= '/lib/2/' AND path < '/lib/5/'",
       [](const Row& r) { return r.path >= "/lib/2/" && r.path < "/lib/5/"; }},
      {"starts_with(path, '/lib/')", [](const Row&) { return true; }},
      {"starts_with(path, '/lib/6/f1')", [](const Row& r) { return r.path.rfind("/lib/6/f1", 0) == 0; }},
      {"flag = 1 OR n < 7", [](const Row& r) { return r.flag || r.n < 7; }},
      {"n = 11999", [](const Row& r) { return r.n == 11999; }},
      {"starts_with(path, '/lib/long/')", [](const Row& r) { return r.path.rfind("/lib/long/", 0) == 0; }},
      {"starts_with(path, '/lib/long/b.mp4')", [](const Row& r) { return r.path == "/lib/long/b.mp4"; }},
      {"starts_with(path, '/lib/\xc3')", [](const Row& r) { return r.path.rfind("/lib/\xc3", 0) == 0; }},
      {"starts_with(path, '/lib/5/f11')", [](const Row& r) { return r.path.rfind("/lib/5/f11", 0) == 0; }},
      {"starts_with(path, '')", [](const Row&) { return true; }},
      {"starts_with(path, '/lib/9')", [](const Row&) { return false; }},
  };
  for (const auto& c : cases)
    for (const std::size_t k : {1u, 100u, 20000u})
      for (int pass = 0; pass < 2; ++pass) {  // a prefix's rows are kept after the first pass
        auto r = t.query().nearest_to(q).where(c.where).limit(k).select({"n"}).execute();
        ASSERT_TRUE(r.ok()) << r.error();
        auto got = ints(*r, "n"), want = brute_force(rows, q, k, c.keep);
        if (k > rows.size()) {  // every matching row; far-off ranks may tie in float
          std::sort(got.begin(), got.end());
          std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(got, want) << c.where << ", k = " << k;
      }
}

// Row counts, distinct counts, the slots of prefix filters and vectors read in place are all
// kept between calls; every kind of write must be seen by the next call.
TEST(VecdbSearch, KeptCountsFiltersAndInPlaceVectorsFollowEveryWrite) {
  Db db;
  std::mt19937 rng(11);
  std::vector<Row> rows = random_rows(rng, 9000);
  auto t = db.create(rows);
  auto other = Connection::open(db.dir.path() / "index");
  ASSERT_TRUE(other.ok());
  auto t_other = (*other)->open_table("frames");
  ASSERT_TRUE(t_other.ok());
  const auto q = random_vector(rng);

  // Compares each kept answer with rows, so a step has to apply its write to rows as well before
  // calling this.
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass is answered from what was kept
      EXPECT_EQ(t.count_rows().value(), static_cast<std::int64_t>(rows.size()));
      // The expected distinct count is worked out afresh from the list, since updates and deletes
      // both change it.
      std::set<std::string> paths;
      for (const auto& r : rows) paths.insert(r.path);
      EXPECT_EQ(t.count_distinct("path").value(), static_cast<std::int64_t>(paths.size()));
      // '/moved/' matches nothing until the update step. The empty answer kept for it before then
      // must not survive that write.
      for (const std::string prefix : {"/lib/3/", "/lib/", "/moved/"}) {
        auto r = t.query().nearest_to(q).where("starts_with(path, " + quote_sql_literal(prefix) + ")").limit(40).select({"n"}).execute();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(ints(*r, "n"), brute_force(rows, q, 40, [&](const Row& x) { return x.path.rfind(prefix, 0) == 0; }))
            << prefix;
      }
      auto in_place = t.read_with_vectors({"n"});
      ASSERT_TRUE(in_place.ok()) << in_place.error();
      const auto ns = ints(in_place->batches, "n");
      // The sizes have to match before the loop, which indexes the ids, the vectors and the list
      // with the same i: entry i of each belongs to the same row, in insertion order.
      ASSERT_EQ(ns.size(), rows.size());
      ASSERT_EQ(in_place->size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(ns[i], rows[i].n);
        ASSERT_TRUE(std::ranges::equal(in_place->vector(i), rows[i].vector)) << i;
      }
    }
  };
  check("created");
  // Taken before any write and held to the end, so that the later changes to the table run while
  // these vectors are still in use.
  auto before = t.read_with_vectors({"n"}).value();
  const std::vector<Row> rows_before = rows;

  std::vector<Row> more = random_rows(rng, 50, 9000);
  ASSERT_TRUE(t.add(make_batch(more)).ok());
  rows.insert(rows.end(), more.begin(), more.end());
  check("appended");

  ASSERT_TRUE(t.delete_rows("starts_with(path, '/lib/3/')").ok());
  std::erase_if(rows, [](const Row& r) { return r.path.rfind("/lib/3/", 0) == 0; });
  check("deleted one prefix");

  // The new value is an expression evaluated for each row: the row with n = 11 moves to
  // '/moved/11'. This gives each moved row a path of its own and changes the distinct count.
  ASSERT_TRUE(t.update("starts_with(path, '/lib/4/')", "path", "'/moved/' || n").ok());
  for (auto& r : rows)
    if (r.path.rfind("/lib/4/", 0) == 0) r.path = "/moved/" + std::to_string(r.n);
  check("updated paths");

  // More than half deleted: the matrix is compacted and its slots renumbered.
  ASSERT_TRUE(t.delete_rows("n < 6000").ok());
  std::erase_if(rows, [](const Row& r) { return r.n < 6000; });
  check("compacted");
  ASSERT_TRUE(t.optimize().ok());
  check("optimised");

  // Affects only appended rows, whose n runs from 9000 to 9049. t isn't told of this write and has
  // to notice it by itself.
  ASSERT_TRUE(t_other->delete_rows("n >= 9040").ok());
  std::erase_if(rows, [](const Row& r) { return r.n >= 9040; });
  check("written by another connection");

  // Vectors read in place before all of this still hold what they held.
  ASSERT_EQ(before.size(), rows_before.size());
  for (std::size_t i = 0; i < rows_before.size(); ++i)
    ASSERT_TRUE(std::ranges::equal(before.vector(i), rows_before[i].vector)) << i;
  // The vector column can't be asked for as an ordinary column here, nor can its distinct values
  // be counted.
  EXPECT_FALSE(t.read_with_vectors({"vector"}).ok());
  EXPECT_FALSE(t.count_distinct("vector").ok());
}

TEST(VecdbCacheFile, ReopenUsesItAndStaleOrDamagedFilesFallBackToTheDatabase) {
  test::TempDir dir;
  const auto folder = dir.path() / "index";
  std::mt19937 rng(6);
  // More rows than one chunk, so that reading the file maps whole chunks and copies the rest.
  std::vector<Row> expected = random_rows(rng, 20000);
  const auto all = [](const Row&) { return true; };
  // Draws three new query vectors on each call and compares with expected, which has to be brought
  // up to date first. when names the stage in a failure.
  auto check = [&](Table& t, const char* when) {
    for (int i = 0; i < 3; ++i) {
      const auto q = random_vector(rng);
      auto r = t.query().nearest_to(q).limit(30).select({"n"}).execute();
      ASSERT_TRUE(r.ok()) << when << ": " << r.error();
      EXPECT_EQ(ints(*r, "n"), brute_force(expected, q, 30, all)) << when;
    }
  };
  const auto file = folder / "v1_5.vec";
  {
    // conn and t live only in this block. Both must be gone before the check for the file below,
    // because closing the connection is what completes it.
    auto conn = *Connection::open(folder);
    auto t = *conn->create_table("frames", frames_schema(), make_batch(expected));
    check(t, "first load");
  }  // closing settles the file
  ASSERT_TRUE(std::filesystem::exists(file));
  {
    auto conn = *Connection::open(folder);
    auto t = *conn->open_table("frames");
    check(t, "read from the file");
    {
      // A second connection cannot take the file; its writes make the file stale.
      auto other = *Connection::open(folder);
      auto t2 = *other->open_table("frames");
      auto more = random_rows(rng, 10, 20000);
      ASSERT_TRUE(t2.add(make_batch(more)).ok());
      ASSERT_TRUE(t2.delete_rows("n < 5").ok());
      expected.insert(expected.end(), more.begin(), more.end());
      // The list is still ordered by n from 0, so its first five elements are exactly the rows
      // with n < 5.
      expected.erase(expected.begin(), expected.begin() + 5);
      check(t2, "other connection");
    }
    check(t, "after another connection wrote");
    // Starts at 20010 because the other connection has already used 20000 to 20009.
    auto more = random_rows(rng, 20, 20010);
    ASSERT_TRUE(t.add(make_batch(more)).ok());
    ASSERT_TRUE(t.delete_rows("n = 7").ok());
    // From here on index and n differ, since five rows were erased at the front; the row with n =
    // 7 is therefore found by value.
    expected.insert(expected.end(), more.begin(), more.end());
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](const Row& r) { return r.n == 7; }),
                   expected.end());
    check(t, "own writes");
  }
  {
    // Opens the folder once more after appends and deletes, so the file written at the last close
    // has to contain them and nothing that was deleted.
    auto conn = *Connection::open(folder);
    auto t = *conn->open_table("frames");
    check(t, "file written after own writes");
  }
  // A damaged file is not trusted.
  std::filesystem::resize_file(file, 100);
  {
    auto conn = *Connection::open(folder);
    auto t = *conn->open_table("frames");
    // The answers must still be exact: the database holds the vectors too, so the shortened file
    // costs no data.
    check(t, "truncated file");
    ASSERT_TRUE(conn->drop_table("frames").ok());
  }
  // Dropping the table takes its vector file with it, so a later table can't pick up old vectors.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(VecdbKernels, AvxAndPortableAgree) {
  std::mt19937 rng(4);
  // Includes widths that aren't multiples of 8, such as 7, 33 and 1153, so the elements left over
  // after full vector steps are tested as well.
  for (int n : {1, 7, 8, 31, 33, 128, 768, 1153}) {
    const auto a = random_vector(rng, n), b = random_vector(rng, n);
    double ref = 0;
    for (int i = 0; i < n; ++i) ref += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    EXPECT_NEAR(kernels::l2_portable(a.data(), b.data(), n), ref, 1e-4 * ref + 1e-6) << n;
    double dot = 0, mag = 0;
    for (int i = 0; i < n; ++i) dot += double(a[i]) * b[i], mag += std::fabs(double(a[i]) * b[i]);
    // The tolerance follows mag, the sum of the absolute products, and not the result. Positive
    // and negative products can cancel to almost zero while the rounding error keeps the size of
    // the terms.
    EXPECT_NEAR(kernels::dot_portable(a.data(), b.data(), n), dot, 1e-4 * mag + 1e-6) << n;
    // On a processor without these instructions the calls would fault, so only the portable
    // kernels are tested there.
    if (kernels::has_avx2_fma()) {
      EXPECT_NEAR(kernels::l2_avx2(a.data(), b.data(), n), ref, 1e-4 * ref + 1e-6) << n;
      EXPECT_NEAR(kernels::dot_avx2(a.data(), b.data(), n), dot, 1e-4 * mag + 1e-6) << n;
    }
  }
}

TEST(VecdbKernels, InOrderDotsOfRowsAreThoseOfAPlainLoopToTheBitForOneQueryOrMany) {
  // Every count takes another mix of the 16-, 8- and 4-lane paths and single rows; every width
  // another tail. Magnitudes spread over many binades make any other order or a fused product
  // round differently.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-12, 12);
  auto spread = [&](std::size_t n) {
    std::vector<float> v(n);
    // ldexp multiplies the mantissa by a power of two between 2^-12 and 2^12, so a sum mixes terms
    // of very different size and its rounding depends on the order.
    for (auto& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
  };
  // Several queries at once take every size of query group (up to eight, then the rest).
  for (std::size_t n : {0, 1, 5, 8, 13, 383, 384, 385}) {
    std::vector<std::vector<float>> qs;
    // Eleven queries cover the largest nq below: one full group of eight and three left over.
    for (int k = 0; k < 11; ++k) qs.push_back(spread(n));
    std::vector<std::vector<float>> rows;
    std::vector<const float*> ptrs;
    for (int r = 0; r < 37; ++r) rows.push_back(spread(n + 3));  // rows may be longer than q
    for (auto& r : rows) ptrs.push_back(r.data());
    auto want = [&](std::size_t k, std::size_t r) {
      // -0.0f is the true neutral start for addition: adding it to -0.0 keeps the sign, where +0.0
      // would turn the sum positive. With n = 0 the result is -0.0f itself, and the comparison of
      // bits would notice a plain zero.
      float s = -0.0f;
      for (std::size_t i = 0; i < n; ++i) s += qs[k][i] * rows[r][i];
      return std::bit_cast<std::uint32_t>(s);
    };
    for (std::size_t count : {0, 1, 3, 4, 7, 8, 12, 15, 16, 20, 29, 37}) {
      // Filled with 1.0 so that an output the kernel never writes shows up as a mismatch.
      std::vector<float> got(count, 1.0f);
      kernels::dot_rows_in_order(qs[0].data(), n, ptrs.data(), count, got.data());
      for (std::size_t r = 0; r < count; ++r)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), want(0, r)) << n << " " << count << " " << r;
      for (std::size_t nq : {1, 2, 3, 6, 8, 11}) {
        std::vector<std::vector<float>> many(nq, std::vector<float>(count, 1.0f));
        std::vector<const float*> q;
        std::vector<float*> to;
        for (std::size_t k = 0; k < nq; ++k) {
          q.push_back(qs[k].data());
          to.push_back(many[k].data());
        }
        // Each query writes to its own array through to, and each value has to equal the
        // single-query result bit for bit, whatever group the query falls into.
        kernels::dot_rows_in_order_many(q.data(), nq, n, ptrs.data(), count, to.data());
        for (std::size_t k = 0; k < nq; ++k)
          for (std::size_t r = 0; r < count; ++r)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(many[k][r]), want(k, r))
                << n << " " << count << " queries " << nq << " query " << k << " row " << r;
      }
    }
  }
}

TEST(VecdbConcurrency, ThreadsAppendDeleteQueryAndSearchWithoutErrors) {
  Db db;
  std::mt19937 seed(5);
  auto t = db.create(random_rows(seed, 2000));
  std::atomic<int> failures{0};
  // Each append claims 64 numbers at once, so batches from different threads never share an n, and
  // all lie above the first 2000 rows.
  std::atomic<int> next{100000};
  // One slot per thread, so the workers write without a lock. A later error of the same thread
  // replaces the earlier one.
  std::vector<std::string> errors(8);
  auto worker = [&](int id) {
    std::mt19937 rng(static_cast<unsigned>(id));
    auto conn_table = db.conn->open_table("frames");
    if (!conn_table) {
      ++failures;
      return;
    }
    Table h = *conn_table;
    for (int i = 0; i < 40; ++i) {
      Status st;
      // Adding the id shifts each thread's turn, so at the same step different threads do
      // different work. Over 40 steps each thread does each of the five kinds eight times.
      switch ((id + i) % 5) {
        case 0: st = h.add(make_batch(random_rows(rng, 64, next.fetch_add(64)))); break;
        // The eight threads make 64 of these deletes in all, so at least 33 of the 97 remainders
        // stay untouched. Among the first 2000 rows each remainder has two or three in /lib/3/,
        // which leaves more than the 20 that the folder searches demand.
        case 1: st = h.delete_rows("n % 97 = " + std::to_string(rng() % 97)); break;
        case 2: {
          auto r = h.query().where("starts_with(path, '/lib/2/')").limit(50).execute();
          if (!r.ok()) st = std::move(r).take_error();
          break;
        }
        case 3: {
          // Searches within a folder while other threads append and delete.
          auto r = h.query().nearest_to(random_vector(rng)).where("starts_with(path, '/lib/3/')").limit(20).execute();
          if (!r.ok()) st = std::move(r).take_error();
          else if (r->empty() || (*r)[0].num_rows() != 20) st = fail("short result");
          else
            for (const auto& p : strings(*r, "path"))
              if (p.rfind("/lib/3/", 0) != 0) st = fail("outside the folder: " + p);
          break;
        }
        default: {
          auto r = h.query().nearest_to(random_vector(rng)).limit(20).execute();
          if (!r.ok()) st = std::move(r).take_error();
          else if (r->empty() || (*r)[0].num_rows() != 20) st = fail("short result");
          break;
        }
      }
      if (!st.ok()) {
        errors[static_cast<std::size_t>(id)] = st.error();
        ++failures;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker, i);
  for (auto& th : threads) th.join();
  // Comes before the counter check so that a failure prints the error text and not just a number.
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  // The matrix agrees with the rows: every row is findable by its own vector.
  auto rows = t.query().select({"n", "vector"}).limit(100000).execute();
  ASSERT_TRUE(rows.ok());
  const auto& b = (*rows)[0];
  const auto* vec = b.column_as<FixedSizeListArray>("vector");
  // Every 97th row is sampled, which keeps the number of searches small.
  for (std::size_t i = 0; i < b.num_rows(); i += 97) {
    const auto r = vec->row(i);
    auto hit = t.query().nearest_to({r.begin(), r.end()}).limit(1).select({"n", "_distance"}).execute();
    ASSERT_TRUE(hit.ok());
    // Checks the distance and not n: a row's own vector is at distance exactly 0 if the search
    // data still holds it unchanged.
    EXPECT_EQ((*hit)[0].column_as<Float32Array>("_distance")->values[0], 0.0f);
  }
  EXPECT_EQ(static_cast<std::int64_t>(b.num_rows()), *t.count_rows());
}

// Searches that arrive together share one scan of the matrix; each must get exactly the answer
// it gets alone (same rows, same order, same distances), on the single- and multi-threaded paths.
// Unfiltered searches share a scan of the matrix, folder searches one of the folder's rows
// (only with the same prefix): each answer is the one given alone.
TEST(VecdbConcurrency, SearchesSharingAScanAnswerAsAlone) {
  for (const std::string where : {"", "starts_with(path, '/lib/3/')", "starts_with(path, '/lib/')"})
  for (int count : {3000, 40000}) {
    // The large table is scanned in blocks on the data-parallel pool, which ThreadSanitizer
    // cannot follow; under it those scans take many minutes.
    if (test::kThreadSanitizer && count > 3000) continue;
    SCOPED_TRACE(count);
    SCOPED_TRACE(where);
    Db db;
    std::mt19937 rng(static_cast<unsigned>(count));
    auto t = db.create(random_rows(rng, count));
    struct Ask {
      std::vector<float> q;
      std::size_t limit;
      std::vector<std::int64_t> n;
      std::vector<float> dist;
    };
    std::vector<Ask> asks;
    // The limits range over 1 to 120: i = 0, 1, 2, 3, 4 give 1, 38, 75, 112, 29. Searches that
    // share a scan thus want different numbers of rows.
    for (std::size_t i = 0; i < 24; ++i) asks.push_back({random_vector(rng), std::size_t{1} + (i * 37) % 120, {}, {}});
    asks[3].q = asks[2].q;  // the same vector with another limit
    // Every other search of a folder has another prefix: it must not join their scans.
    auto run = [&](const Ask& a, std::vector<std::int64_t>& n, std::vector<float>& dist) {
      // The position is found by pointer arithmetic, so a must refer to an element of asks itself;
      // a copy would give a meaningless index.
      const std::size_t i = static_cast<std::size_t>(&a - asks.data());
      auto q = t.query().nearest_to(a.q).limit(a.limit).select({"n", "_distance"});
      // Odd positions use the filter under test and even ones another folder, so both kinds are in
      // flight at the same time.
      if (!where.empty()) q.where(i % 2 ? where : "starts_with(path, '/lib/4/')");
      auto r = q.execute();
      if (!r.ok() || r->empty()) return false;
      n = ints(*r, "n");
      dist = (*r)[0].column_as<Float32Array>("_distance")->values;
      return true;
    };
    // Fills in the expected answers one search at a time, before any threads start, so nothing can
    // be shared yet.
    for (auto& a : asks) ASSERT_TRUE(run(a, a.n, a.dist));
    // The counter isn't reset between combinations, so only its growth from here on says anything.
    const std::uint64_t shared_before = shared_scan_queries();
    std::atomic<int> mismatches{0};
    // Rounds until some searches did share a scan (almost always the first).
    for (int round = 0; round < 20 && (round == 0 || shared_scan_queries() == shared_before); ++round) {
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < 16; ++w)
        threads.emplace_back([&, w] {
          for (std::size_t i = 0; i < asks.size(); ++i) {
            // Each thread starts five places further on: w = 0 at 0, w = 1 at 5, w = 5 at 25 % 24
            // = 1. All 16 starting points differ, so the threads overlap with different searches.
            const Ask& a = asks[(i + w * 5) % asks.size()];
            std::vector<std::int64_t> n;
            std::vector<float> dist;
            // Distances are compared exactly, without a tolerance: sharing a scan may not change
            // even the rounding.
            if (!run(a, n, dist) || n != a.n || dist != a.dist) ++mismatches;
          }
        });
      for (auto& th : threads) th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    // Without this the test could pass with no two searches ever having shared a scan.
    EXPECT_GT(shared_scan_queries(), shared_before);
  }
}

TEST(VecdbDurability, KilledWriterLosesNothingCommittedAndCorruptsNothing) {
  test::TempDir dir;
  const auto folder = dir.path() / "index";
  const std::string helper = std::string(TOLVANE_TEST_HELPERS) + "/tolvane_test_vecdb_writer";
  std::int64_t committed = 0;
  for (int round = 0; round < 2; ++round) {
    Child::Spec spec;
    // Both rounds use the same folder, so the second writer starts on a database whose last writer
    // was killed.
    spec.options.argv = {helper, folder.string()};
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    // Kill it while it is appending, after a number of committed batches.
    for (int i = 0; i < 30 + round * 17; ++i) {
      auto line = (*child)->read_line();
      ASSERT_TRUE(line.has_value());
      // Remembers the last count the writer reported. The kill follows after 30 lines in the first
      // round and 47 in the second.
      committed = std::stoll(*line);
    }
    (*child)->kill();
    (*child)->wait();

    auto conn = Connection::open(folder);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto t = (*conn)->open_table("t");
    ASSERT_TRUE(t.ok()) << t.error();
    const std::int64_t n = *t->count_rows();
    // May be larger than the reported number, as the writer can commit further batches before the
    // kill arrives.
    EXPECT_GE(n, committed);
    EXPECT_EQ(n % 64, 0) << "a batch was partly written";
    // Rows and vectors agree: the last row is found by its vector.
    std::vector<float> v(64, 0.0f);
    // Rebuilds the vector of the last row: zero everywhere except at (n - 1) % 64, which holds n -
    // 1. For n = 1920 that is 1919 at position 63.
    v[static_cast<std::size_t>((n - 1) % 64)] = static_cast<float>(n - 1);
    auto hit = t->query().nearest_to(v).limit(1).select({"n", "_distance"}).execute();
    ASSERT_TRUE(hit.ok()) << hit.error();
    // Finding the last row by its vector shows that the final batch has its vectors as well as its
    // rows.
    EXPECT_EQ(ints(*hit, "n")[0], n - 1);
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "index.sqlite").c_str(), &h), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(h);
}

}  // namespace
}  // namespace tolvane::platform::vecdb
