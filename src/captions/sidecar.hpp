// The client of the `tolvane-caption` program: one child per run of the captions pass, fed every
// thumbnail path at once by a writer thread of its own, answered one JSON line per path; each
// answer is matched to its frame by path.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "captions/captions.hpp"
#include "inference/models.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace tolvane::captions {

inline constexpr const char* kCaptionModelId = "caption-internvl3-1b";
inline constexpr const char* kCaptionPrompt =
    "Describe this video frame in one short sentence: who is doing what, and where.";
// How long the client waits for the next answer before it takes the child for hung; the time
// counts from the child's ready line, so it never includes loading the model.
inline constexpr std::chrono::milliseconds kAnswerTimeout{120000};
// How long a child may take to load its model and print its ready line.
inline constexpr std::chrono::milliseconds kLoadTimeout{600000};

// One line of the program's standard output.
struct ToolLine {
  bool ready = false;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> error;
  bool invalid_utf8 = false;  // the line held bytes that are not UTF-8 (read as U+FFFD)
};

// The line as a ToolLine: decoded as UTF-8 with U+FFFD for bad bytes, trailing white space
// removed, parsed as one JSON object (a duplicated key or a field of the wrong type refuses
// it), `text` cleaned with clean_caption. Nothing for a line that is not a ToolLine.
std::optional<ToolLine> parse_tool_line(std::string_view bytes);

// Trailing U+FFFD characters removed, then trailing white space; the start stays.
std::string clean_caption(std::string_view text);

// model.gguf and mmproj.gguf of the caption model, or nothing when either is missing.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> caption_model_files(
    const inference::models::ModelLocations& where);

// Half the logical processors, at least 2 and at most 8; 2 when the count is unknown (0).
unsigned caption_thread_count(unsigned logical);

// The program's arguments after its name.
std::vector<std::string> caption_arguments(const std::filesystem::path& model, const std::filesystem::path& mmproj,
                                           unsigned threads);

struct SidecarOptions {
  // The program (sidecar_command("tolvane-caption") by default).
  std::string program;
  std::filesystem::path model, mmproj;
  unsigned threads = 2;
  std::chrono::milliseconds answer_timeout = kAnswerTimeout;
  std::chrono::milliseconds load_timeout = kLoadTimeout;
};

class CaptionSidecar {
 public:
  struct Answer {
    PendingFrame frame;
    ToolLine line;
  };
  // Why a frame was given up without an answer (it gets no row and is listed again next run).
  struct GivenUp {
    std::string thumb;
    std::string reason;
  };

  // Starts the child with the frames' thumbnail paths. Frames whose path cannot travel as one
  // input line are given up at once. Fails with "tolvane-caption failed to start: " + reason.
  static Result<std::unique_ptr<CaptionSidecar>> start(SidecarOptions options, std::vector<PendingFrame> frames);

  // The next answer that matches a pending frame; nothing once every frame has its answer or
  // the child's output ended. An answer that does not come within the time-out gives up the
  // frame the child was working on, and the child is started again with the frames after it.
  // A child that crashes (a signal or a non-zero exit) after its ready line gives an answer
  // with `error` for the frame it was working on, and the frames after it go to a fresh child.
  // A child that ends or hangs before its ready line could not load its model: the answers end,
  // the frames stay pending and load_failure() says why.
  Result<std::optional<Answer>> next();

  // Why the last child could not load its model, when it could not.
  const std::optional<std::string>& load_failure() const { return load_failure_; }

  // Frames given up since the last call.
  std::vector<GivenUp> take_given_up() { return std::exchange(given_up_, {}); }
  std::size_t pending() const { return pending_.size(); }
  std::size_t restarts() const { return restarts_; }

  // Closes the child's input (when still held) and waits for it to end.
  void finish();
  // Ends a child that still runs.
  ~CaptionSidecar();

  CaptionSidecar(const CaptionSidecar&) = delete;
  CaptionSidecar& operator=(const CaptionSidecar&) = delete;

 private:
  explicit CaptionSidecar(SidecarOptions options) : options_(std::move(options)) {}
  Status launch();
  void stop_child();

  SidecarOptions options_;
  std::unique_ptr<platform::Child> child_;
  std::thread writer_;
  std::unordered_map<std::string, PendingFrame> pending_;
  std::vector<std::string> order_;  // thumbnails in the order sent
  std::size_t next_in_order_ = 0;   // no frame before this index is still pending
  std::vector<GivenUp> given_up_;
  std::size_t restarts_ = 0;
  bool ready_ = false;                // the current child printed its ready line
  bool relaunch_ = false;             // the current child crashed: start a fresh one first
  std::size_t failures_in_a_row_ = 0;  // time-outs and crashes since the last real answer
  std::chrono::steady_clock::time_point launched_at_;
  std::optional<std::string> load_failure_;
};

}  // namespace tolvane::captions
