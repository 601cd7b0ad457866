/*
 * Turns single frame hits into a ranked list of clips. group_frame_hits collects the hits by file,
 * cuts each file's frames into clips at time gaps, keeps the best clips of each file and ranks
 * them all together. Sorting is stable throughout, so equal scores keep their earlier order.
 */
#include "index/search.hpp"

#include <algorithm>
#include <cmath>

#include "index/text.hpp"

namespace tolvane::index {
namespace {

// Strict "a ranks before b" for descending scores with NaN last.
bool better(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

struct ClipSpan {
  double start, end;
  std::size_t best;
};

}  // namespace

std::optional<std::string> folder_prefix(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  const std::string_view t = trim_unicode_space(*folder);
  if (t.empty()) return std::nullopt;
  // One backslash anywhere makes the path a Windows one: "C:\a" becomes "C:\a\", and "/a" becomes
  // "/a/". The closing separator keeps "/a" from matching "/ab".
  const char sep = t.find('\\') != std::string_view::npos ? '\\' : '/';
  std::string out(t);
  if (out.back() != sep) out.push_back(sep);
  return out;
}

void sort_shots_by_score(std::vector<Shot>& shots) {
  std::stable_sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) { return better(a.score, b.score); });
}

std::vector<Shot> group_frame_hits(const std::vector<FrameHit>& hits, std::uint64_t top_k) {
  // Files in the order their first frame arrived (nearest first), so ties between files are
  // broken by distance rather than by hash order.
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<std::vector<const FrameHit*>> files;
  for (const auto& h : hits) {
    auto [it, inserted] = index_of.try_emplace(h.video_id, files.size());
    if (inserted) files.emplace_back();
    files[it->second].push_back(&h);
  }

  std::vector<Shot> shots;
  for (auto& frames : files) {
    std::stable_sort(frames.begin(), frames.end(), [](const FrameHit* a, const FrameHit* b) { return a->t < b->t; });
    // The first duration found in time order stands for the whole file.
    std::optional<double> duration;
    for (const auto* f : frames)
      if (f->dur) {
        duration = f->dur;
        break;
      }
    std::vector<ClipSpan> clips;
    clips.push_back({frames[0]->t, frames[0]->t, 0});
    for (std::size_t i = 1; i < frames.size(); ++i) {
      // Measured between neighbouring frames, not from the clip's start, so a run of close frames
      // can form a clip longer than the gap.
      if (frames[i]->t - frames[i - 1]->t > kClipGapSeconds) {
        clips.back().end = frames[i - 1]->t;
        clips.push_back({frames[i]->t, frames[i]->t, i});
      } else if (frames[i]->score > frames[clips.back().best]->score) {
        clips.back().best = i;
      }
    }
    clips.back().end = frames.back()->t;
    for (auto& c : clips) {
      c.end += kClipTailSeconds;
      // Keeps the added tail inside the file; a zero or negative duration sets no limit.
      if (duration && *duration > 0) c.end = std::min(c.end, *duration);
    }
    std::stable_sort(clips.begin(), clips.end(), [&](const ClipSpan& a, const ClipSpan& b) {
      return better(frames[a.best]->score, frames[b.best]->score);
    });
    if (clips.size() > kClipsPerFile) clips.resize(kClipsPerFile);
    for (const auto& c : clips) {
      const FrameHit& best = *frames[c.best];
      Shot s;
      // The id follows the clip's start, while thumb and score come from its best frame.
      s.id = clip_id(best.video_id, c.start);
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
  sort_shots_by_score(shots);
  // Cut only after the sort across files, so the best clips survive whichever file they come from.
  if (shots.size() > top_k) shots.resize(static_cast<std::size_t>(top_k));
  return shots;
}

}  // namespace tolvane::index
