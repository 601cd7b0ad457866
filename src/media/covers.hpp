// Cover frames: for every file with two frames or more, the frame most like the file as a
// whole, judged only from the stored frame vectors.
#pragma once

#include <string>
#include <vector>

#include "settings/app_state.hpp"
#include "platform/dirs.hpp"
#include "vecdb/vecdb.hpp"
#include "util/result.hpp"

namespace tolvane::media::covers {

struct Cover {
  std::string path;
  std::string thumb;
};

// Groups the frames of the batches by path (batches without Utf8 `path`/`thumb` and a vector
// `vector` column are skipped) and picks per file with two frames or more the frame whose
// dot product with the sum of the file's vectors is largest, the earliest on ties. The order
// of the covers carries no meaning.
std::vector<Cover> pick_covers(const std::vector<platform::vecdb::RecordBatch>& batches);
// The same over rows whose vectors are read in place (batches of `path` and `thumb`).
std::vector<Cover> pick_covers(const platform::vecdb::VectorRows& rows);

// The covers of the whole `library` table; none without the table. Failures are the
// database's texts.
Result<std::vector<Cover>> best_covers(const platform::AppDirs& dirs, settings::AppState& state);

// [{"path":…,"thumb":…},…]
std::string covers_json(const std::vector<Cover>& covers);

}  // namespace tolvane::media::covers
