/*
 * Chooses one representative thumbnail for each file that has several indexed frames. Both
 * pick_covers overloads group rows by path and pass the groups to covers_of, which scores every
 * frame against the sum of its file's vectors. The groups only point into the rows, so the rows
 * must outlive the scoring; the resulting covers own their strings. Covers come out in hash-map
 * order, not sorted.
 */
#include "media/covers.hpp"

#include <limits>
#include <unordered_map>

#include "settings/db.hpp"
#include "util/json.hpp"
#include "platform/sysinfo.hpp"

namespace tolvane::media::covers {

namespace vecdb = platform::vecdb;

namespace {

// A frame's vector and thumbnail, viewed in the rows being read (nothing is copied).
struct Frame {
  std::span<const float> vector;
  const std::string* thumb;
};
using FramesByPath = std::unordered_map<std::string_view, std::vector<Frame>>;

std::vector<Cover> covers_of(const FramesByPath& by_path) {
  std::vector<Cover> out;
  for (const auto& [path, frames] : by_path) {
    // A file with a single frame has nothing to choose between and gets no cover entry.
    if (frames.size() < 2) continue;
    std::vector<float> sum(frames.front().vector.size(), 0.0f);
    for (const auto& f : frames) {
      // The first frame sets the width; extra values of a longer vector are ignored.
      const std::size_t m = std::min(f.vector.size(), sum.size());
      for (std::size_t j = 0; j < m; ++j) sum[j] += f.vector[j];
    }
    // A later frame wins only when strictly better, so ties keep the earliest and NaN never wins.
    std::size_t best = 0;
    float best_score = std::numeric_limits<float>::lowest();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // With frames (1,0), (0.8,0.6) and (0,1) the sum is (1.8,1.6) and the scores are 1.8, 2.4
      // and 1.6, so the middle one wins. Dividing the sum by the frame count would scale all
      // scores alike and change nothing.
      const float s = settings::dot_f32(frames[i].vector, sum);
      if (s > best_score) {
        best_score = s;
        best = i;
      }
    }
    out.push_back(Cover{std::string(path), *frames[best].thumb});
  }
  return out;
}

}  // namespace

std::vector<Cover> pick_covers(const std::vector<vecdb::RecordBatch>& batches) {
  FramesByPath by_path;
  for (const auto& batch : batches) {
    const auto* paths = settings::string_column(batch, "path");
    const auto* thumbs = settings::string_column(batch, "thumb");
    const auto* vectors = batch.column_as<vecdb::FixedSizeListArray>("vector");
    // A batch lacking one of the columns, or holding it as another type, is passed over.
    if (!paths || !thumbs || !vectors) continue;
    const std::size_t n = std::min({paths->size(), thumbs->size(), vectors->size()});
    for (std::size_t i = 0; i < n; ++i) by_path[paths->values[i]].push_back(Frame{vectors->row(i), &thumbs->values[i]});
  }
  return covers_of(by_path);
}

std::vector<Cover> pick_covers(const vecdb::VectorRows& rows) {
  FramesByPath by_path;
  std::size_t row = 0;
  for (const auto& batch : rows.batches) {
    const auto* paths = settings::string_column(batch, "path");
    const auto* thumbs = settings::string_column(batch, "thumb");
    const std::size_t first = row;
    // Advances before the skip below, because vectors are numbered across all batches: after a
    // batch of 3 rows, the next one's first row is vector 3 even if the earlier batch was skipped.
    row += batch.num_rows();
    if (!paths || !thumbs) continue;
    for (std::size_t i = 0; i < batch.num_rows() && first + i < rows.size(); ++i)
      by_path[paths->values[i]].push_back(Frame{rows.vector(first + i), &thumbs->values[i]});
  }
  return covers_of(by_path);
}

Result<std::vector<Cover>> best_covers(const platform::AppDirs& dirs, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  // No library table yet is an empty answer, not a failure.
  if (!table) return std::vector<Cover>{};
  std::vector<Cover> covers;
  {
    // The inner block destroys the rows before release_free_heap runs, so their memory is already
    // free by then.
    TOLVANE_TRY_ASSIGN(auto rows, table->read_with_vectors({"path", "thumb"}, "vector"));
    covers = pick_covers(rows);
  }
  platform::sysinfo::release_free_heap();  // the columns of every row
  return covers;
}

std::string covers_json(const std::vector<Cover>& covers) {
  util::ordered_json arr = util::ordered_json::array();
  for (const auto& c : covers) {
    util::ordered_json e;
    e["path"] = c.path;
    e["thumb"] = c.thumb;
    arr.push_back(std::move(e));
  }
  return util::dump_compact(arr);
}

}  // namespace tolvane::media::covers
