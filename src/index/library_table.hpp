// The `library` table: one row per embedded frame of a video and one per photo.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/shot.hpp"
#include "settings/db.hpp"
#include "platform/dirs.hpp"
#include "vecdb/vecdb.hpp"

namespace tolvane::index {

struct LibraryRow {
  std::string video_id, path, name, kind, thumb, source_root;
  double t = 0, mtime = 0;
  std::optional<double> dur;
  std::vector<float> vector;
};

// video_id, path, name, kind, t, dur (nullable), thumb, source_root, mtime, vector[width].
platform::vecdb::Schema library_schema(std::int32_t width);

// The width of the schema's "vector" field when it is a fixed-size list.
std::optional<std::int32_t> stored_vector_dim(const platform::vecdb::Schema& schema);

// The open `library` table for a model of `embed_dim`: created when missing; dropped and
// created again (with sources.json emptied) when it was built for another width.
Result<platform::vecdb::Table> prepare_library_table(platform::vecdb::Connection& conn, std::int32_t embed_dim,
                                                     const platform::AppDirs& dirs);

// One batch of `rows`; a row whose vector has another width than `embed_dim` is refused.
Result<platform::vecdb::RecordBatch> build_library_batch(const std::vector<LibraryRow>& rows, std::int32_t embed_dim);

// Appends the pending rows in one operation and empties them on success.
Status flush_library_rows(platform::vecdb::Table& table, std::vector<LibraryRow>& pending, std::int32_t embed_dim);

// Distinct files and rows of the whole table.
struct LibraryCounts {
  std::uint64_t videos = 0;
  std::uint64_t frames = 0;
};
std::string library_counts_json(const LibraryCounts& c);

// The number of distinct `path` values of a table (0 when anything fails).
std::uint64_t table_paths(const platform::vecdb::Table& table);

// Frames of hit files, as read from the `library` table: the kind of the file's first row and
// (t, thumb) per row in read order.
struct FileFrames {
  std::string kind;
  std::vector<std::pair<double, std::string>> frames;
  std::optional<double> dur;  // the file's length in seconds, when the library knows one
};
using FrameMap = std::unordered_map<std::string, FileFrames>;

// Frames of the listed files from the `library` table, read 200 paths at a time.
Result<FrameMap> frames_of_paths(platform::vecdb::Connection& conn, const std::vector<std::string>& paths);

// Every hit's end kept inside its file: an end past the file's known length becomes that
// length (a hit that starts at or past it is left as it is).
void clamp_hits_to_files(std::vector<Shot>& hits, const FrameMap& files);

}  // namespace tolvane::index
