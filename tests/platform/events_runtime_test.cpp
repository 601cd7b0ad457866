#include <gtest/gtest.h>

#include <future>

#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "platform/sysinfo.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::platform {
namespace {

struct RecordingSink : events::WindowSink {
  std::vector<std::pair<std::string, std::string>> seen;
  void emit_to_window(std::string_view e, std::string p) override { seen.emplace_back(std::string(e), std::move(p)); }
};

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
    p.set_value({v, pool_thread != task_thread});
  });
  EXPECT_EQ(p.get_future().get(), std::make_pair(42, true));
}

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

}  // namespace
}  // namespace tolvane::platform
