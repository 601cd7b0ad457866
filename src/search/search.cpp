/*
 * Finds library frames that resemble a described scene and folds them into scored clips.
 * semantic_search turns the query into a vector, reads the nearest stored frames and passes them,
 * nearest first, to group_frame_hits, which works on plain values and touches no database.
 * library_text_sources serves text search instead, wrapping the library's loaders in callbacks,
 * while get_frames lists one file's frames as JSON. The two query-vector caches are function-local
 * statics shared by all calls in the process, so a query still held there skips its model run.
 */
#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "captions/captions.hpp"
#include "index/embedder.hpp"
#include "settings/db.hpp"
#include "faces/people.hpp"
#include "faces/registry.hpp"
#include "index/library_table.hpp"
#include "ocr/ocr.hpp"
#include "places/places.hpp"
#include "speech/speech.hpp"
#include "captions/textvec_pass.hpp"
#include "search/query_vectors.hpp"
#include "settings/item_meta.hpp"
#include "index/text.hpp"

namespace tolvane::search {
namespace {

// Strict "a ranks before b" for descending scores with NaN last.
bool better(float a, float b) {
  // A plain a > b is false both ways for NaN, which would tie it with every score and break the
  // strict weak ordering std::stable_sort needs. Here 0.2 ranks before NaN, and two NaNs tie.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

struct ClipSpan {
  double start, end;
  // Index into the file's time-sorted frames, not into the incoming hits.
  std::size_t best;
};

// Recent query vectors of the image–text model and of the text model.
QueryVectors<index::model::Embedder>& query_vectors() {
  static QueryVectors<index::model::Embedder> cache;
  return cache;
}
QueryVectors<captions::textvec::TextEncoder>& text_query_vectors() {
  static QueryVectors<captions::textvec::TextEncoder> cache;
  return cache;
}

}  // namespace

std::vector<index::Shot> group_frame_hits(const std::vector<FrameHit>& hits, std::uint64_t top_k) {
  // Files in the order their first frame arrived (nearest first), so ties between files are
  // broken by distance rather than by hash order.
  std::unordered_map<std::string, std::size_t> index_of;
  // The pointers refer to elements of `hits`, so nothing is copied and `hits` must stay unchanged
  // until the shots are built.
  std::vector<std::vector<const FrameHit*>> files;
  for (const auto& h : hits) {
    // files.size() is the slot a new file is about to take, so the map and `files` stay in step
    // only if the emplace_back follows at once.
    auto [it, inserted] = index_of.try_emplace(h.video_id, files.size());
    if (inserted) files.emplace_back();
    files[it->second].push_back(&h);
  }

  std::vector<index::Shot> shots;
  for (auto& frames : files) {
    // The gap test and the clip ends below rely on ascending time. Frames with equal times stay
    // nearest first.
    std::stable_sort(frames.begin(), frames.end(), [](const FrameHit* a, const FrameHit* b) { return a->t < b->t; });
    std::optional<double> duration;
    for (const auto* f : frames)
      if (f->dur) {
        duration = f->dur;
        break;
      }
    std::vector<ClipSpan> clips;
    // frames[0] exists because a file's list is created together with its first frame.
    clips.push_back({frames[0]->t, frames[0]->t, 0});
    for (std::size_t i = 1; i < frames.size(); ++i) {
      // Only a gap strictly above the limit splits. Frames at 0, 5, 11 and 18 s have gaps of 5, 6
      // and 7, giving clips 0–11 and 18–18, which the tail later extends to 13 and 20.
      if (frames[i]->t - frames[i - 1]->t > kClipGapSeconds) {
        clips.back().end = frames[i - 1]->t;
        clips.push_back({frames[i]->t, frames[i]->t, i});
      } else if (frames[i]->score > frames[clips.back().best]->score) {
        clips.back().best = i;
      }
    }
    // The loop closes a clip only when the next one opens, so the last is closed here.
    clips.back().end = frames.back()->t;
    for (auto& c : clips) {
      c.end += kClipTailSeconds;
      // With a last frame at 59 s and a duration of 60, the clip ends at 60 rather than 61. A zero
      // or negative duration counts as unknown.
      if (duration && *duration > 0) c.end = std::min(c.end, *duration);
    }
    // Ranking must precede the cut to kClipsPerFile, or the earliest clips would be kept instead
    // of the best. Equal scores stay in time order.
    std::stable_sort(clips.begin(), clips.end(), [&](const ClipSpan& a, const ClipSpan& b) {
      return better(frames[a.best]->score, frames[b.best]->score);
    });
    if (clips.size() > kClipsPerFile) clips.resize(kClipsPerFile);
    for (const auto& c : clips) {
      const FrameHit& best = *frames[c.best];
      index::Shot s;
      // The id comes from the clip's start, while the thumbnail and score come from its best
      // frame, which may lie later.
      s.id = index::clip_id(best.video_id, c.start);
      s.path = best.path;
      s.source = best.name;
      s.thumb = best.thumb;
      s.kind = best.kind;
      s.start = c.start;
      s.end = c.end;
      s.score = best.score;
      shots.push_back(std::move(s));
    }
  }
  index::sort_shots_by_score(shots);
  if (shots.size() > top_k) shots.resize(static_cast<std::size_t>(top_k));
  return shots;
}

Result<std::vector<index::Shot>> semantic_search(const platform::AppDirs& dirs, settings::AppState& state, std::string_view query,
                                          std::uint64_t top_k, const std::optional<std::string>& folder,
                                          const index::model::ModelApp& model) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  // Opening can succeed without yielding a table; that case is reported as not indexed, apart from
  // a real open error.
  if (!table) return fail(ErrorCode::not_indexed, kNotIndexed);
  TOLVANE_TRY_ASSIGN(auto embedder, index::model::load_embedder(model, index::model::embedder_slot(state)));
  std::vector<float> qvec;
  if (auto known = query_vectors().find(embedder, query)) {
    qvec = std::move(*known);
  } else {
    TOLVANE_TRY_ASSIGN(qvec, index::embedder::embed_text(*embedder, query));
    query_vectors().put(embedder, query, qvec);
  }
  TOLVANE_TRY_ASSIGN(auto schema, table->schema());
  const auto width = index::stored_vector_dim(schema);
  // An unknown stored width is treated like a mismatch. This check has to come before the query,
  // which moves qvec away.
  if (!width || static_cast<std::size_t>(*width) != qvec.size()) {
    return fail(ErrorCode::reindex_required, kReindexRequired);
  }

  // Capped before the multiplication below; the same capped value limits the final list.
  top_k = std::min(top_k, kMaxTopK);
  auto q = table->query().nearest_to(std::move(qvec));
  if (auto prefix = index::folder_prefix(folder)) q.where("starts_with(path, " + settings::quote_sql_literal(*prefix) + ")");
  q.select({"video_id", "path", "name", "kind", "t", "dur", "thumb", "_distance"});
  // Several frames can fold into one clip, so asking for 40 results reads up to 120 frames. Fewer
  // than 40 clips may still come back.
  q.limit(static_cast<std::size_t>(kCandidateFactor * top_k));
  TOLVANE_TRY_ASSIGN(auto batches, q.execute());

  std::vector<FrameHit> hits;
  for (const auto& b : batches) {
    const auto* vid = settings::string_column(b, "video_id");
    const auto* path = settings::string_column(b, "path");
    const auto* name = settings::string_column(b, "name");
    const auto* kind = settings::string_column(b, "kind");
    const auto* thumb = settings::string_column(b, "thumb");
    // A batch lacking one of these text columns is skipped whole. The numeric columns are
    // optional: time and score fall back to 0, and the duration stays unset.
    if (!vid || !path || !name || !kind || !thumb) continue;
    const auto* t = settings::f64_column(b, "t");
    const auto* dur = settings::f64_column(b, "dur");
    const auto* dist = b.column_as<platform::vecdb::Float32Array>("_distance");
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      FrameHit h;
      h.video_id = (*vid)[r];
      h.path = (*path)[r];
      h.name = (*name)[r];
      h.kind = (*kind)[r];
      h.thumb = (*thumb)[r];
      h.t = t ? (*t)[r] : 0.0;
      if (dur && dur->is_valid(r)) h.dur = (*dur)[r];
      // Turns nearest into highest: a distance of 0.25 scores 0.75.
      h.score = dist ? 1.0f - (*dist)[r] : 0.0f;
      hits.push_back(std::move(h));
    }
  }
  return group_frame_hits(hits, top_k);
}

// Nothing is loaded here; each source reads when called. The callbacks hold `dirs` by value but
// `state` by reference, so `state` must outlive the returned object. Text search runs some of them
// at the same time on different threads.
TextSearchSources library_text_sources(const platform::AppDirs& dirs, settings::AppState& state,
                                       const inference::models::ModelLocations& models) {
  TextSearchSources s;
  s.titles = [dirs] { return settings::item_titles(dirs); };
  s.places = [dirs, &state] { return places::places_list_shared(dirs, state); };
  s.people_hits = [dirs, &state](std::string_view normalized_query) {
    std::vector<std::string> ids;
    for (const auto& p : faces::load_people_registry_shared(dirs)->people)
      if (person_name_matches(normalized_query, p.name)) ids.push_back(p.id);
    if (ids.empty()) return std::vector<index::Shot>{};
    auto rows = faces::person_face_rows(dirs, state);
    // A failed read of the face rows gives no people clips instead of failing the whole search.
    if (!rows) return std::vector<index::Shot>{};
    return faces::matched_person_clips(ids, *rows);
  };
  s.speech_rows = [dirs, &state] { return speech::query_speech_rows(dirs, state); };
  s.text_vectors = [dirs, &state] { return captions::textvec::load_text_vectors(dirs, state); };
  s.query_vector = [models](std::string_view query) -> std::optional<std::vector<float>> {
    auto encoder = captions::textvec::text_encoder(models);
    // Without an encoder there is no query vector, and text search goes on with word matches
    // alone.
    if (!encoder) return std::nullopt;
    return text_query_vectors().find_or_make(
        encoder, query, [&](std::string_view q) { return captions::textvec::query_text_vector(q, *encoder); });
  };
  s.caption_rows = [dirs, &state] { return captions::query_caption_rows(dirs, state); };
  s.ocr_rows = [dirs, &state] { return ocr::query_ocr_rows(dirs, state); };
  s.frames_of_paths = [dirs, &state](const std::vector<std::string>& paths) -> Result<index::FrameMap> {
    TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
    return index::frames_of_paths(*conn, paths);
  };
  return s;
}

Result<std::string> get_frames(const platform::AppDirs& dirs, settings::AppState& state, const std::string& path) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(*conn));
  util::ordered_json out = util::ordered_json::array();
  // A library without a table gives an empty array, not an error as in semantic_search.
  if (!table) return util::dump_compact(out);
  // Only the file's own rows are read: an equality filter finds exactly the rows a full scan
  // compared byte for byte, without reading the whole table.
  const std::string filter = "path = " + settings::quote_sql_literal(path);
  auto count = table->count_rows(filter);
  const std::size_t limit = std::max<std::int64_t>(count ? *count : 0, 1);
  TOLVANE_TRY_ASSIGN(auto batches, table->query().where(filter).select({"path", "t", "thumb"}).limit(limit).execute());
  std::vector<std::pair<double, std::string>> frames;
  for (const auto& b : batches) {
    const auto* p = settings::string_column(b, "path");
    const auto* thumb = settings::string_column(b, "thumb");
    if (!p || !thumb) continue;
    const auto* t = settings::f64_column(b, "t");
    for (std::size_t r = 0; r < b.num_rows(); ++r)
      if ((*p)[r] == path) frames.emplace_back(t ? (*t)[r] : 0.0, (*thumb)[r]);
  }
  // The query asks for no order, so time order is made here; frames with equal times keep the
  // order they were read in.
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, thumb] : frames) {
    util::ordered_json e;
    e["t"] = t;
    e["thumb"] = thumb;
    out.push_back(std::move(e));
  }
  return util::dump_compact(out);
}

}  // namespace tolvane::search
