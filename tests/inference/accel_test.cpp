/*
 * Covers finding and loading the ONNX Runtime library, choosing between the CPU and accelerator
 * adapters by probe time, and building sessions that fall back to the CPU. A fake accelerator
 * counts its configure calls, which shows whether it was asked at all. The runtime is process-wide
 * state, so the load test has to run before anything else has loaded it, while the fixture-based
 * tests make sure it is loaded. Environment variables are shared in the same way and are set or
 * cleared around the calls that read them.
 */
#include "inference/accel.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "helpers/temp_dir.hpp"

namespace tolvane::inference::accel {
namespace {

const fs::path kFixtures = TOLVANE_TEST_FIXTURES;

// An accelerator that records its use and fails from adapter `fail_from` on.
class FakeAccelerator : public Accelerator {
 public:
  // With 0 every adapter is refused; with 4, adapters 0 to 3 are accepted.
  explicit FakeAccelerator(std::uint32_t fail_from) : fail_from_(fail_from) {}
  std::string name() const override { return "FakeML"; }
  Status configure(inference::ort::SessionOptions&, std::uint32_t adapter) const override {
    // Counted before the decision, so refused attempts show up as well.
    ++calls;
    if (adapter >= fail_from_) return fail("no adapter " + std::to_string(adapter));
    return {};
  }
  // Mutable because configure is const.
  mutable std::atomic<int> calls{0};

 private:
  std::uint32_t fail_from_;
};

TEST(OnnxRuntimeCandidate, PrefersTheResourceFolderBesideTheExecutable) {
  test::TempDir exe, build;
  // Nothing exists in either folder yet, so the build path is returned without the file being
  // there. It is the fallback, and a missing library surfaces only at load time.
  EXPECT_EQ(onnx_runtime_candidate(exe.path(), build.path()), build.path() / "onnxruntime" / kOrtLibraryName);
  fs::create_directories(exe.path() / "onnxruntime");
  std::ofstream(exe.path() / "onnxruntime" / kOrtLibraryName) << "x";
  EXPECT_EQ(onnx_runtime_candidate(exe.path(), build.path()), exe.path() / "onnxruntime" / kOrtLibraryName);
}

TEST(OnnxRuntimeLoad, AFailedLoadNamesTheCandidateAndALaterLoadSucceeds) {
  // Once loaded, the runtime stays loaded for the process, and the failures below could no longer
  // be provoked.
  if (inference::ort::is_loaded()) GTEST_SKIP() << "the runtime was loaded by an earlier test in this process";
  test::TempDir dir;
  ::unsetenv("ORT_DYLIB_PATH");
  const fs::path missing = dir.path() / "onnxruntime" / kOrtLibraryName;
  Status st = load_onnx_runtime(missing);
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().rfind("Tolvane couldn't load its AI runtime (" + missing.string() + ": ", 0), 0u) << st.error();
  EXPECT_NE(st.error().find("No such file or directory (os error 2)). This usually means the C++ runtime library"),
            std::string::npos) << st.error();
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), nullptr);  // the bare name was tried, nothing set

  const fs::path not_a_library = dir.path() / "fake.so";
  std::ofstream(not_a_library) << "not an ELF file";
  ASSERT_FALSE(load_onnx_runtime(not_a_library).ok());
  // Unlike the missing file, an existing one is put in the variable even though loading it then
  // fails.
  ASSERT_NE(std::getenv("ORT_DYLIB_PATH"), nullptr);
  EXPECT_EQ(std::getenv("ORT_DYLIB_PATH"), not_a_library.string());
  EXPECT_FALSE(inference::ort::is_loaded());

  // The two failures must not stick: a later attempt in the same process still has to succeed.
  Status ok = ensure_onnx_runtime();
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(inference::ort::is_loaded());
}

TEST(FastExit, KeepsTheExitStatusAndFlushesOutputButSkipsTeardown) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The exit has to happen in a child process, since it would otherwise end the test run itself.
  // The child's output goes through the pipe to the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    // Exit handlers run in reverse order of registration, so this one would come after any
    // registered below it. Its text would reach the pipe if teardown ran to the end.
    std::atexit([] { std::fputs(" teardown", stdout); });
    install_fast_exit();
    // A second install must change nothing.
    install_fast_exit();
    std::fputs("buffered output", stdout);  // a pipe: fully buffered, not yet written
    std::exit(3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  // Reading ends only when no write end is open, which is why the parent has closed its own copy
  // first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child exited normally rather than by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(out, "buffered output");
}

TEST(ChooseDevice, TheCpuWinsTiesAndFailedProbesLose) {
  // Lends only its name and address here; the adapter times are given, so it is never configured.
  FakeAccelerator fake(4);
  struct Case {
    const char* name;
    double cpu;
    std::vector<AdapterTime> adapters;
    const char* expected;
    double expected_ms;
  };
  // A time of 0 stands for a probe that gave no result. With the CPU at 0 even 300 ms wins, but an
  // adapter at 0 does not beat a CPU at 40. An adapter must be strictly faster, so 40 against 40
  // stays on the CPU.
  const std::vector<Case> cases = {
      {"faster adapter 1", 40, {{&fake, 0, 40}, {&fake, 1, 25}}, "FakeML adapter 1", 25},
      {"tie keeps the CPU", 40, {{&fake, 0, 40}}, "CPU", 40},
      {"equal adapters: lowest index", 40, {{&fake, 0, 25}, {&fake, 1, 25}}, "FakeML adapter 0", 25},
      {"a failed CPU probe loses to any time", 0, {{&fake, 0, 300}}, "FakeML adapter 0", 300},
      {"no adapters", 0, {}, "CPU", 0},
      {"zero adapter time does not count", 40, {{&fake, 0, 0}}, "CPU", 40},
  };
  for (const Case& c : cases) {
    ComputeDevice d = choose_device(c.cpu, c.adapters);
    EXPECT_EQ(d.display_name(), c.expected) << c.name;
    EXPECT_EQ(d.probe_ms, c.expected_ms) << c.name;
  }
}

class AccelRuntimeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the bodies can rely on a
  // loaded runtime.
  void SetUp() override {
    Status loaded = ensure_onnx_runtime();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }
};

TEST_F(AccelRuntimeTest, TheEmbeddedProbeModelHasTheProbeInterface) {
  auto options = inference::ort::SessionOptions::create();
  ASSERT_TRUE(options.ok());
  auto session = inference::ort::Session::from_bytes(compute_probe_model(), *options);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->input_names(), std::vector<std::string>{"pixel_values"});
  EXPECT_EQ(session->output_names(), std::vector<std::string>{"y"});
  // The 3 * 224 * 224 = 150528 values fill the shape 1 x 3 x 224 x 224 exactly.
  auto input = inference::ort::Value::tensor(std::vector<float>(3 * 224 * 224, 0.5f), {1, 3, 224, 224});
  ASSERT_TRUE(input.ok());
  auto out = session->run({{"pixel_values", &*input}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)[0].info()->shape, (std::vector<std::int64_t>{1, 64, 1, 1}));
}

TEST_F(AccelRuntimeTest, AProbeThatFailsOnAdapterZeroStopsThereAndKeepsTheCpu) {
  FakeAccelerator fake(0);
  const Accelerator* list[] = {&fake};
  ComputeDevice d = probe_compute_device(list);
  EXPECT_TRUE(d.is_cpu());
  // The CPU is timed as well, and its measured time is kept when the adapter fails.
  EXPECT_GT(d.probe_ms, 0);
  EXPECT_EQ(fake.calls, 1);  // adapter 1 is never tried
  EXPECT_TRUE(compute_device().is_cpu());  // this platform offers no accelerator
}

TEST_F(AccelRuntimeTest, BuildSessionFallsBackToTheCpu) {
  FakeAccelerator broken(0);
  // The context names adapter 0 of the broken accelerator as the chosen device and the fixture
  // folder as the place for model files.
  SessionContext ctx{{&broken, 0, 10}, kFixtures};
  auto session = build_session(ctx, "add_one.onnx");
  ASSERT_TRUE(session.ok()) << session.error();
  // The accelerator was asked once, so the session came from the fallback and not from skipping
  // it.
  EXPECT_EQ(broken.calls, 1);

  // Falling back does not hide a missing model: the error names the full path.
  auto missing = build_session(ctx, "nope.onnx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "File at `" + (kFixtures / "nope.onnx").string() + "` does not exist");

  // TOLVANE_DEMO (any value, even empty) turns acceleration off: the accelerator is not asked.
  FakeAccelerator working(4);
  ::setenv("TOLVANE_DEMO", "", 1);
  auto demo = build_session({{&working, 0, 10}, kFixtures}, "add_one.onnx");
  ::unsetenv("TOLVANE_DEMO");
  // The variable is cleared before this check, so a failure here cannot leave it set for later
  // tests.
  ASSERT_TRUE(demo.ok()) << demo.error();
  // This accelerator would have accepted adapter 0, so a working session alone proves nothing; the
  // count of zero does.
  EXPECT_EQ(working.calls, 0);
}

}  // namespace
}  // namespace tolvane::inference::accel
