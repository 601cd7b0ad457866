#include "util/pass_batcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvane::util {
namespace {

using Batcher = PassBatcher<std::string, int, int>;

TEST(PassBatcher, QueriesArrivingDuringAPassShareTheNextOneAndOtherKeysDoNotWait) {
  Batcher b;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most_running{0}, batched{0};
  auto enter = [&] {
    const int now = ++running;
    for (int seen = most_running; seen < now && !most_running.compare_exchange_weak(seen, now);) {
    }
  };
  auto one = [&](int q) {
    enter();
    if (q == 0) released.wait();  // holds the first pass until the others wait
    --running;
    return q * 10;
  };
  auto many = [&](const std::vector<int>& qs) {
    enter();
    batched += static_cast<int>(qs.size());
    std::vector<int> out;
    for (int q : qs) out.push_back(q * 10);
    --running;
    return out;
  };
  auto first = std::async(std::launch::async, [&] { return b.run("rows", 0, one, many); });
  while (running == 0) std::this_thread::yield();
  std::vector<std::future<int>> later;
  for (int q = 1; q <= 3; ++q) later.push_back(std::async(std::launch::async, [&, q] { return b.run("rows", q, one, many); }));
  // Another key starts at once, whatever runs for this one.
  EXPECT_EQ(b.run("other rows", 7, [](int q) { return q; }, many), 7);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();
  EXPECT_EQ(first.get(), 0);
  for (int q = 1; q <= 3; ++q) EXPECT_EQ(later[static_cast<std::size_t>(q - 1)].get(), q * 10);
  EXPECT_EQ(most_running, 1);  // one pass of a key at a time
  EXPECT_GE(batched, 2);       // at least two of the three waited and shared a pass
  EXPECT_EQ(b.shared(), static_cast<std::uint64_t>(batched));

  // A failed shared pass fails each of its queries; the next pass runs again.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  auto blocked = std::async(std::launch::async, [&] {
    return b.run("rows", 0, [&](int) { held.wait(); return 0; }, many);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto failing = [](const std::vector<int>&) -> std::vector<int> { throw std::runtime_error("unreadable"); };
  std::vector<std::future<int>> failed;
  for (int q = 1; q <= 2; ++q) failed.push_back(std::async(std::launch::async, [&, q] { return b.run("rows", q, one, failing); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hold.set_value();
  blocked.get();
  int failures = 0;
  for (int q = 1; q <= 2; ++q) {
    try {
      EXPECT_EQ(failed[static_cast<std::size_t>(q - 1)].get(), q * 10);  // came after the failed pass
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unreadable");
      ++failures;
    }
  }
  EXPECT_GE(failures, 1);
  EXPECT_EQ(b.run("rows", 4, one, many), 40);
}

}  // namespace
}  // namespace tolvane::util
