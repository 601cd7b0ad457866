/*
 * Defines the layout of the `library` table and carries rows into it and back out. On the way in,
 * the table is opened or rebuilt for the model's vector width, then pending rows are turned into
 * one column array per field and appended as a single batch. That same width must be passed to the
 * later flushes, since it is checked against each row's vector. On the way out, stored rows are
 * grouped by path into a frame map, whose known lengths then serve to trim search hits. Failures
 * are mostly returned to the caller through the TRY macros.
 */
#include "index/library_table.hpp"

#include <algorithm>
#include <unordered_set>

#include "settings/sources.hpp"
#include "util/json.hpp"

namespace tolvane::index {
namespace vecdb = platform::vecdb;

// The field order here is also the order of the arrays handed over in build_library_batch, so a
// column added or moved in one place must change in the other. Only `dur` is declared nullable.
vecdb::Schema library_schema(std::int32_t width) {
  return vecdb::Schema({vecdb::Field::utf8("video_id"), vecdb::Field::utf8("path"), vecdb::Field::utf8("name"),
                        vecdb::Field::utf8("kind"), vecdb::Field::float64("t"), vecdb::Field::float64("dur", true),
                        vecdb::Field::utf8("thumb"), vecdb::Field::utf8("source_root"),
                        vecdb::Field::float64("mtime"), vecdb::Field::vector("vector", width)});
}

std::optional<std::int32_t> stored_vector_dim(const vecdb::Schema& schema) {
  const vecdb::Field* f = schema.field("vector");
  if (!f || f->type != vecdb::DataType::FixedSizeList) return std::nullopt;
  return f->list_size;
}

Result<vecdb::Table> prepare_library_table(vecdb::Connection& conn, std::int32_t embed_dim,
                                           const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto existing, settings::open_library_table(conn));
  if (existing) {
    TOLVANE_TRY_ASSIGN(auto schema, existing->schema());
    // A table without a fixed-size vector field yields nullopt, which equals no width, so it is
    // rebuilt just like one of another width.
    if (stored_vector_dim(schema) == embed_dim) return std::move(*existing);
    // Built by a model of another width: its vectors cannot be searched with this model.
    TOLVANE_TRY(conn.drop_table("library"));
    // The folders listed had their rows in the dropped table.
    TOLVANE_TRY(settings::write_sources(dirs, {}));
  }
  return conn.create_table("library", library_schema(embed_dim));
}

Result<vecdb::RecordBatch> build_library_batch(const std::vector<LibraryRow>& rows, std::int32_t embed_dim) {
  vecdb::Utf8Array video_id, path, name, kind, thumb, source_root;
  vecdb::Float64Array t, dur, mtime;
  vecdb::FixedSizeListArray vector(embed_dim);
  for (const auto& r : rows) {
    // One row of the wrong width fails the whole batch, and the message names its path.
    if (r.vector.size() != static_cast<std::size_t>(embed_dim))
      return fail("vector of " + std::to_string(r.vector.size()) + " values for a table of width " +
                  std::to_string(embed_dim) + ": " + r.path);
    video_id.push(r.video_id);
    path.push(r.path);
    name.push(r.name);
    kind.push(r.kind);
    t.push(r.t);
    // A missing length still takes a slot, which keeps all columns equally long.
    if (r.dur) dur.push(*r.dur);
    else dur.push_null();
    thumb.push(r.thumb);
    source_root.push(r.source_root);
    mtime.push(r.mtime);
    vector.push(r.vector);
  }
  return vecdb::RecordBatch::make(library_schema(embed_dim),
                                  {std::move(video_id), std::move(path), std::move(name), std::move(kind), std::move(t),
                                   std::move(dur), std::move(thumb), std::move(source_root), std::move(mtime),
                                   std::move(vector)});
}

Status flush_library_rows(vecdb::Table& table, std::vector<LibraryRow>& pending, std::int32_t embed_dim) {
  TOLVANE_TRY_ASSIGN(auto batch, build_library_batch(pending, embed_dim));
  TOLVANE_TRY(table.add(batch));
  // Reached only once the add has succeeded; after an earlier failure the rows stay pending in the
  // caller's vector.
  pending.clear();
  return {};
}

std::string library_counts_json(const LibraryCounts& c) {
  util::ordered_json o;
  o["videos"] = c.videos;
  o["frames"] = c.frames;
  return util::dump_compact(o);
}

std::uint64_t table_paths(const vecdb::Table& table) {
  auto n = table.count_distinct("path");
  // A failed or non-positive count becomes 0, so no negative number reaches the unsigned cast.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

Result<FrameMap> frames_of_paths(platform::vecdb::Connection& conn, const std::vector<std::string>& paths) {
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(conn));
  FrameMap out;
  if (!table) return out;
  constexpr std::size_t kChunk = 200;
  // For 450 paths the queries cover 200, 200 and 50.
  for (std::size_t i = 0; i < paths.size(); i += kChunk) {
    const std::size_t n = std::min(kChunk, paths.size() - i);
    std::string filter = "path IN (";
    for (std::size_t k = 0; k < n; ++k) {
      if (k) filter += ",";
      filter += settings::quote_sql_literal(paths[i + k]);
    }
    filter += ")";
    // The row limit applies to the chunk as a whole: 200 paths allow 12800 rows, shared among
    // them.
    TOLVANE_TRY_ASSIGN(auto batches,
        table->query().where(filter).select({"path", "kind", "t", "thumb", "dur"}).limit(64 * n).execute());
    for (const auto& b : batches) {
      const auto* path = settings::string_column(b, "path");
      const auto* kind = settings::string_column(b, "kind");
      const auto* thumb = settings::string_column(b, "thumb");
      if (!path || !kind || !thumb) continue;
      const auto* t = settings::f64_column(b, "t");
      const auto* dur = settings::f64_column(b, "dur");
      for (std::size_t r = 0; r < b.num_rows(); ++r) {
        auto [it, inserted] = out.try_emplace((*path)[r]);
        if (inserted) it->second.kind = (*kind)[r];
        // Takes the first valid length above zero among the file's rows; later rows don't replace
        // it.
        if (!it->second.dur && dur && dur->is_valid(r) && (*dur)[r] > 0) it->second.dur = (*dur)[r];
        it->second.frames.emplace_back(t ? (*t)[r] : 0.0, (*thumb)[r]);
      }
    }
  }
  return out;
}

void clamp_hits_to_files(std::vector<Shot>& hits, const FrameMap& files) {
  for (auto& h : hits) {
    auto it = files.find(h.path);
    if (it == files.end() || !it->second.dur) continue;
    const double d = *it->second.dur;
    // With a length of 10, a hit from 8 to 12 ends at 10, while one from 10 to 12 stays, as
    // trimming it would leave it empty.
    if (h.start < d && h.end > d) h.end = d;
  }
}

}  // namespace tolvane::index
