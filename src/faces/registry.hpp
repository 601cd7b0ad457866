// The people registry, people.json in the app data folder: the counter of person ids and every
// person with its name, centroid, face count and cover. Writers (face assignment, renames)
// hold people_lock() around load, change and save; plain readers load without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirs.hpp"
#include "util/result.hpp"

namespace tolvane::faces {

struct Person {
  std::string id;    // "p" + decimal number
  std::string name;  // empty for a person nobody named
  std::vector<float> centroid;
  std::uint32_t n = 0;  // faces folded into the centroid
  std::string cover;    // crop path of the best face so far
  float cover_q = 0;

  bool operator==(const Person&) const = default;
};

struct Registry {
  std::uint64_t next = 0;  // number of the most recently made id
  std::vector<Person> people;

  bool operator==(const Registry&) const = default;
};

inline constexpr const char* kPeopleFile = "people.json";

// The process-wide lock of the registry's writers.
std::mutex& people_lock();

// app data folder / people.json, the folder created; nothing when it cannot be resolved.
std::optional<std::filesystem::path> people_registry_path(const platform::AppDirs& dirs);

// The strict reader: the whole text or a refusal naming what is wrong.
Result<Registry> parse_people_registry(std::string_view text);
// Compact JSON: next, people; each person id, name, centroid, n, cover, cover_q. Floats in
// their shortest round-trip form; a non-finite float is written as 0.
std::string serialize_people_registry(const Registry& registry);

// For plain readers: the registry, or the empty one when the file is missing or unreadable.
Registry load_people_registry(const platform::AppDirs& dirs);
// The same, shared: a file that holds the text it held at the last read is not parsed again.
// For readers on every search; the file is read each time.
std::shared_ptr<const Registry> load_people_registry_shared(const platform::AppDirs& dirs);

// For writers, under people_lock(). A file that exists but cannot be read or parsed is moved
// aside as a damaged file with a Warn line (and the load fails when it cannot be moved, so it is
// never written over). `next` is raised to the largest id number among the persons, and, when
// there was no readable file, to `id_floor()` (the largest id the faces table still names), so
// an id is never made twice.
Result<Registry> load_people_registry_for_update(const platform::AppDirs& dirs,
                                                 const std::function<std::uint64_t()>& id_floor);

// Writes the registry atomically. The failure text names the file and the reason.
Status save_people_registry(const platform::AppDirs& dirs, const Registry& registry);

// Folds the person `source` into `target` inside `registry`: the source leaves the list; the
// target's centroid becomes the count-weighted mean, scaled to unit length; counts add; the
// better cover wins (an equal quality keeps the target's). A missing source changes nothing; a
// missing target only removes the source.
void merge_person(Registry& registry, std::string_view source, std::string_view target);

// The number of an id "p<digits>", 0 for any other text.
std::uint64_t person_number(std::string_view id);

}  // namespace tolvane::faces
