/*
 * Turns the rows of the faces table and the people registry into what is shown of persons: their
 * clips, a summary list with covers, and the result of a renaming. Reads start with
 * person_face_rows, which groups rows by person id; group_person_clips then joins them into clips,
 * while people_summaries counts them against the registry. Registry and table are tied only by the
 * person id, so a merge has to change both. rename_person does that under the people lock, table
 * first and registry second, and moves the rows back when the registry cannot be saved.
 */
#include "faces/people.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_set>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "faces/registry.hpp"
#include "faces/table.hpp"
#include "index/library_table.hpp"
#include "index/text.hpp"

namespace tolvane::faces {

namespace vecdb = platform::vecdb;

namespace {

// Seconds between neighbouring rows of one file that still count as the same clip; exactly 6 still
// joins.
constexpr double kClipGap = 6.0;
// Seconds added after a clip's last face, so a clip made from a single row still has a length.
constexpr double kClipTail = 2.0;
constexpr std::size_t kPredicateChunk = 200;

// Sorts rows by path bytes, then time; a NaN time sorts after every number of its file, so the
// order stays total.
bool row_before(const FaceRow& a, const FaceRow& b) {
  if (a.path != b.path) return a.path < b.path;
  // With both times NaN neither row comes before the other, so the stable sort keeps their order.
  if (std::isnan(a.t)) return false;
  if (std::isnan(b.t)) return true;
  return a.t < b.t;
}

// For the persons in `ids` whose cover crop is gone (its file was removed with its rows): the
// crop of their best-scoring face row whose file is still there; persons without one are left
// out.
std::unordered_map<std::string, std::string> replacement_covers(const platform::AppDirs& dirs,
                                                                settings::AppState& state,
                                                                const std::unordered_set<std::string>& ids) {
  // Every failure below returns an empty map, which leaves the caller's old covers in place
  // instead of failing the whole list.
  std::unordered_map<std::string, std::string> out;
  auto conn = settings::connect_db(dirs, state);
  if (!conn) return out;
  auto table = open_faces_table(**conn);
  if (!table || !*table) return out;
  auto batches = settings::query_rows(**table, {"person", "crop", "score"});
  if (!batches) return out;
  std::unordered_map<std::string, std::vector<std::pair<double, std::string>>> candidates;
  for (const auto& b : *batches) {
    const auto* person = settings::string_column(b, "person");
    const auto* crop = settings::string_column(b, "crop");
    const auto* score = settings::f64_column(b, "score");
    if (!person || !crop || !score) continue;
    for (std::size_t i = 0; i < b.num_rows(); ++i)
      if (!(*crop)[i].empty() && ids.contains((*person)[i]))
        candidates[(*person)[i]].emplace_back((*score)[i], (*crop)[i]);
  }
  for (auto& [id, list] : candidates) {
    // Best score first, equal scores in the order read. The disk is then asked only until the
    // first crop that exists.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::error_code ec;
    for (const auto& [score, crop] : list)
      if (std::filesystem::exists(crop, ec)) {
        out[id] = crop;
        break;
      }
  }
  return out;
}

// Why a name cannot be stored, or nothing.
std::optional<std::string> name_problem(std::string_view name) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  // U8_NEXT works with 32-bit positions, so the length is capped here and a name that did not fit
  // is refused before the loop.
  const auto len = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  if (name.size() > static_cast<std::size_t>(len)) return "A person's name may hold at most 200 characters.";
  std::size_t chars = 0;
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT gives a negative value for an ill-formed sequence.
    if (c < 0) return "A person's name must be valid UTF-8 text.";
    if (u_charType(c) == U_CONTROL_CHAR) return "A person's name may not hold control characters.";
    // Counts code points, not bytes or visible letters: "é" written as one code point counts 1, as
    // "e" plus a combining accent 2.
    ++chars;
  }
  if (chars > kMaxPersonName) return "A person's name may hold at most 200 characters.";
  return std::nullopt;
}

// The crops of the rows whose person is `id`: they name those rows again should the move to
// another person have to be undone.
Result<std::vector<std::string>> crops_of_person(const vecdb::Table& table, const std::string& id) {
  // The count becomes the limit of the query below, so that it can return every matching row.
  TOLVANE_TRY_ASSIGN(auto count, table.count_rows("person = " + settings::quote_sql_literal(id)));
  std::vector<std::string> crops;
  if (count <= 0) return crops;
  TOLVANE_TRY_ASSIGN(auto batches, table.query()
                                       .where("person = " + settings::quote_sql_literal(id))
                                       .select({"crop"})
                                       .limit(static_cast<std::size_t>(count))
                                       .execute());
  for (const auto& b : batches) {
    const auto* crop = settings::string_column(b, "crop");
    if (!crop) return fail("the faces table has no text column `crop`");
    for (std::size_t i = 0; i < b.num_rows(); ++i) crops.push_back((*crop)[i]);
  }
  return crops;
}

// Moves the rows named by `crops` from `from` back to `to`, 200 crops per update.
Status move_rows_back(vecdb::Table& table, const std::vector<std::string>& crops, const std::string& from,
                      const std::string& to) {
  // 450 crops make three updates of 200, 200 and 50. A failing update ends the loop, and the rows
  // of earlier ones stay moved.
  for (std::size_t i = 0; i < crops.size(); i += kPredicateChunk) {
    std::string pred = "person = " + settings::quote_sql_literal(from) + " AND crop IN (";
    for (std::size_t k = i; k < std::min(crops.size(), i + kPredicateChunk); ++k) {
      if (k > i) pred += ',';
      pred += settings::quote_sql_literal(crops[k]);
    }
    pred += ')';
    TOLVANE_TRY(table.update(pred, "person", settings::quote_sql_literal(to)));
  }
  return {};
}

}  // namespace

// Groups the face rows by person id. A missing table gives an empty map, while a failed connection
// or query is an error.
Result<FaceRowsByPerson> person_face_rows(const platform::AppDirs& dirs, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, open_faces_table(*conn));
  FaceRowsByPerson out;
  if (!table) return out;
  TOLVANE_TRY_ASSIGN(auto batches,
      settings::query_rows(*table, {"path", "name", "kind", "t", "thumb", "person", "score"}));
  for (const auto& b : batches) {
    const auto* path = settings::string_column(b, "path");
    const auto* name = settings::string_column(b, "name");
    const auto* kind = settings::string_column(b, "kind");
    const auto* thumb = settings::string_column(b, "thumb");
    const auto* person = settings::string_column(b, "person");
    // A batch without one of the text columns is skipped whole; a missing time or score column
    // only gives 0 for its values.
    if (!path || !name || !kind || !thumb || !person) continue;
    const auto* t = settings::f64_column(b, "t");
    const auto* score = settings::f64_column(b, "score");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      const std::string& id = (*person)[i];
      // Rows without a person, such as the placeholders of faceless frames, belong to nobody.
      if (id.empty()) continue;
      out[id].push_back({(*path)[i], (*name)[i], (*kind)[i], (*thumb)[i], t ? (*t)[i] : 0.0, score ? (*score)[i] : 0.0});
    }
  }
  return out;
}

// Joins one person's rows into clips, the clip with the most rows first. Sorting by path and time
// puts the rows of a clip side by side, so one walk finds them all.
std::vector<index::Shot> group_person_clips(std::vector<FaceRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), row_before);
  struct Clip {
    index::Shot shot;
    std::size_t rows;
  };
  std::vector<Clip> clips;
  for (std::size_t i = 0; i < rows.size();) {
    // The gap is measured from the row before, not from the clip's start, so a clip can grow to
    // any length. Times 0, 5, 11 and 18 have gaps 5, 6 and 7: the first three make a clip from 0
    // to 13, the last one from 18 to 20. A NaN time fails the comparison and stands alone.
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].path == rows[i].path && rows[j].t - rows[j - 1].t <= kClipGap) ++j;
    std::size_t best = i;
    // Written as "not greater", so of equal scores the later row gives the thumb.
    for (std::size_t k = i + 1; k < j; ++k)
      if (!(rows[best].score > rows[k].score)) best = k;
    const FaceRow& b = rows[best];
    index::Shot s;
    // The id is built from the path and the clip's first time, not from the best row's, whose
    // thumb the clip shows.
    s.id = index::clip_id("pp_" + settings::path_id(b.path), rows[i].t);
    s.path = b.path;
    s.source = b.name;
    s.thumb = b.thumb;
    s.kind = b.kind;
    s.start = rows[i].t;
    s.end = rows[j - 1].t + kClipTail;
    s.score = 1.0f;
    clips.push_back({std::move(s), j - i});
    i = j;
  }
  // Clips with equally many rows keep their path and time order.
  std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.rows > b.rows; });
  std::vector<index::Shot> out;
  out.reserve(clips.size());
  for (auto& c : clips) out.push_back(std::move(c.shot));
  return out;
}

// The clips of one person, or an empty list for an id without rows. The rows of all persons are
// read to find them.
Result<std::vector<index::Shot>> find_person_clips(const platform::AppDirs& dirs, settings::AppState& state, std::string_view id) {
  TOLVANE_TRY_ASSIGN(auto rows, person_face_rows(dirs, state));
  auto it = rows.find(std::string(id));
  if (it == rows.end()) return std::vector<index::Shot>{};
  auto clips = group_person_clips(std::move(it->second));
  // Faces rows know no lengths: a clip is kept inside its file by the library's length of it.
  std::vector<std::string> paths;
  // Each path is asked for once, though a file may have given several clips.
  for (const auto& c : clips)
    if (std::find(paths.begin(), paths.end(), c.path) == paths.end()) paths.push_back(c.path);
  if (!paths.empty()) {
    TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
    TOLVANE_TRY_ASSIGN(auto files, index::frames_of_paths(*conn, paths));
    clamp_hits_to_files(clips, files);
  }
  return clips;
}

// The clips of several persons, in the order of `ids`. Their ends are not held to the file lengths
// here, unlike in find_person_clips.
std::vector<index::Shot> matched_person_clips(const std::vector<std::string>& ids, FaceRowsByPerson& rows) {
  std::vector<index::Shot> out;
  for (const auto& id : ids) {
    // Takes the person's rows out of the caller's map, so an id listed twice adds its clips once.
    auto node = rows.extract(id);
    if (node.empty()) continue;
    auto clips = group_person_clips(std::move(node.mapped()));
    out.insert(out.end(), std::make_move_iterator(clips.begin()), std::make_move_iterator(clips.end()));
  }
  return out;
}

// Lists the registry's persons who have face rows, those seen in the most files first, then those
// with the most faces.
Result<std::vector<PersonSummary>> people_summaries(const platform::AppDirs& dirs, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto rows, person_face_rows(dirs, state));
  const Registry reg = load_people_registry(dirs);
  std::vector<PersonSummary> out;
  for (const Person& p : reg.people) {
    auto it = rows.find(p.id);
    if (it == rows.end()) continue;
    // Views into the rows' own paths, valid while `rows` is left unchanged.
    std::unordered_set<std::string_view> paths;
    for (const FaceRow& r : it->second) paths.insert(r.path);
    // The last number counts different files, not grouped clips: five faces in two files give 5
    // and 2.
    PersonSummary s{p.id, p.name, p.cover, it->second.size(), paths.size()};
    // A single face without a name is left out; naming the person keeps it in the list.
    if (s.faces <= 1 && p.name.empty()) continue;
    out.push_back(std::move(s));
  }
  // A cover whose crop went with the rows of a removed or changed file gives way to another
  // face of the person, when one of them has a crop.
  std::unordered_set<std::string> stale;
  for (const auto& s : out) {
    std::error_code ec;
    // A failed check also counts as a missing file. The replacement goes only into this answer;
    // the registry keeps its cover.
    if (!s.cover.empty() && !std::filesystem::exists(s.cover, ec)) stale.insert(s.id);
  }
  if (!stale.empty()) {
    const auto covers = replacement_covers(dirs, state, stale);
    for (auto& s : out)
      if (const auto c = covers.find(s.id); c != covers.end()) s.cover = c->second;
  }
  std::stable_sort(out.begin(), out.end(), [](const PersonSummary& a, const PersonSummary& b) {
    if (a.clips != b.clips) return a.clips > b.clips;
    return a.faces > b.faces;
  });
  return out;
}

util::ordered_json people_json(const std::vector<PersonSummary>& people) {
  util::ordered_json arr = util::ordered_json::array();
  for (const auto& p : people) {
    util::ordered_json o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["cover"] = p.cover;
    o["faces"] = p.faces;
    o["clips"] = p.clips;
    arr.push_back(std::move(o));
  }
  return arr;
}

// The highest number among the person ids in the rows, or 0 when the table is missing or cannot be
// read.
std::uint64_t largest_person_number(vecdb::Connection& conn) {
  auto table = open_faces_table(conn);
  if (!table || !*table) return 0;
  auto batches = settings::query_rows(**table, {"person"});
  if (!batches) return 0;
  std::uint64_t most = 0;
  for (const auto& b : *batches) {
    const auto* person = settings::string_column(b, "person");
    if (!person) continue;
    for (const auto& id : person->values) most = std::max(most, person_number(id));
  }
  return most;
}

// Renames a person, or merges it into another who already has the name, and answers with the new
// list. An empty name clears the old one and never merges.
Result<std::vector<PersonSummary>> rename_person(const platform::AppDirs& dirs, settings::AppState& state, std::string_view id,
                                                 std::string_view name) {
  const std::string new_name(index::trim_unicode_space(name));
  if (auto why = name_problem(new_name)) return fail(*why);
  if (id.find('\0') != std::string_view::npos) return fail("A person id may not hold a NUL character.");
  const std::string source(id);
  {
    std::lock_guard lock(people_lock());
    std::shared_ptr<vecdb::Connection> conn;
    // Connects at the first use and keeps the connection for the merge; a failed attempt is tried
    // again at the next call.
    auto connection = [&]() -> Result<std::shared_ptr<vecdb::Connection>> {
      if (!conn) {
        TOLVANE_TRY_ASSIGN(auto c, settings::connect_db(dirs, state));
        conn = c;
      }
      return conn;
    };
    TOLVANE_TRY_ASSIGN(auto reg, load_people_registry_for_update(dirs, [&]() -> std::uint64_t {
      auto c = connection();
      return c ? largest_person_number(**c) : 0;
    }));

    const std::string key = index::lowercase(new_name);
    const Person* target = nullptr;
    if (!key.empty()) {
      for (const Person& p : reg.people) {
        // Case is ignored, so "MUM" finds "Mum". The person itself is passed over, so changing
        // only the case of its name is a plain rename.
        if (p.id != source && index::lowercase(p.name) == key) {
          target = &p;
          break;
        }
      }
    }
    if (!target) {
      for (Person& p : reg.people) {
        if (p.id == source) {
          p.name = new_name;
          break;
        }
      }
      TOLVANE_TRY(save_people_registry(dirs, reg));
    } else {
      const std::string target_id = target->id;
      // The merge is made on a copy and takes effect only once that copy is saved.
      Registry merged = reg;
      merge_person(merged, source, target_id);
      TOLVANE_TRY_ASSIGN(auto c, connection());
      TOLVANE_TRY_ASSIGN(auto table, open_faces_table(*c));
      std::vector<std::string> moved;
      if (table) {
        // Must be read before the update: afterwards the moved rows carry the target's id and
        // cannot be told from its own.
        TOLVANE_TRY_ASSIGN(auto crops, crops_of_person(*table, source));
        moved = std::move(crops);
        TOLVANE_TRY(table->update("person = " + settings::quote_sql_literal(source), "person",
                                     settings::quote_sql_literal(target_id)));
      }
      if (auto saved = save_people_registry(dirs, merged); !saved) {
        if (table) {
          // A failure to move the rows back is only logged; the caller gets the error of the save.
          if (auto back = move_rows_back(*table, moved, target_id, source); !back) {
            util::applog::logger(util::log_target::kIndexFaces)
                ->warn("faces of {} could not be moved back to it: {}", source, back.error());
          }
        }
        return std::move(saved).take_error();
      }
    }
  }
  // The lock has been released here, so the list is read without holding it.
  return people_summaries(dirs, state);
}

}  // namespace tolvane::faces
