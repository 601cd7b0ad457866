#include "platform/sysinfo.hpp"

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvane::platform::sysinfo {
namespace {

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::string os_long_name(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line, pretty, name, version;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = unquote(trim(line.substr(eq + 1)));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  return trim(name + " " + version);
}

std::vector<std::string> cpu_brands(const std::filesystem::path& cpuinfo) {
  std::ifstream in(cpuinfo);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    out.push_back(colon == std::string::npos ? std::string() : line.substr(colon + 1));
  }
  return out;
}

namespace {

std::uint64_t meminfo_bytes(const std::filesystem::path& meminfo, const std::string& wanted) {
  std::ifstream in(meminfo);
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key) {
    if (key == wanted) {
      in >> kib >> unit;
      return kib * 1024;
    }
    std::getline(in, unit);
  }
  return 0;
}

}  // namespace

std::uint64_t total_memory_bytes(const std::filesystem::path& meminfo) { return meminfo_bytes(meminfo, "MemTotal:"); }

std::uint64_t available_memory_bytes(const std::filesystem::path& meminfo) {
  return meminfo_bytes(meminfo, "MemAvailable:");
}

std::string shortest_number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// One thread hands the pages back, at most once a second: a trim walks every free block of
// every arena, so bursts of requests (concurrent searches) share one, and the work that asked
// never waits for it. A request during a trim or the pause after it gets one more trim.
struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  std::uint64_t done = 0;

  void run() {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return wanted; });
      wanted = false;
      l.unlock();
      ::malloc_trim(0);
      l.lock();
      ++done;
      cv.notify_all();
      l.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      l.lock();
    }
  }
};

Trimmer& trimmer() {
  // Never destroyed: the thread may still wait on it while the process exits.
  static Trimmer* t = [] {
    auto* made = new Trimmer;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *t;
}

}  // namespace

void release_free_heap() {
  Trimmer& t = trimmer();
  std::lock_guard l(t.mu);
  t.wanted = true;
  t.cv.notify_all();
}

void map_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

std::uint64_t heap_releases() {
  Trimmer& t = trimmer();
  std::lock_guard l(t.mu);
  return t.done;
}

}  // namespace tolvane::platform::sysinfo
