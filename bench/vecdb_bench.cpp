// Speed of the vector database on N x 768 clustered unit vectors (N = 1,000,000 unless
// TOLVANE_VECDB_BENCH_N says otherwise), in a `library`-shaped table. Run in order:
//   tolvane_bench --benchmark_filter=Vecdb
// Each figure is printed with its target and ratio. The database is built in a temporary
// folder, or in TOLVANE_VECDB_BENCH_DIR when set (kept, and reused when it holds N rows).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "settings/db.hpp"
#include "vecdb/kernels.hpp"
#include "vecdb/vecdb.hpp"

namespace {

using namespace tolvane::platform::vecdb;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr std::size_t kK = 120;
// The filter benchmarks' 1 % and 10 % labels rest on this: with rows spread evenly, one folder of
// 100 holds 1 % of them.
constexpr int kFolders = 100;
constexpr int kFramesPerFile = 100;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// An unset variable, text that is not a number, zero and negative values all give the default, so
// the result is at least 1 and can be used as a divisor.
std::size_t bench_rows() {
  const char* n = std::getenv("TOLVANE_VECDB_BENCH_N");
  const long v = n ? std::atol(n) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : 1000000;
}

// Judges value / target: 40 ms against a limit of 50 gives 0.80 and "ok", 15000 rows/s against a
// floor of 20000 gives 0.75 and "MISSED". A miss is only printed; it does not fail the benchmark.
void report(const char* what, double value, const char* unit, double target, bool lower_better) {
  const double ratio = value / target;
  std::printf("vecdb: %-52s %10.2f %-6s target %s %g %s  ratio %.2f  %s\n", what, value, unit,
              lower_better ? "<=" : ">=", target, unit, ratio,
              (lower_better ? ratio <= 1.0 : ratio >= 1.0) ? "ok" : "MISSED");
  std::fflush(stdout);
}

// make_batch lists its columns in this same order, so a field added or moved here must be added or
// moved there too.
Schema library_schema() {
  return Schema({Field::utf8("video_id"), Field::utf8("path"), Field::utf8("name"),
                 Field::utf8("kind"), Field::float64("t"), Field::float64("dur", true),
                 Field::utf8("thumb"), Field::utf8("source_root"), Field::float64("mtime"),
                 Field::vector("vector", kDim)});
}

// The state the benchmarks share through data(). The vectors and queries are fixed once made;
// scan_ms and exact are filled in by BM_VecdbPlainScan and read by BM_VecdbNearest, which
// therefore needs the plain scan to have run before it in the same process.
struct Data {
  std::size_t n = 0;
  std::size_t files_per_folder = 1;
  std::vector<float> vectors;  // n x kDim, the same values the table holds
  std::filesystem::path folder;
  bool temporary = false;
  std::vector<std::vector<float>> queries;
  double scan_ms = 0;  // plain multi-threaded scan, for the ratio
  std::vector<std::vector<std::uint32_t>> exact;  // exact top-k per query (row numbers)

  // The path follows from the row number alone. With 1,000,000 rows (100 files per folder) row
  // 123456 is in file 1234 and folder 12: "/media/lib/f012/v01234.mp4". The modulo sends files
  // left over by the rounded division back to the first folders: with 15,000 rows there is one
  // file per folder, and file 100 lands in f000 again.
  std::string path_of(std::size_t row) const {
    const std::size_t file = row / kFramesPerFile;
    char buf[64];
    std::snprintf(buf, sizeof buf, "/media/lib/f%03zu/v%05zu.mp4", file / files_per_folder % kFolders, file);
    return buf;
  }
  // Must format the folder as path_of does. The closing slash keeps the prefix to exactly one
  // folder.
  std::string folder_prefix(std::size_t f) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/media/lib/f%03zu/", f);
    return buf;
  }

  ~Data() {
    // Only a folder made by mkdtemp is removed; one named by TOLVANE_VECDB_BENCH_DIR stays for the
    // next run.
    if (temporary) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
};

// Draws 1000 random centres, makes each row a centre plus noise scaled to length 1, then derives
// ten queries from rows. The seeds are fixed, so a later run with the same build and row count
// makes the same vectors; a kept table relies on this, since only its row count is checked before
// reuse.
void make_vectors(Data& d) {
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  const int clusters = 1000;
  std::vector<float> centres(static_cast<std::size_t>(clusters) * kDim);
  for (auto& x : centres) x = g(rng);
  d.vectors.resize(d.n * kDim);
  // The body runs once per block start b = 0, 4096, 8192 and so on. Each block seeds its own
  // generator from b (block 4096 uses 4096 * 7919 + 1 = 32436225), so the values do not depend on
  // how TBB spreads the blocks over threads.
  tbb::parallel_for(std::size_t{0}, d.n, std::size_t{4096}, [&](std::size_t b) {
    std::mt19937 r(static_cast<unsigned>(b * 7919 + 1));
    std::normal_distribution<float> noise(0.0f, 0.6f);
    for (std::size_t i = b; i < std::min(d.n, b + 4096); ++i) {
      const float* c = &centres[(r() % clusters) * kDim];
      float* v = &d.vectors[i * kDim];
      // Summed in double to limit the rounding error over 768 squares.
      double s = 0;
      for (int j = 0; j < kDim; ++j) {
        v[j] = c[j] + noise(r);
        s += double(v[j]) * v[j];
      }
      const float inv = static_cast<float>(1.0 / std::sqrt(s));
      for (int j = 0; j < kDim; ++j) v[j] *= inv;
    }
  });
  // A query is a stored row with a little noise on every component: 0.02 * sqrt(768) is a shift of
  // about 0.55 in all, so it has close neighbours but matches no row exactly. Queries are not
  // scaled back to length 1.
  for (int q = 0; q < 10; ++q) {
    const std::size_t row = rng() % d.n;
    std::vector<float> v(d.vectors.begin() + static_cast<std::ptrdiff_t>(row * kDim),
                         d.vectors.begin() + static_cast<std::ptrdiff_t>((row + 1) * kDim));
    for (auto& x : v) x += 0.02f * g(rng);
    d.queries.push_back(std::move(v));
  }
}

// Builds rows [begin, end) from their numbers alone, so BM_VecdbDelete can make the rows it
// removed again with the same contents.
RecordBatch make_batch(const Data& d, std::size_t begin, std::size_t end) {
  Utf8Array video_id, path, name, kind, thumb, root;
  Float64Array t, dur, mtime;
  FixedSizeListArray vec(kDim);
  for (std::size_t i = begin; i < end; ++i) {
    const std::string p = d.path_of(i);
    video_id.push(tolvane::settings::path_id(p));
    path.push(p);
    // Six characters after the last slash: "v" and the five digits, without ".mp4".
    name.push(p.substr(p.rfind('/') + 1, 6));
    kind.push("clip");
    // Frames lie 2 seconds apart, so row 123456, frame 56 of its file, is at 112 s; 100 such
    // frames give the duration of 200 s below.
    t.push(static_cast<double>(i % kFramesPerFile) * 2.0);
    dur.push(200.0);
    // The row number in the thumb is what lets BM_VecdbNearest match hits with the row numbers of
    // the plain scan.
    thumb.push("/frames/" + std::to_string(i) + ".jpg");
    root.push("/media/lib");
    mtime.push(1.7e9);
    vec.push(std::span<const float>(&d.vectors[i * kDim], kDim));
  }
  return *RecordBatch::make(library_schema(),
                            {video_id, path, name, kind, t, dur, thumb, root, mtime, vec});
}

// The exact multi-threaded scan over `n` rows of a plain in-memory matrix: the yardstick.
std::vector<std::uint32_t> scan_rows(const float* rows, std::size_t n, const float* q) {
  using Hit = std::pair<float, std::uint32_t>;
  // Each thread keeps its own best kK hits, so the scan needs no lock. A row among the best
  // overall is also among the best of the thread that saw it, so merging these lists loses none.
  tbb::enumerable_thread_specific<std::vector<Hit>> local;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      auto& heap = local.local();
                      // Distances are computed for up to 256 rows at a time into this stack
                      // buffer; the last block of a range may be shorter.
                      float dist[256];
                      for (std::size_t s = r.begin(); s < r.end(); s += 256) {
                        const std::size_t m = std::min<std::size_t>(256, r.end() - s);
                        kernels::l2_rows(q, rows + s * kDim, m, kDim, kDim, dist);
                        for (std::size_t i = 0; i < m; ++i) {
                          // A max-heap by distance: the front is the farthest hit kept. Once kK
                          // hits are held, a row gets in only if it is nearer than the front,
                          // which it replaces.
                          if (heap.size() < kK) {
                            heap.push_back({dist[i], static_cast<std::uint32_t>(s + i)});
                            std::push_heap(heap.begin(), heap.end());
                          } else if (dist[i] < heap.front().first) {
                            std::pop_heap(heap.begin(), heap.end());
                            heap.back() = {dist[i], static_cast<std::uint32_t>(s + i)};
                            std::push_heap(heap.begin(), heap.end());
                          }
                        }
                      }
                    });
  std::vector<Hit> all;
  for (auto& h : local) all.insert(all.end(), h.begin(), h.end());
  std::sort(all.begin(), all.end());
  // With fewer than kK rows in all, the result is simply shorter.
  all.resize(std::min(all.size(), kK));
  std::vector<std::uint32_t> out;
  for (auto& h : all) out.push_back(h.second);
  return out;
}

std::vector<std::uint32_t> plain_scan(const Data& d, const float* q) { return scan_rows(d.vectors.data(), d.n, q); }

// Built on first use and kept until exit. The benchmarks call it before their timed loops, so
// generating the vectors does not count in their figures. At the default size the vectors alone
// take 1,000,000 * 768 * 4 bytes, about 3.1 GB.
Data& data() {
  static Data d = [] {
    Data d;
    d.n = bench_rows();
    // Below 10,000 rows the division gives 0, which path_of would divide by; the floor of 1
    // prevents that. With 5,000 rows there are then 50 files in 50 folders, and f050 to f099 stay
    // empty.
    d.files_per_folder = std::max<std::size_t>(1, d.n / kFramesPerFile / kFolders);
    if (const char* dir = std::getenv("TOLVANE_VECDB_BENCH_DIR")) {
      d.folder = dir;
    } else {
      // mkdtemp writes the final name into its argument, so it needs a modifiable string.
      std::string tmpl = (std::filesystem::temp_directory_path() / "vecdb-bench-XXXXXX").string();
      d.folder = ::mkdtemp(tmpl.data());
      d.temporary = true;
    }
    std::printf("vecdb: %zu rows x %d, kernel %s, folder %s\n", d.n, kDim, kernels::active_kernel(),
                d.folder.c_str());
    make_vectors(d);
    return d;
  }();
  return d;
}

// Returned by reference so that BM_VecdbOpenAndFirstQuery can close the connection and put a new
// one in its place.
std::shared_ptr<Connection>& connection() {
  // The call to data() completes that static before this one, so at exit this one is destroyed
  // first and lets go of the database before a temporary folder is removed.
  static std::shared_ptr<Connection> c = *Connection::open(data().folder / "index");
  return c;
}

// Builds the table with appends of 64 rows (a reused folder with N rows is kept).
void BM_VecdbAppend64(benchmark::State& state) {
  Data& d = data();
  auto conn = connection();
  auto existing = conn->open_table("library");
  // Only the number of rows is compared, not their contents. A table of another size is dropped
  // and built anew.
  const bool reuse = existing.ok() && *existing->count_rows() == static_cast<std::int64_t>(d.n);
  if (reuse) std::printf("vecdb: reusing the table of %zu rows\n", d.n);
  for (auto _ : state) {
    // With a reused table nothing is appended and no throughput is reported; the time the library
    // prints for this benchmark then means nothing.
    if (reuse) continue;
    (void)conn->drop_table("library");
    auto table = *conn->create_table("library", library_schema());
    std::vector<RecordBatch> batches;
    const auto t0 = Clock::now();
    // Time spent making the batches is summed here and taken off the total below, leaving the time
    // of the add calls.
    double build_ms = 0;
    for (std::size_t b = 0; b < d.n; b += 64) {
      const auto tb = Clock::now();
      // The last batch may be shorter: 1,000 rows make 15 batches of 64 and one of 40.
      RecordBatch batch = make_batch(d, b, std::min(d.n, b + 64));
      build_ms += ms_since(tb);
      auto st = table.add(batch);
      if (!st.ok()) {
        state.SkipWithError(st.error().c_str());
        return;
      }
    }
    const double secs = (ms_since(t0) - build_ms) / 1000.0;
    report("append throughput (batches of 64)", static_cast<double>(d.n) / secs, "rows/s", 20000,
           false);
    state.counters["rows_per_s"] = static_cast<double>(d.n) / secs;
  }
}
// One iteration, as each would build the whole table. The benchmarks after it read this table, so
// it has to be registered first.
BENCHMARK(BM_VecdbAppend64)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VecdbOpenAndFirstQuery(benchmark::State& state) {
  Data& d = data();
  connection().reset();  // closes the writer's connection, which settles the vector files
  for (auto _ : state) {
    // The clock covers opening the database, opening the table and the first search together, as a
    // program that has just started would meet them.
    const auto t0 = Clock::now();
    auto conn = Connection::open(d.folder / "index");
    auto table = (*conn)->open_table("library");
    auto r = table->query().nearest_to(d.queries[0]).limit(kK).select({"path", "_distance"}).execute();
    const double ms = ms_since(t0);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    report("open table + first nearest query", ms, "ms", 2000, true);
    // Later benchmarks take their table from connection(), which the reset above left empty.
    connection() = *conn;
  }
}
BENCHMARK(BM_VecdbOpenAndFirstQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VecdbPlainScan(benchmark::State& state) {
  Data& d = data();
  std::size_t q = 0;
  double total = 0;
  int runs = 0;
  // Cleared so that a repeated run of this benchmark does not append a second set of answers.
  d.exact.clear();
  // The exact answers are worked out before the timed loop, one list per query in the order of
  // d.queries, so one index serves both.
  for (const auto& v : d.queries) d.exact.push_back(plain_scan(d, v.data()));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Twenty iterations over ten queries run each query twice.
    benchmark::DoNotOptimize(plain_scan(d, d.queries[q++ % d.queries.size()].data()));
    total += ms_since(t0);
    ++runs;
  }
  d.scan_ms = total / runs;
  std::printf("vecdb: %-52s %10.2f ms\n", "plain multi-threaded exact scan (k = 120)", d.scan_ms);
}
BENCHMARK(BM_VecdbPlainScan)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_VecdbNearest(benchmark::State& state) {
  Data& d = data();
  auto table = *connection()->open_table("library");
  (void)table.query().nearest_to(d.queries[0]).limit(1).execute();  // load
  std::size_t q = 0, found = 0, wanted = 0;
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::size_t qi = q++ % d.queries.size();
    const auto t0 = Clock::now();
    auto r = table.query()
                 .nearest_to(d.queries[qi])
                 .limit(kK)
                 .select({"video_id", "path", "name", "kind", "t", "dur", "thumb", "_distance"})
                 .execute();
    // The time is taken before the recall check, so building the set of thumbs does not count in
    // it.
    total += ms_since(t0);
    ++runs;
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    // Recall against the plain scan: compare by thumb (unique per row).
    std::set<std::string> got;
    for (const auto& b : *r)
      for (const auto& t : b.column_as<Utf8Array>("thumb")->values) got.insert(t);
    // Rebuilds the thumb exactly as make_batch writes it; a change to the format there has to be
    // made here too, or recall drops to 0.
    for (auto row : d.exact[qi]) found += got.count("/frames/" + std::to_string(row) + ".jpg");
    wanted += d.exact[qi].size();
  }
  const double ms = total / runs;
  // Over 20 queries with 120 exact hits each, 2,400 rows are wanted; finding 2,388 of them gives
  // 0.995. Recall is printed but has no target.
  const double recall = static_cast<double>(found) / static_cast<double>(wanted);
  std::printf("vecdb: %-52s %10.2f ms  recall@120 %.3f\n", "nearest query (k = 120, no filter)", ms,
              recall);
  report("nearest query / plain scan", ms / d.scan_ms, "x", 1.3, true);
}
BENCHMARK(BM_VecdbNearest)->Iterations(20)->Unit(benchmark::kMillisecond);

// What 16 clients asking new queries at once get, beside the same queries one at a time.
struct ConcurrentFigures {
  double single_ms = 0, qps = 0, baseline_qps = 0;
  std::size_t wrong = 0, asked = 0;
  std::uint64_t shared = 0;
};

// `ask(qi)` answers query qi with its hits' thumbs. Every concurrent answer must equal (and, with
// `nonempty`, hold) the answer given alone.
template <class Ask>
ConcurrentFigures concurrent_against_alone(Ask&& ask, std::size_t queries, bool nonempty) {
  (void)ask(0);  // load (and build the indexes a filter needs)
  // The answers given alone, against which the concurrent ones are compared.
  std::vector<std::vector<std::string>> alone;
  for (std::size_t qi = 0; qi < queries; ++qi) alone.push_back(ask(qi));
  ConcurrentFigures f;
  const int rounds = 3;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (std::size_t qi = 0; qi < queries; ++qi) benchmark::DoNotOptimize(ask(qi));
  f.single_ms = ms_since(t0) / (rounds * static_cast<double>(queries));
  // Milliseconds per query turned into queries per second: 20 ms gives 50 q/s.
  f.baseline_qps = 1000.0 / f.single_ms;
  const std::size_t clients = 16, per_client = 20;
  std::atomic<std::size_t> wrong{0};
  // Runs all clients to the end once. `first` shifts the query each client starts with, so the two
  // rounds do not run in the same sequence.
  auto run_clients = [&](std::size_t first) {
    std::vector<std::thread> threads;
    // Each thread takes its own copy of c, because the loop goes on changing it while the threads
    // run.
    for (std::size_t c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (std::size_t i = 0; i < per_client; ++i) {
          // With ten queries, clients 0 to 9 start at 0, 3, 6, 9, 2, 5, 8, 1, 4 and 7, all
          // different, so clients starting together mostly ask different things; clients 10 to 15
          // repeat the first six starts.
          const std::size_t qi = (c * 3 + i + first) % queries;
          // Compares the whole lists, order included. The emptiness test catches a query that
          // yields nothing both alone and together, which would otherwise count as equal.
          if (ask(qi) != alone[qi] || (nonempty && alone[qi].empty())) ++wrong;
        }
      });
    // The threads use this function's locals by reference, so they must end before it goes on.
    for (auto& th : threads) th.join();
  };
  // A first round opens the database readers 16 clients need, as a running server has.
  run_clients(1);
  // Read after the first round, so that the difference covers the measured round alone.
  const std::uint64_t shared_before = shared_scan_queries();
  t0 = Clock::now();
  run_clients(0);
  f.asked = clients * per_client;
  // Throughput by wall-clock time: 16 * 20 = 320 queries in 2 s give 160 q/s.
  f.qps = static_cast<double>(f.asked) / (ms_since(t0) / 1000.0);
  f.wrong = wrong.load();
  f.shared = shared_scan_queries() - shared_before;
  return f;
}

void print_concurrent(const char* alone_what, const char* what, const ConcurrentFigures& f) {
  std::printf("vecdb: %-52s %10.2f ms\n", alone_what, f.single_ms);
  std::printf("vecdb: %-52s %10.1f q/s  one at a time %.1f q/s, %zu of %zu answers differ, %llu shared a scan\n",
              what, f.qps, f.baseline_qps, f.wrong, f.asked, static_cast<unsigned long long>(f.shared));
}

// The thumbs of a query's hits.
std::vector<std::string> hit_thumbs(const tolvane::Result<std::vector<RecordBatch>>& r) {
  std::vector<std::string> out;
  // A failed query becomes an empty list, which concurrent_against_alone sees as a wrong answer
  // when the one given alone held hits.
  if (!r.ok()) return out;
  for (const auto& b : *r)
    for (const auto& t : b.column_as<Utf8Array>("thumb")->values) out.push_back(t);
  return out;
}

// 16 clients asking new queries at once: searches that arrive together share one pass over the
// matrix. Baseline: the same queries one at a time (what 16 clients got when every search was
// its own pass, the scan being bound by memory bandwidth).
void BM_VecdbConcurrentNearest(benchmark::State& state) {
  Data& d = data();
  auto table = *connection()->open_table("library");
  // Called from 16 threads at once on the same table object.
  auto ask = [&](std::size_t qi) {
    return hit_thumbs(table.query().nearest_to(d.queries[qi]).limit(kK).select({"thumb", "_distance"}).execute());
  };
  for (auto _ : state) {
    const ConcurrentFigures f = concurrent_against_alone(ask, d.queries.size(), false);
    print_concurrent("one nearest query alone (k = 120)", "16 clients, new queries", f);
    report("16 clients / one at a time (throughput)", f.qps / f.baseline_qps, "x", 3.0, false);
  }
}
BENCHMARK(BM_VecdbConcurrentNearest)->Iterations(1)->Unit(benchmark::kMillisecond);

// Filtered nearest queries against the exact scan of the same subset held as one plain matrix.
void nearest_prefix(benchmark::State& state, bool tenth) {
  Data& d = data();
  auto table = *connection()->open_table("library");
  {
    (void)table.query().nearest_to(d.queries[0]).limit(1).execute();  // load the matrix
    // The first predicate naming `path` builds its SQLite index, and the first search with a
    // prefix of it the in-memory one; time those apart.
    const auto t0 = Clock::now();
    (void)table.count_rows("path = ''");
    (void)table.query().nearest_to(d.queries[0]).where("starts_with(path, '/none/')").limit(1).execute();
    std::printf("vecdb: %-52s %10.2f ms\n", "first filter on path (builds its indexes, once)", ms_since(t0));
  }
  // Prefixes keeping one folder (1 %) or ten (10 %), with their rows copied out.
  std::vector<std::string> prefixes;
  // Each subset is copied into one unbroken matrix before the timed loop, so the yardstick scans
  // only matching rows and pays nothing for filtering. The four 10 % subsets together take 40 % of
  // the size of all vectors.
  std::vector<std::vector<float>> subsets;
  for (std::size_t f = 0; f < (tenth ? 4 : 10); ++f) {
    // For 10 % the folders are 0, 10, 20 and 30; cutting the last digit and the slash off
    // "/media/lib/f010/" leaves "/media/lib/f01".
    std::string p = d.folder_prefix(tenth ? f * 10 : f);
    if (tenth) p = p.substr(0, p.size() - 2);  // "/media/lib/f0N": folders f0N0 .. f0N9
    std::vector<float> rows;
    for (std::size_t r = 0; r < d.n; ++r)
      if (d.path_of(r).rfind(p, 0) == 0) rows.insert(rows.end(), &d.vectors[r * kDim], &d.vectors[(r + 1) * kDim]);
    prefixes.push_back(std::move(p));
    subsets.push_back(std::move(rows));
  }
  std::size_t q = 0;
  double total = 0, bare = 0;
  int runs = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    // Read before q is advanced on the next line. With four prefixes and ten queries the pairs
    // repeat after 20 iterations, so 40 iterations run each pair twice.
    const std::size_t pi = q % prefixes.size();
    const auto& query = d.queries[q++ % d.queries.size()];
    const std::string filter = "starts_with(path, " + tolvane::settings::quote_sql_literal(prefixes[pi]) + ")";
    auto t0 = Clock::now();
    auto r = table.query()
                 .nearest_to(query)
                 .where(filter)
                 .limit(kK)
                 .select({"video_id", "path", "name", "kind", "t", "dur", "thumb", "_distance"})
                 .execute();
    total += ms_since(t0);
    // The yardstick runs straight after each search with the same query and subset, so both are
    // measured under much the same load.
    t0 = Clock::now();
    benchmark::DoNotOptimize(scan_rows(subsets[pi].data(), subsets[pi].size() / kDim, query.data()));
    bare += ms_since(t0);
    ++runs;
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    for (const auto& b : *r) rows += b.num_rows();
  }
  const char* what = tenth ? "nearest query, starts_with filter keeping 10 %" : "nearest query, starts_with filter keeping 1 %";
  std::printf("vecdb: %-52s %10.2f ms  exact scan of the same subset %.2f ms\n", what, total / runs, bare / runs);
  report(tenth ? "filtered 10 % / exact scan of the subset" : "filtered 1 % / exact scan of the subset",
         total / bare, "x", 1.5, true);
  benchmark::DoNotOptimize(rows);
}

// 16 clients asking new queries within one folder (the same 10 % prefix) at once: such searches
// share one pass over the folder's rows. Baseline: the same queries one at a time.
void BM_VecdbConcurrentNearestPrefix(benchmark::State& state) {
  Data& d = data();
  auto table = *connection()->open_table("library");
  // The first 14 characters of "/media/lib/f010/" are "/media/lib/f01", which keeps folders f010
  // to f019.
  const std::string filter =
      "starts_with(path, " + tolvane::settings::quote_sql_literal(d.folder_prefix(10).substr(0, 14)) + ")";
  auto ask = [&](std::size_t qi) {
    return hit_thumbs(
        table.query().nearest_to(d.queries[qi]).where(filter).limit(kK).select({"thumb", "_distance"}).execute());
  };
  for (auto _ : state) {
    // Empty answers count as wrong here, so a prefix that matches no row, as with 1,000 rows where
    // only f000 to f009 exist, cannot pass as agreement.
    const ConcurrentFigures f = concurrent_against_alone(ask, d.queries.size(), true);
    print_concurrent("one folder query alone (10 %, k = 120)", "16 clients, new queries in one folder", f);
    std::printf("vecdb: %-52s %10.2f x\n", "16 clients / one at a time, one folder (throughput)", f.qps / f.baseline_qps);
  }
}
BENCHMARK(BM_VecdbConcurrentNearestPrefix)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VecdbNearestPrefix(benchmark::State& state) { nearest_prefix(state, false); }
void BM_VecdbNearestPrefix10(benchmark::State& state) { nearest_prefix(state, true); }
BENCHMARK(BM_VecdbNearestPrefix)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VecdbNearestPrefix10)->Iterations(40)->Unit(benchmark::kMillisecond);

// Registered last because it changes the table the other benchmarks read. The reported figures
// come from its own clocks; the time the library prints also includes counting and putting rows
// back.
void BM_VecdbDelete(benchmark::State& state) {
  Data& d = data();
  auto table = *connection()->open_table("library");
  for (auto _ : state) {
    // Picks the file in the middle: with 1,000,000 rows, row 500000 belongs to file 5000 in folder
    // f050.
    const std::size_t file_row = d.n / 2;
    const std::string by_path = "path = " + tolvane::settings::quote_sql_literal(d.path_of(file_row));
    const auto before = *table.count_rows();
    auto t0 = Clock::now();
    auto st = table.delete_rows(by_path);
    const double file_ms = ms_since(t0);
    const auto mid = *table.count_rows();
    const std::string by_folder =
        "starts_with(path, " + tolvane::settings::quote_sql_literal(d.folder_prefix(kFolders - 1)) + ")";
    t0 = Clock::now();
    auto st2 = table.delete_rows(by_folder);
    const double folder_ms = ms_since(t0);
    const auto after = *table.count_rows();
    if (!st.ok() || !st2.ok()) {
      state.SkipWithError("delete failed");
      return;
    }
    std::printf("vecdb: deleted %lld rows of one file, %lld rows of one folder\n",
                static_cast<long long>(before - mid), static_cast<long long>(mid - after));
    report("delete one file's rows (path = ...)", file_ms, "ms", 50, true);
    report("delete one folder's rows (starts_with)", folder_ms, "ms", 50, true);
    // Put the rows back so that a kept folder stays complete.
    auto re_add = [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; b += 64) (void)table.add(make_batch(d, b, std::min(end, b + 64)));
    };
    // Rounds down to the first row of the file, since the deletion by path removed all of its
    // rows.
    const std::size_t file_begin = file_row / kFramesPerFile * kFramesPerFile;
    // If the file lies in the last folder, the loop below puts it back, and adding it here too
    // would double its rows. This happens with 19,900 rows, where row 9950 is in file 99 and
    // folder f099.
    if (d.path_of(file_begin).rfind(d.folder_prefix(kFolders - 1), 0) != 0)
      re_add(file_begin, std::min(d.n, file_begin + kFramesPerFile));
    // Steps file by file, as all rows of a file share one path and so one folder.
    for (std::size_t b = 0; b < d.n; b += kFramesPerFile)
      if (d.path_of(b).rfind(d.folder_prefix(kFolders - 1), 0) == 0) re_add(b, std::min(d.n, b + kFramesPerFile));
  }
}
BENCHMARK(BM_VecdbDelete)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
