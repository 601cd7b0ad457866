// Semantic frame search: the frames nearest to a described scene, grouped into clips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/app_state.hpp"
#include "index/model.hpp"
#include "search/text_search.hpp"
#include "index/shot.hpp"
#include "platform/dirs.hpp"

namespace tolvane::search {

inline constexpr std::uint64_t kDefaultTopK = 40;
inline constexpr std::uint64_t kCandidateFactor = 3;
inline constexpr double kClipGapSeconds = 6.0;
inline constexpr double kClipTailSeconds = 2.0;
inline constexpr std::size_t kClipsPerFile = 3;
// Largest result count honoured: 3 × topK must stay far from overflowing, and no library
// holds more frames than this.
inline constexpr std::uint64_t kMaxTopK = 1'000'000;

inline constexpr const char* kNotIndexed = "尚未建立索引";
inline constexpr const char* kReindexRequired = "模型已切换，请重建索引";

struct FrameHit {
  std::string video_id;
  std::optional<double> dur;
  std::string thumb, path, name, kind;
  double t = 0;
  float score = 0;  // 1 − distance
};

// Groups the frames of each file into clips (a gap above 6 s starts a new clip, a clip ends
// 2 s after its last frame, capped by a known duration), keeps each file's three best clips,
// and returns all clips best first, cut to `top_k`. `hits` arrive nearest first.
std::vector<index::Shot> group_frame_hits(const std::vector<FrameHit>& hits, std::uint64_t top_k);

// The frames nearest to `query`, grouped into clips, best first. Fails with kNotIndexed
// (ErrorCode::not_indexed) when nothing is indexed and kReindexRequired
// (ErrorCode::reindex_required) when the stored vectors have another width.
Result<std::vector<index::Shot>> semantic_search(const platform::AppDirs& dirs, settings::AppState& state, std::string_view query,
                                          std::uint64_t top_k, const std::optional<std::string>& folder,
                                          const index::model::ModelApp& model = index::model::ModelApp::system());

// Text search's sources in the library: the cached text tables, item titles and frames, and
// query vectors from the text model found in `models`.
TextSearchSources library_text_sources(const platform::AppDirs& dirs, settings::AppState& state,
                                       const inference::models::ModelLocations& models = inference::models::ModelLocations::system());

// Command get_frames: the indexed frames of one file as [{"t", "thumb"}, …] in time order.
Result<std::string> get_frames(const platform::AppDirs& dirs, settings::AppState& state, const std::string& path);

}  // namespace tolvane::search
