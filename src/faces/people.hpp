// What the faces table and the registry say about people: the face rows of each person, the
// clips that show a person, the people list, and renaming (which merges two persons given the
// same name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/app_state.hpp"
#include "index/shot.hpp"
#include "platform/dirs.hpp"
#include "vecdb/vecdb.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::faces {

struct FaceRow {
  std::string path, name, kind, thumb;
  double t = 0;
  double score = 0;
};
// Person id → that person's rows in table order. Placeholder rows are in no list.
using FaceRowsByPerson = std::unordered_map<std::string, std::vector<FaceRow>>;

// Reads every row of the `faces` table; no table gives the empty map.
Result<FaceRowsByPerson> person_face_rows(const platform::AppDirs& dirs, settings::AppState& state);

// The person's clips: rows of one file at most 6 s apart form one clip (start at its first
// row, end 2 s after its last), with the best-scoring row's thumb, score 1.0 and the id
// "pp_" + path_id + "_" + start × 100; clips holding more rows first.
std::vector<index::Shot> group_person_clips(std::vector<FaceRow> rows);

// The clips of one person id (exact match); an unknown id gives none.
Result<std::vector<index::Shot>> find_person_clips(const platform::AppDirs& dirs, settings::AppState& state, std::string_view id);

// The clips of the listed persons, in list order, taken out of `rows`.
std::vector<index::Shot> matched_person_clips(const std::vector<std::string>& ids, FaceRowsByPerson& rows);

struct PersonSummary {
  std::string id, name, cover;
  std::uint64_t faces = 0;  // face rows
  std::uint64_t clips = 0;  // distinct files among them
};

// Every person of the registry with face rows, leaving out nameless persons seen only once;
// more files first, then more faces, else registry order.
Result<std::vector<PersonSummary>> people_summaries(const platform::AppDirs& dirs, settings::AppState& state);

// The people list as the interface receives it: [{"id","name","cover","faces","clips"}, …].
util::ordered_json people_json(const std::vector<PersonSummary>& people);

// Longest name a person can be given, in characters.
inline constexpr std::size_t kMaxPersonName = 200;

// Names person `id` (the name trimmed of white space; empty clears it). When another person
// already has that name in any letter case, `id` is merged into that person instead: its face
// rows move to the other id first, and the registry is saved only after that succeeded (the
// rows move back when the save fails). Answers the people list afterwards.
Result<std::vector<PersonSummary>> rename_person(const platform::AppDirs& dirs, settings::AppState& state, std::string_view id,
                                                 std::string_view name);

// The largest id number that the `person` column of the faces table names (0 without rows).
std::uint64_t largest_person_number(platform::vecdb::Connection& conn);

}  // namespace tolvane::faces
