// The `faces` table: one row per face found in an indexed frame, one placeholder row per frame
// that was analysed and held none. Every row repeats the frame's identity from the `library`
// table, so readers need nothing else. No handle or row of it is cached anywhere.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vecdb/vecdb.hpp"
#include "util/result.hpp"

namespace tolvane::faces {

inline constexpr const char* kFacesTable = "faces";
inline constexpr std::size_t kFaceDim = 128;

// One frame of the `library` table as the faces pass lists it; shared by every result of it.
struct LibraryFrame {
  std::string path, name, kind, source_root, thumb;
  double mtime = 0;
  double t = 0;
};
using FramePtr = std::shared_ptr<const LibraryFrame>;

// One face, or the placeholder of a frame without faces (empty person and crop, 128 zeros,
// score 0).
struct FaceResult {
  std::string person;
  std::string crop;
  std::vector<float> vector;
  FramePtr frame;
  double score = 0;

  static FaceResult placeholder(FramePtr frame);
};

// path, name, kind, source_root (text), mtime, t (64-bit float), thumb, person, crop (text),
// score (64-bit float), vector (128 floats); nothing nullable. Made anew on every call.
platform::vecdb::SchemaPtr faces_table_schema();

// The table, or nothing when the database has no table named exactly "faces".
Result<std::optional<platform::vecdb::Table>> open_faces_table(platform::vecdb::Connection& conn);

// One batch of the results in their order. A vector of another width is refused.
Result<platform::vecdb::RecordBatch> faces_batch(const std::vector<FaceResult>& results);

// Deletes the rows matching `predicate` (literals through quote_sql_literal) when the table
// exists, and then the crop files of the deleted rows that lie in `crops_folder`. Rows whose
// crops cannot be listed are still deleted (their crop files stay); either failure is reported.
Status delete_face_rows(platform::vecdb::Connection& conn, std::string_view predicate,
                      const std::filesystem::path& crops_folder);

// Removes the crop files named that lie directly in `crops_folder` (a row's crop path is never
// trusted to point anywhere else; an empty or relative folder removes nothing); a crop that is
// missing or cannot be removed is skipped.
void remove_face_crops(const std::vector<std::string>& crops, const std::filesystem::path& crops_folder);

}  // namespace tolvane::faces
