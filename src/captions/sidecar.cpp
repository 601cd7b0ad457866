/*
 * Keeps a caption child process going over a list of frames and turns its output lines into
 * answers. start() fills pending_, keyed by thumbnail, and order_, then launch() spawns the child
 * and hands the unanswered paths to writer_. Each next() reads lines until one matches a pending
 * frame, a frame crashes the child, or nothing more can come. After a crash or a time-out,
 * next_in_order_ tells which frame was in work and where a new child resumes. stop_child() has to
 * run before another launch, since it joins the old writer.
 */
#include "captions/sidecar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "index/text.hpp"
#include "media/media.hpp"
#include "util/json.hpp"

namespace tolvane::captions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// A child that lets this many answers in a row time out or crash is not restarted again in
// this run.
constexpr std::size_t kMaxFailuresInARow = 3;
// How long an ended output may wait for the child's exit status.
constexpr std::chrono::milliseconds kExitWait{5000};

// Shortest decimal form, so 120000 ms gives "120" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  char secs[24];
  const auto end = std::to_chars(std::begin(secs), std::end(secs), std::chrono::duration<double>(d).count()).ptr;
  return std::string(secs, end);
}

// The text without trailing Unicode white space.
std::string_view trim_end_space(std::string_view text) {
  const std::string_view both = index::trim_unicode_space(text);
  // An empty result need not point into the text, so the pointer difference below is taken only
  // for a non-empty one.
  if (both.empty()) return text.substr(0, 0);
  // Keeps the leading space by adding its length back: for "  a b " the trimmed part starts at 2
  // and is 3 long, so the first 5 bytes stay.
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// Whether the path reaches the program as the same single input line it answers with.
bool sendable(const std::string& thumb) {
  if (thumb.empty() || !media::is_valid_utf8(thumb)) return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (thumb.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return false;
  const auto edge = [](char c) { return c == ' ' || c == '\t'; };
  return !edge(thumb.front()) && !edge(thumb.back());
}

}  // namespace

// The order matters: "A dog. " followed by U+FFFD loses the mark first and then the space, giving
// "A dog."
std::string clean_caption(std::string_view text) {
  while (text.size() >= kReplacement.size() && text.substr(text.size() - kReplacement.size()) == kReplacement)
    text.remove_suffix(kReplacement.size());
  return std::string(trim_end_space(text));
}

std::optional<ToolLine> parse_tool_line(std::string_view bytes) {
  ToolLine line;
  line.invalid_utf8 = !media::is_valid_utf8(bytes);
  const std::string decoded = line.invalid_utf8 ? media::lossy_utf8(bytes) : std::string(bytes);
  const std::string_view body = trim_end_space(decoded);
  if (body.empty()) return std::nullopt;
  auto parsed = util::parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Unknown keys are ignored and absent ones keep their defaults. An object without a path
  // therefore parses, but next() drops it because an empty path is never pending.
  for (const auto& [key, value] : parsed->items()) {
    if (key == "ready") {
      if (!value.is_boolean()) return std::nullopt;
      line.ready = value.get<bool>();
    } else if (key == "path" || key == "text" || key == "error") {
      if (!value.is_string()) return std::nullopt;
      std::string s = value.get<std::string>();
      if (key == "path") line.path = std::move(s);
      else if (key == "text") line.text = clean_caption(s);
      else line.error = std::move(s);
    }
  }
  return line;
}

std::optional<std::pair<fs::path, fs::path>> caption_model_files(const inference::models::ModelLocations& where) {
  auto model = inference::models::installed_model_file(where, kCaptionModelId, "model.gguf");
  if (!model) return std::nullopt;
  auto mmproj = inference::models::installed_model_file(where, kCaptionModelId, "mmproj.gguf");
  if (!mmproj) return std::nullopt;
  return std::pair{*model, *mmproj};
}

unsigned caption_thread_count(unsigned logical) {
  if (logical == 0) return 2;
  // 12 processors give 6 threads, 3 give 2 and 32 give 8.
  return std::clamp(logical / 2, 2u, 8u);
}

std::vector<std::string> caption_arguments(const fs::path& model, const fs::path& mmproj, unsigned threads) {
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), threads).ptr;
  return {"-m", model.string(), "--mmproj", mmproj.string(), "-p", kCaptionPrompt, "-n", "48", "--temp", "0",
          "-c", "4096", "-t", std::string(digits, end)};
}

Result<std::unique_ptr<CaptionSidecar>> CaptionSidecar::start(SidecarOptions options, std::vector<PendingFrame> frames) {
  std::unique_ptr<CaptionSidecar> s(new CaptionSidecar(std::move(options)));
  for (auto& f : frames) {
    if (!sendable(f.thumb)) {
      s->given_up_.push_back({f.thumb, "the path cannot be sent to the caption program as one line"});
      continue;
    }
    // Frames that share a thumbnail collapse into one entry: the last one wins, and the path is
    // sent once, at its first position.
    auto [it, inserted] = s->pending_.insert_or_assign(f.thumb, std::move(f));
    if (inserted) s->order_.push_back(it->first);
  }
  // With no sendable frame no child is started, and next() answers nothing at once.
  if (!s->pending_.empty()) TOLVANE_TRY(s->launch());
  return s;
}

Status CaptionSidecar::launch() {
  // A child that dies while paths are still being written must cost a failed write, not the
  // whole program.
  platform::ignore_sigpipe();
  platform::Child::Spec spec;
  spec.options.argv = {options_.program};
  for (auto& a : caption_arguments(options_.model, options_.mmproj, options_.threads))
    spec.options.argv.push_back(std::move(a));
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto child = platform::Child::spawn(spec);
  if (!child) return fail("tolvane-caption failed to start: " + child.error());
  // The descriptor now belongs to this client, and the writer closes it; that close is the end of
  // input for the child.
  const int fd = (*child)->release_stdin();
  if (fd < 0) return fail("no stdin");

  std::string buffer;
  // Only unanswered paths are sent again. With a, b, c, d in order, a answered and b crashed, the
  // new child gets c and d.
  for (std::size_t i = next_in_order_; i < order_.size(); ++i) {
    if (!pending_.contains(order_[i])) continue;
    buffer += order_[i];
    buffer += '\n';
  }
  child_ = std::move(*child);
  ready_ = false;
  relaunch_ = false;
  launched_at_ = std::chrono::steady_clock::now();
  // A pipe holds a limited amount, so writing a long list on the calling thread could block while
  // the child waits for its output to be read. The thread owns its buffer and touches no member.
  writer_ = std::thread([fd, buffer = std::move(buffer)] {
    std::string_view left = buffer;
    while (!left.empty()) {
      const ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // the child is gone: it sees the end of what it got
      left.remove_prefix(static_cast<std::size_t>(w));
    }
    ::close(fd);
  });
  return {};
}

// The child is killed before the join: a writer blocked on a full pipe returns only once the
// reading end is gone. Calling this again without a child does nothing.
void CaptionSidecar::stop_child() {
  if (child_) {
    child_->kill();
    child_->wait();
    child_.reset();
  }
  if (writer_.joinable()) writer_.join();
}

Result<std::optional<CaptionSidecar::Answer>> CaptionSidecar::next() {
  using Clock = std::chrono::steady_clock;
  // The answer clock starts with this call, so time the caller spends writing rows does not count
  // against the child.
  auto answer_from = Clock::now();
  // The first frame still pending in input order: the one the child is working on, since it
  // answers in that order.
  auto take_current = [&]() -> std::optional<PendingFrame> {
    while (next_in_order_ < order_.size() && !pending_.contains(order_[next_in_order_])) ++next_in_order_;
    if (next_in_order_ >= order_.size()) return std::nullopt;
    // Only the pending entry goes; the path stays in order_ and is skipped by later scans.
    auto node = pending_.extract(order_[next_in_order_]);
    return std::move(node.mapped());
  };
  for (;;) {
    // The restart waits for the following call, so the caller receives the crashed frame's answer
    // first.
    if (relaunch_ && !pending_.empty()) {
      ++restarts_;
      TOLVANE_TRY(launch());
      answer_from = Clock::now();
    }
    if (pending_.empty() || !child_) return std::optional<Answer>();
    const auto deadline = ready_ ? answer_from + options_.answer_timeout : launched_at_ + options_.load_timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already passed becomes a wait of zero, not a negative one.
    platform::Child::LineRead read = child_->read_line_for(std::max(left, std::chrono::milliseconds(0)));
    switch (read.kind) {
      case platform::Child::LineRead::Failed:
        return fail(read.text);
      case platform::Child::LineRead::End: {
        const auto code = child_->wait_for(kExitWait);
        // No frame is blamed for an end during loading: all of them stay pending, and no restart
        // is tried.
        if (!ready_) {
          load_failure_ = "the caption program ended before it had loaded its model (" +
                          (code ? *code < 0 ? std::string("ended by a signal") : "exit code " + std::to_string(*code)
                                : std::string("still running")) +
                          ")";
          stop_child();
          return std::optional<Answer>();
        }
        if (code && *code == 0) {  // it ended by itself: the frames left come back next run
          stop_child();
          return std::optional<Answer>();
        }
        stop_child();
        auto frame = take_current();
        if (!frame) return std::optional<Answer>();
        // The counter is shared with time-outs and grows only while frames remain. The third
        // failure in a row makes 3 < 3 false, so no child is left and the next call answers
        // nothing.
        relaunch_ = !pending_.empty() && ++failures_in_a_row_ < kMaxFailuresInARow;
        ToolLine line;
        line.path = frame->thumb;
        line.error = std::string("the caption program crashed on this frame (") +
                     (code ? *code < 0 ? "ended by a signal" : "exit code " + std::to_string(*code)
                           : "no exit status") +
                     (relaunch_ ? "); it is restarted for the frames after it" : ")");
        return std::optional<Answer>(Answer{std::move(*frame), std::move(line)});
      }
      case platform::Child::LineRead::TimedOut: {
        // That frame goes without a row, the others go to a fresh child.
        const std::string limit = ready_ ? seconds_text(options_.answer_timeout) + " s"
                                         : seconds_text(options_.load_timeout) + " s of loading its model";
        if (auto frame = take_current())
          given_up_.push_back({frame->thumb, "no answer within " + limit + "; the caption program is restarted"});
        stop_child();
        if (pending_.empty() || ++failures_in_a_row_ >= kMaxFailuresInARow) return std::optional<Answer>();
        relaunch_ = true;
        continue;
      }
      case platform::Child::LineRead::Line:
        break;
    }
    auto line = parse_tool_line(read.text);
    // Output that is not a valid line is skipped without moving the deadline, so a chattering
    // child still times out.
    if (!line) continue;
    if (line->ready) {
      ready_ = true;
      // Loading time is taken out of the first frame's allowance.
      answer_from = Clock::now();
      continue;
    }
    auto it = pending_.find(line->path);
    // An unknown path or a second answer for the same frame is dropped.
    if (it == pending_.end()) continue;
    // The frame is moved out before the erase, which would destroy it.
    Answer answer{std::move(it->second), std::move(*line)};
    pending_.erase(it);
    ready_ = true;  // a program without a ready line is loaded once it answers
    failures_in_a_row_ = 0;
    return std::optional<Answer>(std::move(answer));
  }
}

void CaptionSidecar::finish() {
  if (!child_) {
    if (writer_.joinable()) writer_.join();
    return;
  }
  // Every answer is in (or the output ended): the child only has to see the end of its input.
  if (!child_->wait_for(options_.answer_timeout)) child_->kill();
  stop_child();
}

// Also covers a run that returns early with an error: destroying a thread that is still joinable
// would terminate the program.
CaptionSidecar::~CaptionSidecar() { stop_child(); }

}  // namespace tolvane::captions
