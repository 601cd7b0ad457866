#include "platform/run_journal.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include "util/files.hpp"

namespace tolvane::platform {
namespace {

constexpr std::string_view kJournalSuffix = ".journal";

// Journals of this process are written, and swept, one at a time: a sweep never reads one of
// this process's journals half-written, nor removes a work folder whose journal it has not read.
std::mutex& journal_mutex() {
  static std::mutex mu;
  return mu;
}

std::string boot_id() {
  auto text = util::read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return "";
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The process of a "<pid>-<n>" stamp, or none for a name that is not one.
std::optional<std::int64_t> stamp_pid(std::string_view stamp) {
  const auto dash = stamp.find('-');
  if (dash == std::string_view::npos || dash > 9 || !number<std::uint64_t>(stamp.substr(dash + 1))) return std::nullopt;
  const auto pid = number<std::int64_t>(stamp.substr(0, dash));
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

// Whether a stamp of process `pid` whose run is not known may belong to a process that runs.
// This process writes every journal whole, so one of its own id without a run is older.
bool unknown_run_may_go_on(std::int64_t pid) { return pid != ::getpid() && run_of(pid).has_value(); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

}  // namespace

std::optional<RunId> run_of(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid …": the name may hold spaces and parentheses, so fields are counted
  // from the last ")"; the state is field 3, the start time field 22.
  const std::string& s = *stat;
  const auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(s.data() + close + 1, s.size() - close - 1);
  while (!rest.empty()) {
    const auto first = rest.find_first_not_of(" \n");
    if (first == std::string_view::npos) break;
    rest.remove_prefix(first);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;  // ended, not yet reaped
  const auto started = number<std::uint64_t>(fields[19]);
  if (!started) return std::nullopt;
  static const std::string boot = boot_id();
  return RunId{pid, *started, boot};
}

const RunId& this_run() {
  static const RunId run = run_of(::getpid()).value_or(RunId{::getpid(), 0, boot_id()});
  return run;
}

bool run_alive(const RunId& run) {
  const auto now = run_of(run.pid);
  return now && *now == run;
}

std::string run_text(const RunId& run) {
  return "run " + std::to_string(run.pid) + " " + std::to_string(run.started) + " " + run.boot;
}

std::optional<RunId> parse_run_text(std::string_view line) {
  if (!line.starts_with("run ")) return std::nullopt;
  line.remove_prefix(4);
  const auto a = line.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto pid = number<std::int64_t>(line.substr(0, a));
  const auto started = number<std::uint64_t>(line.substr(a + 1, b - a - 1));
  const std::string_view boot = line.substr(b + 1);
  if (!pid || *pid <= 0 || !started || boot.find_first_of(" \n") != std::string_view::npos) return std::nullopt;
  return RunId{*pid, *started, std::string(boot)};
}

std::string next_run_stamp() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

Result<RunJournal> RunJournal::write(const fs::path& folder, const std::string& stamp, const fs::path& outside) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  RunJournal j;
  const fs::path path = folder / (stamp + std::string(kJournalSuffix));
  std::lock_guard lock(journal_mutex());
  TOLVANE_TRY(util::write_file(path, run_text(this_run()) + "\n" + outside.native()));
  j.path_ = path;
  return j;
}

RunJournal::RunJournal(RunJournal&& other) noexcept : path_(std::exchange(other.path_, {})) {}

RunJournal& RunJournal::operator=(RunJournal&& other) noexcept {
  if (this != &other) {
    RunJournal gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

RunJournal::~RunJournal() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

Result<WorkFolder> WorkFolder::make(const fs::path& parent) {
  WorkFolder w;
  for (;;) {
    const std::string stamp = next_run_stamp();
    std::error_code ec;
    // A name left by an earlier process of this id is passed over.
    if (fs::exists(fs::symlink_status(parent / stamp, ec)) ||
        fs::exists(fs::symlink_status(parent / (stamp + ".journal"), ec))) {
      continue;
    }
    TOLVANE_TRY_ASSIGN(auto journal, RunJournal::write(parent, stamp));
    if (fs::create_directory(parent / stamp, ec)) {
      w.journal_ = std::move(journal);
      w.path_ = parent / stamp;
      return w;
    }
    if (ec) return fail(ec.message());
  }
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : journal_(std::move(other.journal_)), path_(std::exchange(other.path_, {})) {}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void sweep_ended_runs(const fs::path& folder,
                      const std::function<void(const fs::path& outside, std::string_view stamp)>& outside) {
  std::lock_guard lock(journal_mutex());
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder, ec)) entries.push_back(e.path());
  for (const fs::path& entry : entries) {
    std::string name = entry.filename().string();
    std::error_code rec;
    if (!name.ends_with(kJournalSuffix)) {
      // A work folder without a journal was made by a version that wrote none.
      const auto pid = stamp_pid(name);
      if (!pid || !is_folder(entry) || fs::exists(fs::symlink_status(folder / (name + std::string(kJournalSuffix)), rec))) {
        continue;
      }
      if (!unknown_run_may_go_on(*pid)) fs::remove_all(entry, rec);
      continue;
    }
    const std::string stamp = name.substr(0, name.size() - kJournalSuffix.size());
    const auto pid = stamp_pid(stamp);
    if (!pid) continue;
    auto text = util::read_file(entry);
    if (!text) continue;
    // The run's line, then the file it names; a journal of an older version holds only the
    // file, and one cut short by a kill may hold less.
    std::string_view body = *text;
    std::optional<RunId> run;
    if (const auto nl = body.find('\n'); nl != std::string_view::npos) {
      run = parse_run_text(body.substr(0, nl));
      if (run) body.remove_prefix(nl + 1);
    }
    const bool goes_on = run ? run_alive(*run) : unknown_run_may_go_on(*pid);
    if (goes_on) continue;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!body.empty() && outside) outside(fs::path(std::string(body)), stamp);
    if (is_folder(folder / stamp)) fs::remove_all(folder / stamp, rec);
    fs::remove(entry, rec);
  }
}

}  // namespace tolvane::platform
