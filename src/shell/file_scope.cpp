/*
 * Keeps one process-wide record of admitted folders and files behind a mutex and answers whether a
 * path falls within it. Paths to admit, withdraw or check are resolved first, so that they compare
 * by their elements. Entries to be remembered also go into a second pair of sets, written out
 * whole after a change; load_persisted names that store, and until it has run nothing is saved.
 */
#include "shell/file_scope.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::platform::shell::file_scope {
namespace fs = std::filesystem;
namespace {

struct Scope {
  std::mutex mu;
  std::set<fs::path> folders, files;
  // Always a subset of the two sets above, kept apart so that a save leaves out admissions meant
  // for this run only.
  std::set<fs::path> persisted_folders, persisted_files;
  fs::path store;
};

// Never deleted, so a call during process exit still finds a live mutex and sets.
Scope& scope() {
  static Scope* s = new Scope;
  return *s;
}

// The part of the path that exists has its links resolved and the rest is only normalised, so a
// file not yet created can be handled too. On an error no link is resolved.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Compares whole path elements, not characters: "/a/b" covers "/a/b/c" and itself, but not
// "/a/bc".
bool under(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (f == folder.end()) return true;
  // "/a/b/" spelled with a trailing separator leaves one empty element.
  return std::next(f) == folder.end() && f->empty();
}

// The caller holds `mu`. A failed write is only logged; the admissions stay in force for this run.
void save_locked(Scope& s) {
  if (s.store.empty()) return;
  util::json doc{{"folders", util::json::array()}, {"files", util::json::array()}};
  for (const auto& f : s.persisted_folders) doc["folders"].push_back(f.string());
  for (const auto& f : s.persisted_files) doc["files"].push_back(f.string());
  if (auto st = util::write_file_atomic(s.store, util::dump_pretty(doc)); !st)
    util::applog::logger("tolvane_lib::platform::shell")
        ->warn("{} cannot be written ({}): the folders and files allowed now are asked for again after a restart",
               s.store.string(), st.error());
}

}  // namespace

void allow_folder(const fs::path& folder, bool persist) {
  Scope& s = scope();
  const fs::path r = resolve(folder);
  std::lock_guard lock(s.mu);
  s.folders.insert(r);
  // Only a newly remembered folder causes a write; picking the same one again does not.
  if (persist && s.persisted_folders.insert(r).second) save_locked(s);
}

void allow_file(const fs::path& file, bool persist) {
  Scope& s = scope();
  const fs::path r = resolve(file);
  std::lock_guard lock(s.mu);
  s.files.insert(r);
  if (persist && s.persisted_files.insert(r).second) save_locked(s);
}

void forbid_folder(const fs::path& folder) {
  Scope& s = scope();
  const fs::path r = resolve(folder);
  std::lock_guard lock(s.mu);
  s.folders.erase(r);
  // Removes this exact entry only: a path below it stays allowed if a parent folder or its own
  // entry admits it.
  if (s.persisted_folders.erase(r)) save_locked(s);
}

bool is_allowed(const fs::path& path) {
  // A relative path would depend on the current directory, so it is refused.
  if (!path.is_absolute()) return false;
  Scope& s = scope();
  const fs::path r = resolve(path);
  std::lock_guard lock(s.mu);
  if (s.files.count(r)) return true;
  return std::any_of(s.folders.begin(), s.folders.end(), [&](const fs::path& f) { return under(r, f); });
}

Result<Persisted> read_persisted_text(std::string_view text) {
  TOLVANE_TRY_ASSIGN(auto doc, util::parse_json(text));
  if (!doc.is_object()) return fail("not an object");
  Persisted out;
  for (const char* key : {"folders", "files"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) continue;
    for (const auto& v : *it) {
      // A path holding a NUL byte would name a different file to the system: never admitted.
      if (!v.is_string() || v.get_ref<const std::string&>().find('\0') != std::string::npos) continue;
      (std::string_view(key) == "folders" ? out.folders : out.files).emplace_back(v.get<std::string>());
    }
  }
  return out;
}

void load_persisted(const fs::path& file) {
  Scope& s = scope();
  std::lock_guard lock(s.mu);
  s.store = file;
  if (file.empty()) return;
  auto text = util::read_file(file);
  // The store name is already set, so the next remembered admission creates the file.
  if (!text.ok()) return;
  auto read = read_persisted_text(*text);
  if (!read) {
    // Set aside before the next admission writes the name again.
    auto moved = util::move_aside_damaged(file);
    util::applog::logger(util::log_target::kPlatformShell)
        ->warn("{} cannot be read ({}){}", file.string(), read.error(),
               moved ? "; kept as " + moved->string() : "; could not be moved aside: " + moved.error());
    return;
  }
  for (const auto& p : read->folders) {
    s.folders.insert(p);
    s.persisted_folders.insert(p);
  }
  for (const auto& p : read->files) {
    s.files.insert(p);
    s.persisted_files.insert(p);
  }
}

void reset() {
  Scope& s = scope();
  std::lock_guard lock(s.mu);
  s.folders.clear();
  s.files.clear();
  s.persisted_folders.clear();
  s.persisted_files.clear();
  s.store.clear();
}

}  // namespace tolvane::platform::shell::file_scope
