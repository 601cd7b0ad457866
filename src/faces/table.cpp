/*
 * Builds the rows of the faces table and removes them together with their crop files. faces_batch
 * turns results into one array per column, in the layout that faces_table_schema fixes.
 * delete_face_rows collects the crop paths of the matching rows, deletes the rows and then passes
 * the paths to remove_face_crops.
 */
#include "faces/table.hpp"

#include "settings/db.hpp"

namespace tolvane::faces {

namespace vecdb = platform::vecdb;

// The vector column has a fixed width, so even a placeholder carries kFaceDim floats, here all
// zero.
FaceResult FaceResult::placeholder(FramePtr frame) {
  FaceResult r;
  r.vector.assign(kFaceDim, 0.0f);
  r.frame = std::move(frame);
  return r;
}

// The order and types of these fields must match the array list at the end of faces_batch.
vecdb::SchemaPtr faces_table_schema() {
  using F = vecdb::Field;
  return std::make_shared<const vecdb::Schema>(std::vector<F>{
      F::utf8("path"), F::utf8("name"), F::utf8("kind"), F::utf8("source_root"), F::float64("mtime"),
      F::float64("t"), F::utf8("thumb"), F::utf8("person"), F::utf8("crop"), F::float64("score"),
      F::vector("vector", static_cast<std::int32_t>(kFaceDim))});
}

Result<std::optional<vecdb::Table>> open_faces_table(vecdb::Connection& conn) {
  return settings::open_table_if_exists(conn, kFacesTable);
}

// Each result pushes one value to every column, which keeps their lengths equal. A single result
// without a frame fails the whole batch.
Result<vecdb::RecordBatch> faces_batch(const std::vector<FaceResult>& results) {
  vecdb::Utf8Array path, name, kind, root, thumb, person, crop;
  vecdb::Float64Array mtime, t, score;
  vecdb::FixedSizeListArray vector(static_cast<std::int32_t>(kFaceDim));
  for (const FaceResult& r : results) {
    if (!r.frame) return fail("a face result without its frame");
    const LibraryFrame& f = *r.frame;
    path.push(f.path);
    name.push(f.name);
    kind.push(f.kind);
    root.push(f.source_root);
    mtime.push(f.mtime);
    t.push(f.t);
    thumb.push(f.thumb);
    person.push(r.person);
    crop.push(r.crop);
    score.push(r.score);
    vector.push(r.vector);
  }
  return vecdb::RecordBatch::make(faces_table_schema(),
                                  {std::move(path), std::move(name), std::move(kind), std::move(root), std::move(mtime),
                                   std::move(t), std::move(thumb), std::move(person), std::move(crop), std::move(score),
                                   std::move(vector)});
}

Status delete_face_rows(vecdb::Connection& conn, std::string_view predicate, const std::filesystem::path& crops_folder) {
  const auto failed = [](const std::string& text) {
    return fail(std::string("cannot remove rows from `") + kFacesTable + "`: " + text);
  };
  auto table = open_faces_table(conn);
  if (!table) return failed(table.error());
  if (!*table) return {};
  // The paths are read before the delete, since afterwards no row is left to name them. A failed
  // listing does not stop the delete; it is reported at the end.
  std::vector<std::string> crops;
  auto count = (*table)->count_rows(predicate);
  Result<std::vector<vecdb::RecordBatch>> batches = std::vector<vecdb::RecordBatch>();
  if (!count) batches = std::move(count).take_error();
  else if (*count > 0)
    batches = (*table)->query().select({"crop"}).where(std::string(predicate))
                  .limit(static_cast<std::size_t>(*count)).execute();
  if (batches)
    for (const auto& b : *batches)
      if (const auto* crop = settings::string_column(b, "crop"))
        for (const auto& c : crop->values)
          if (!c.empty()) crops.push_back(c);
  auto deleted = (*table)->delete_rows(predicate);
  if (!deleted) return failed(deleted.error());
  // Runs only once the rows are gone, so a failed delete leaves no row pointing at a removed file.
  remove_face_crops(crops, crops_folder);
  if (!batches) return fail(std::string("cannot list the face crops to remove: ") + batches.error());
  return {};
}

void remove_face_crops(const std::vector<std::string>& crops, const std::filesystem::path& crops_folder) {
  namespace fs = std::filesystem;
  const fs::path folder = crops_folder.lexically_normal();
  if (!folder.is_absolute()) return;
  std::error_code ec;
  for (const auto& c : crops) {
    const fs::path crop = fs::path(c).lexically_normal();
    // Only files directly inside the folder are removed. Both paths are normalized first, so
    // "/a/crops/../x.jpg" becomes "/a/x.jpg", whose parent is not "/a/crops", and is skipped.
    if (crop.parent_path() != folder || !crop.has_filename()) continue;
    // The error is ignored, so a file that is already gone or cannot be removed does not hold up
    // the rest.
    fs::remove(crop, ec);
  }
}

}  // namespace tolvane::faces
