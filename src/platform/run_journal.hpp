// Temporary files and folders that a killed process leaves behind are found again at the next
// start through journals. Before a run makes its work folder "<folder>/<stamp>" (and, possibly,
// one temporary file elsewhere), it writes "<folder>/<stamp>.journal" naming that file and the
// run; it removes the journal only after them. A start-up sweep removes what journals of ended
// runs name.
//
// A run is its process id together with the process's start time and the boot it started in:
// a process id alone names another process once it is given out again (pids wrap, and repeat
// after every restart of the machine), and a killed process that nobody has reaped yet still
// answers kill(pid, 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::platform {

namespace fs = std::filesystem;

struct RunId {
  std::int64_t pid = 0;
  std::uint64_t started = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
  std::string boot;           // /proc/sys/kernel/random/boot_id
  bool operator==(const RunId&) const = default;
};

// This process's run.
const RunId& this_run();
// The run of process `pid` as it stands now; none when there is no such process or it has ended
// and waits to be reaped.
std::optional<RunId> run_of(std::int64_t pid);
// Whether the run still goes on.
bool run_alive(const RunId& run);

// "run <pid> <started> <boot>", and back; none for a line of another form.
std::string run_text(const RunId& run);
std::optional<RunId> parse_run_text(std::string_view line);

// "<pid>-<n>" with this process's id and the next value of a process-wide counter.
std::string next_run_stamp();

// The journal of one piece of this run's work, removed when the value ends (after the work it
// names: the owner removes those first).
class RunJournal {
 public:
  // Writes "<folder>/<stamp>.journal" naming `outside` (may be empty) and this run; `folder` is
  // created when missing.
  static Result<RunJournal> write(const fs::path& folder, const std::string& stamp, const fs::path& outside = {});
  RunJournal() = default;
  RunJournal(RunJournal&& other) noexcept;
  RunJournal& operator=(RunJournal&& other) noexcept;
  ~RunJournal();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A fresh work folder "<pid>-<n>" inside `parent` (created with its parents), journalled there
// first so that the next start removes it should this run be killed. The folder, and then its
// journal, go when the value ends.
class WorkFolder {
 public:
  static Result<WorkFolder> make(const fs::path& parent);
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();
  const fs::path& path() const { return path_; }

 private:
  WorkFolder() = default;
  RunJournal journal_;
  fs::path path_;
};

// Clears `folder` of what ended runs left: for every journal whose run is over (or that a kill
// cut short), `outside` is called with the file it names (when it names one) and the journal's
// stamp, then the work folder "<stamp>" and the journal go. A work folder "<pid>-<n>" without a
// journal (written by an older version) goes when no other process of that id runs. Runs that
// go on keep everything; entries of other names stay.
void sweep_ended_runs(const fs::path& folder,
                      const std::function<void(const fs::path& outside, std::string_view stamp)>& outside = {});

}  // namespace tolvane::platform
