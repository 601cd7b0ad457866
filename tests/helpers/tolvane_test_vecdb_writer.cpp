// Test helper: appends batches of 64 rows to table "t" of the vector database in FOLDER until
// killed, printing the number of committed rows after each append.
// Usage: tolvane_test_vecdb_writer FOLDER
#include <cstdio>
#include <string>

#include "vecdb/vecdb.hpp"

using namespace tolvane::platform::vecdb;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto conn = Connection::open(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  const Schema schema({Field::utf8("path"), Field::int64("n"), Field::vector("vector", 64)});
  auto table = (*conn)->open_table("t");
  if (!table) table = (*conn)->create_table("t", schema);
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().c_str());
    return 1;
  }
  auto count = table->count_rows();
  std::int64_t n = count.ok() ? *count : 0;
  for (;;) {
    Utf8Array paths;
    Int64Array ns;
    FixedSizeListArray vectors(64);
    for (int r = 0; r < 64; ++r, ++n) {
      paths.push("/f/" + std::to_string(n));
      ns.push(n);
      std::vector<float> v(64, 0.0f);
      v[static_cast<std::size_t>(n % 64)] = static_cast<float>(n);
      vectors.push(v);
    }
    auto batch = RecordBatch::make(schema, {paths, ns, vectors});
    if (!batch) return 1;
    if (auto st = table->add(*batch); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(n));
    std::fflush(stdout);
  }
}
