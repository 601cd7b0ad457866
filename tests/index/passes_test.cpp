/*
 * Checks how background passes are started: a request during a run adds at most one further run,
 * and a registry starts its passes in order. start_pass hands a task to the test's spawn function,
 * which puts it on a real thread, and PassFlags carries the running and run-again state between
 * requests and that task. The tests join the threads before reading the flags, since only then is
 * the state settled.
 */
#include "index/passes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace tolvane::index {
namespace {

TEST(StartPass, RequestsWhileRunningCollapseIntoOneMoreRun) {
  PassFlags flags;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  std::thread worker;
  // Assigning to a thread that is still joinable ends the process, so the worker must be joined
  // before another task is spawned.
  Spawn spawn = [&](std::function<void()> task) { worker = std::thread(std::move(task)); };
  // Holds the first run open until release is set. As release stays true, later runs pass straight
  // through.
  auto body = [&] {
    std::unique_lock l(mu);
    ++runs;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };

  ASSERT_TRUE(start_pass(flags, spawn, body));
  {
    // Waits until the first run is inside the body, so the next requests really arrive mid-run.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return runs == 1; });
  }
  // Three requests while the first run is under way: no new task, one more run.
  EXPECT_FALSE(start_pass(flags, spawn, body));
  EXPECT_FALSE(start_pass(flags, spawn, body));
  EXPECT_FALSE(start_pass(flags, spawn, body));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(flags.running.load());

  // Idle again: the next request starts a new task.
  ASSERT_TRUE(start_pass(flags, spawn, body));
  worker.join();
  EXPECT_EQ(runs, 3);
}

TEST(StartPass, ConcurrentRequestsNeverRunTheBodyTwiceAtOnceAndNoneIsLost) {
  PassFlags flags;
  std::atomic<int> inside{0}, overlap{0}, runs{0};
  std::vector<std::thread> tasks;
  std::mutex tasks_mu;
  Spawn spawn = [&](std::function<void()> t) {
    std::lock_guard l(tasks_mu);
    tasks.emplace_back(std::move(t));
  };
  auto body = [&] {
    if (++inside > 1) ++overlap;
    ++runs;
    --inside;
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) start_pass(flags, spawn, body);
    });
  // With the callers finished, none of them can add a task while the list is drained.
  for (auto& c : callers) c.join();
  for (;;) {
    std::thread t;
    {
      std::lock_guard l(tasks_mu);
      if (tasks.empty()) break;
      t = std::move(tasks.back());
      tasks.pop_back();
    }
    t.join();
  }
  EXPECT_EQ(overlap.load(), 0);
  // The 1600 requests may collapse into any smaller number of runs, so only a lower bound holds.
  EXPECT_GE(runs.load(), 1);
  EXPECT_FALSE(flags.running.load());
  EXPECT_FALSE(flags.run_again.load()) << "a request was left unserved";
}

TEST(PassRegistry, StartsPassesInRegistrationOrder) {
  PassRegistry r;
  std::vector<std::string> started;
  for (const char* n : {"speech", "captions", "ocr", "faces", "places"})
    r.add(n, [&, n] {
      started.push_back(n);
      return true;
    });
  r.start_all();
  EXPECT_EQ(started, (std::vector<std::string>{"speech", "captions", "ocr", "faces", "places"}));
  EXPECT_EQ(r.names(), started);
}

}  // namespace
}  // namespace tolvane::index
