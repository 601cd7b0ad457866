/*
 * Exercises event delivery, the coroutine runtime and its side threads, and the system information
 * readers. Results cross threads through promises, futures and a latch, with time limits where a
 * broken runtime would otherwise hang the run. The side-thread and heap tests measure the live
 * process through /proc, so they depend on Linux and on short pauses that let background work
 * settle. The parsers of system files read small files written to a temporary directory instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "platform/sysinfo.hpp"
#include "helpers/sanitizer.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::platform {
namespace {

// Keeps emitted events in order, so the test can compare both their names and the exact payload
// text.
struct RecordingSink : events::WindowSink {
  std::vector<std::pair<std::string, std::string>> seen;
  void emit_to_window(std::string_view e, std::string p) override { seen.emplace_back(std::string(e), std::move(p)); }
};

// The listeners add different amounts to heard, so the total shows which ones ran: 3 from the
// first scan event and 2 * 10 from the speech event make 23. The 5 comes after unlisten, the 100
// belongs to a name never emitted, and the 1000 to a window-only event. The listeners capture
// heard by reference and so must be removed before the test ends.
TEST(Events, ReachWindowAndListenersOfThatName) {
  auto sink = std::make_shared<RecordingSink>();
  events::set_window_sink(sink);
  int heard = 0;
  const auto id = events::listen("scan-progress", [&](const util::json& p) { heard += p["done"].get<int>(); });
  const auto other = events::listen("index-progress", [&](const util::json&) { heard += 100; });
  events::emit("scan-progress", util::ordered_json{{"total", 9}, {"done", 3}});
  events::unlisten(id);
  events::emit("scan-progress", util::json{{"done", 5}});
  events::unlisten(other);
  // Payloads that arrive as text keep their key order; window-only events skip the listeners.
  const auto text = events::listen("speech-progress", [&](const util::json& p) { heard += p["total"].get<int>() * 10; });
  const auto watch = events::listen("source-changed", [&](const util::json&) { heard += 1000; });
  events::emit_json("speech-progress", R"({"done":1,"total":2,"file":"a"})");
  events::emit_json_to_window("source-changed", R"("/lib/a")");
  events::unlisten(text);
  events::unlisten(watch);
  events::set_window_sink(nullptr);
  EXPECT_EQ(heard, 23);
  // Two scan events, one speech event and one window-only event; unlisten has no effect on what
  // the window gets.
  ASSERT_EQ(sink->seen.size(), 4u);
  EXPECT_EQ(sink->seen[0].second, R"({"total":9,"done":3})");  // declared order kept
  EXPECT_EQ(sink->seen[2].second, R"({"done":1,"total":2,"file":"a"})");
  EXPECT_EQ(sink->seen[3], std::make_pair(std::string("source-changed"), std::string(R"("/lib/a")")));
}

TEST(Runtime, BlockingWorkResumesTheTask) {
  std::promise<std::pair<int, bool>> p;
  runtime::spawn_task([&]() -> runtime::Task<void> {
    const auto task_thread = std::this_thread::get_id();
    std::thread::id pool_thread;
    const int v = co_await runtime::blocking([&] {
      pool_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    // pool_thread can be read here because the co_await resumes only after the blocking work has
    // written it.
    p.set_value({v, pool_thread != task_thread});
  });
  EXPECT_EQ(p.get_future().get(), std::make_pair(42, true));
}

TEST(Runtime, StartedTaskIsAwaitedWhetherItEndsBeforeOrAfterTheWait) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<std::vector<std::string>> p;
  runtime::spawn_task([&]() -> runtime::Task<void> {
    // The gate is passed as a parameter, not captured: parameters are copied into the coroutine
    // frame, while captures would die with the temporary lambda.
    auto late = runtime::start([](std::shared_future<void> g) -> runtime::Task<std::string> {
      co_await runtime::blocking([&] { g.wait(); });
      co_return std::string("late");
    }(gate));
    auto early = runtime::start([]() -> runtime::Task<std::string> { co_return std::string("early"); }());
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of being kept in the task until it is awaited.
    auto thrown = runtime::start([]() -> runtime::Task<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    std::vector<std::string> seen;
    // Gives early time to finish before it is awaited, while late is still held by the gate.
    co_await runtime::blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    seen.push_back(co_await early.wait());
    // The gate opens from separate work, just as this task goes on to wait for late.
    runtime::spawn([&] { release.set_value(); });
    seen.push_back(co_await late.wait());
    try {
      (void)co_await thrown.wait();
    } catch (const std::runtime_error& e) {
      seen.emplace_back(e.what());
    }
    p.set_value(seen);
  });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"early", "late", "boom"}));
}

TEST(Runtime, SideWorkStartsAtOnceEvenWhileEarlierSideWorkWaitsAndReusesIdleThreads) {
  // Every job waits until all of them are running: with a queue behind busy threads they would
  // never end. Shared, so that jobs stuck after a failed wait touch nothing of the test's stack.
  constexpr int kJobs = 6;
  struct Shared {
    std::latch all_running{kJobs};
    std::vector<std::thread::id> ran_on = std::vector<std::thread::id>(kJobs);
  };
  auto shared = std::make_shared<Shared>();
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(runtime::run_on_side_thread([shared, at = static_cast<std::size_t>(i)] {
      // Each job writes only its own slot, so the vector needs no lock.
      shared->ran_on[at] = std::this_thread::get_id();
      shared->all_running.arrive_and_wait();
    }));
  }
  // The time limit turns a job that never gets a thread into a failure instead of a hang.
  for (auto& j : jobs) ASSERT_EQ(j.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(std::count(shared->ran_on.begin(), shared->ran_on.end(), std::this_thread::get_id()), 0);

  // An exception in side work must come out of the future's get.
  auto thrown = runtime::run_on_side_thread([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);

  // Later jobs, one at a time once the others have gone idle, start no thread.
  auto side_threads = [] {
    int n = 0;
    // Linux lists one directory per thread here, and comm holds the thread's name. The name
    // compared below has 12 characters, within the kernel's limit of 15.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "tolvane-side";
    }
    return n;
  };
  // A future can be ready slightly before its thread is idle again, so the count waits a little.
  // The pause in the loop below serves the same purpose.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int threads = side_threads();
  // Six jobs ran at the same moment, so at least six threads must exist; other work in the process
  // may have added more.
  EXPECT_GE(threads, kJobs);
  for (int i = 0; i < 3; ++i) {
    runtime::run_on_side_thread([] {}).get();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(side_threads(), threads);
}

// PRETTY_NAME wins over NAME with VERSION_ID, either kind of quote is stripped, and a missing file
// gives an empty string. Processors with the same model name are counted separately, and the kB
// figure of meminfo is multiplied by 1024.
TEST(SysInfo, ReadsOsReleaseCpuinfoAndMeminfo) {
  test::TempDir d;
  ASSERT_TRUE(util::write_file(d.path() / "os", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n").ok());
  EXPECT_EQ(sysinfo::os_long_name(d.path() / "os"), "Debian GNU/Linux 12");
  ASSERT_TRUE(util::write_file(d.path() / "os2", "PRETTY_NAME='Debian 12'\nNAME=x\n").ok());
  EXPECT_EQ(sysinfo::os_long_name(d.path() / "os2"), "Debian 12");
  EXPECT_EQ(sysinfo::os_long_name(d.path() / "missing"), "");
  ASSERT_TRUE(util::write_file(d.path() / "cpu", "processor\t: 0\nmodel name\t: CPU A\n\nprocessor\t: 1\nmodel name\t: CPU A\n").ok());
  EXPECT_EQ(sysinfo::cpu_brands(d.path() / "cpu").size(), 2u);
  ASSERT_TRUE(util::write_file(d.path() / "mem", "MemTotal:       16384 kB\nMemFree: 1 kB\n").ok());
  EXPECT_EQ(sysinfo::total_memory_bytes(d.path() / "mem"), 16384u * 1024);
  EXPECT_EQ(sysinfo::shortest_number(16.0), "16");
  EXPECT_EQ(sysinfo::shortest_number(0.1), "0.1");
}

// Kilobytes of anonymous resident memory of this process.
long rss_anon_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The prefix is 8 characters long, so atol starts right after the colon, skips the blanks and
  // stops before the unit.
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  // Reached when the status file can't be read or has no such line.
  return -1;
}

TEST(SysInfo, FreedHeapOfAnotherThreadGoesBackAndABurstSharesOneHandBack) {
  // The sanitizers' allocator keeps freed blocks back (in quarantine) and has no arenas for
  // malloc_trim to hand back.
  if (test::kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  // 192 MB in small blocks on a thread of its own (its own arena), all freed but the last,
  // which keeps the arena from shrinking by itself.
  std::vector<char*> blocks;
  std::thread([&] {
    // 48 * 1024 blocks of 4096 bytes are 192 MB.
    for (int i = 0; i < 48 * 1024; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(4096)));
      // Pages count as resident only once written, so without this the measurement would see
      // hardly any of the memory.
      std::memset(blocks.back(), 1, 4096);
    }
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
  }).join();
  const long before = rss_anon_kb();
  // Taken before the burst, so that releases counted earlier in the process don't matter.
  const auto done = sysinfo::heap_releases();
  for (int i = 0; i < 20; ++i) sysinfo::release_free_heap();
  // Waits up to 5 seconds for the first release, then the extra 300 ms below lets any further ones
  // show up in the count.
  for (int w = 0; w < 50 && sysinfo::heap_releases() == done; ++w)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Asks for a drop of 100 MB out of the 192, which leaves room for other allocations in the
  // process.
  EXPECT_LT(rss_anon_kb(), before - 100 * 1024) << "before " << before << " kB";
  // Twenty requests in a row may cause two releases at most.
  EXPECT_LE(sysinfo::heap_releases() - done, 2u);
  std::free(blocks.back());
}

}  // namespace
}  // namespace tolvane::platform
