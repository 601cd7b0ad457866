// Fixtures of the transcription tests: tiny generated media files, a fake process runner, and
// scripts for the whisper-cli stand-in (helpers/tolvane_test_whisper.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "util/files.hpp"

namespace tolvane::test {

// A half-second video (32×32, mpeg4), with a sine tone as AAC sound when `with_audio`.
inline bool make_video(const std::filesystem::path& out, bool with_audio) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=32x32:d=0.5:r=10"};
  if (with_audio) {
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac", "-shortest"})
      o.argv.emplace_back(a);
  }
  for (const char* a : {"-c:v", "mpeg4"}) o.argv.emplace_back(a);
  o.argv.push_back(out.string());
  auto r = platform::run_process(o);
  return r && r->success() && std::filesystem::exists(out);
}

inline std::string whisper_stand_in() { return std::string(TOLVANE_TEST_HELPERS) + "/tolvane_test_whisper"; }

// Writes a stand-in script as the "model" file.
inline void write_script(const std::filesystem::path& model, const std::string& mode, const std::string& data = {}) {
  (void)util::write_file(model, mode + "\n" + data);
}

// Answers helper runs from a handler and records every command line.
class FakeRunner : public platform::ProcessRunner {
 public:
  using Handler = std::function<Result<platform::ProcessOutput>(const platform::ProcessOptions&)>;
  explicit FakeRunner(Handler h) : handler_(std::move(h)) {}

  Result<platform::ProcessOutput> run(const platform::ProcessOptions& options) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back(options);
    }
    return handler_(options);
  }
  std::vector<platform::ProcessOptions> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<platform::ProcessOptions> calls_;
};

// The value following `flag` in an argument vector, or "".
inline std::string arg_after(const std::vector<std::string>& argv, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return {};
}

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace tolvane::test
