/*
 * Turns one media file into timed text by running two child processes in turn, with files in the
 * "asr" folder as the only link between them. transcribe_file drives the chain and leaves the
 * argument lists, the search path and the JSON reading to small functions that touch no files.
 * transcribe_audio wraps it and answers JSON text. Calls may overlap, because the one piece of
 * shared state is an atomic counter that gives each call its own file names. The UTF-8 helpers
 * guard the points where bytes from outside enter strings.
 */
#include "speech/transcribe.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "index/text.hpp"
#include "util/files.hpp"

namespace tolvane::speech::transcribe {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModelMissing = "Transcription model isn't downloaded. Download it in Settings first.";

// Numbers the working files of the calls of this process.
std::atomic<std::uint64_t> g_call_counter{0};

// The error-code overload keeps a failed removal from throwing and so from replacing the result
// the caller is about to return. A file that was never written is no error here.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

platform::ProcessRunner& runner_of(const TranscribeContext& ctx) {
  return ctx.runner ? *ctx.runner : platform::system_process_runner();
}

// Writes `kind` only on failure, so after a success the caller's variable still holds whatever it
// held before.
Error failure(FailureKind* kind, FailureKind k, std::string text) {
  if (kind) *kind = k;
  return Error{std::move(text)};
}

// An offset in milliseconds as seconds; anything but a number counts as 0.
double offset_seconds(const util::json& offsets, const char* key) {
  if (!offsets.is_object()) return 0;
  const auto it = offsets.find(key);
  if (it == offsets.end() || !it->is_number()) return 0;
  // For example, an offset of 1500 becomes 1.5.
  return it->get<double>() / 1000.0;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; both callers loop only while bytes
  // remain.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 match no case, since they could only begin overlong forms of ASCII. The raised
  // `lo` after 0xE0 and 0xF0 bars overlong forms too, and the lowered `hi` after 0xF4 stops at
  // U+10FFFF. For example, E0 80 80 yields 0 because 0x80 is below 0xA0.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c == 0xED) { n = 3; hi = 0x9F; }  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  // Must come before the later bytes are read: a sequence cut off at the end of the input would
  // otherwise be read past the view.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

// Stops at the first bad sequence. Empty input counts as valid.
bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      // One replacement stands for one dropped byte, not for a whole broken sequence, so a good
      // character right after the damage survives. For example, E2 82 41 becomes two U+FFFD
      // followed by "A".
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

bool whisper_model_installed(const TranscribeContext& ctx) {
  // The first test matters because calling an empty std::function throws.
  return ctx.model_file && ctx.model_file().has_value();
}

std::vector<std::string> ffmpeg_extract_args(const std::string& input, const std::string& wav) {
  // "-y" keeps ffmpeg from refusing or asking when a file of that name is already there. The
  // protocol option stands before "-i" because ffmpeg applies options to the file that follows
  // them.
  return {"-v",  "error", "-y",  "-protocol_whitelist", "file", "-i",        "file:" + input, "-vn",
          "-ac", "1",     "-ar", "16000",               "-c:a", "pcm_s16le", wav};
}

std::vector<std::string> whisper_args(const std::string& model, const std::string& wav,
                                      const std::string& output_base, std::optional<unsigned> threads) {
  // "-oj" asks for the JSON file and "-of" names it without its extension, so whisper-cli writes
  // `output_base` + ".json", the name transcribe_file reads back. Without "-t" the program picks
  // its own thread count.
  std::vector<std::string> args = {"-m", model, "-f", wav, "-l", "auto", "-oj", "-nt", "-of", output_base};
  if (threads) {
    args.emplace_back("-t");
    args.push_back(std::to_string(*threads));
  }
  return args;
}

std::string whisper_search_path(const fs::path& whisper_win, std::string_view own_path) {
  std::string out = whisper_win.string();
  if (!own_path.empty()) {
    out += ':';
    out += own_path;
  }
  return out;
}

std::vector<TranscriptSegment> transcript_segments(const util::json& transcript) {
  std::vector<TranscriptSegment> out;
  if (!transcript.is_object()) return out;
  const auto list = transcript.find("transcription");
  if (list == transcript.end() || !list->is_array()) return out;
  // Missing or mistyped fields leave 0, 0 and an empty text, which the test at the end of the loop
  // drops, so one odd entry doesn't fail the transcript. For example, offsets 1200 and 3400 with "
  // Hi " give {1.2, 3.4, "Hi"}.
  for (const auto& entry : *list) {
    double start = 0, end = 0;
    std::string_view text;
    if (entry.is_object()) {
      if (const auto o = entry.find("offsets"); o != entry.end()) {
        start = offset_seconds(*o, "from");
        end = offset_seconds(*o, "to");
      }
      if (const auto t = entry.find("text"); t != entry.end() && t->is_string())
        text = t->get_ref<const std::string&>();
    }
    const std::string_view trimmed = index::trim_unicode_space(text);
    if (end > start && !trimmed.empty()) out.push_back({start, end, std::string(trimmed)});
  }
  return out;
}

// Each step returns at its first failure and removes the working files it no longer needs. An
// empty list is a success: the helpers ran, but no entry held usable speech.
Result<std::vector<TranscriptSegment>> transcribe_file(const TranscribeContext& ctx, const std::string& path,
                                                       std::optional<unsigned> threads, FailureKind* kind) {
  // 1. The model, before anything else.
  const std::optional<fs::path> model = ctx.model_file ? ctx.model_file() : std::nullopt;
  // Tested before the path, so a missing model is reported as Setup even when the file is missing
  // too.
  if (!model) return failure(kind, FailureKind::Setup, kModelMissing);

  // 2. The input: an existing regular file (links followed). Folders are refused, and so are
  // FIFOs and devices, which ffmpeg would block on or read without end.
  std::error_code ec;
  // With `ec` a path that can't be examined gives false instead of throwing, and so counts as not
  // found.
  if (path.empty() || !fs::is_regular_file(fs::path(path), ec))
    return failure(kind, FailureKind::File, "Audio file not found.");

  // 3. The working folder.
  auto local = ctx.dirs.local_data();
  if (!local) return failure(kind, FailureKind::Setup, local.error());
  const fs::path asr = *local / "asr";
  fs::create_directories(asr, ec);
  if (ec) return failure(kind, FailureKind::Setup, ec.message());

  // 4. This call's own names.
  const std::uint64_t n = g_call_counter.fetch_add(1);
  // The process id separates running processes and the counter separates calls within one, for
  // example "asr_4711_0" and then "asr_4711_1".
  const std::string base = "asr_" + std::to_string(::getpid()) + "_" + std::to_string(n);
  const fs::path wav = asr / (base + ".wav");
  const fs::path output_base = asr / base;
  const fs::path transcript = asr / (base + ".json");

  platform::ProcessRunner& runner = runner_of(ctx);

  // 5. Extraction.
  {
    platform::ProcessOptions opts;
    opts.argv.push_back(ctx.ffmpeg);
    for (auto& a : ffmpeg_extract_args(path, wav.string())) opts.argv.push_back(std::move(a));
    opts.stall_limit = ctx.extract_stall_limit;
    auto out = runner.run(opts);
    if (!out) return failure(kind, FailureKind::Setup, "ffmpeg failed to start: " + out.error());
    // Checked before the exit status, so a stopped helper counts as Setup; otherwise it would be
    // reported as a fault of the file.
    if (out->timed_out) {
      remove_quietly(wav);
      return failure(kind, FailureKind::Setup, platform::timed_out_text(opts, utf8_lossy(path)));
    }
    // A zero exit status alone isn't enough, since the next step needs the WAV file to exist. A
    // partly written one is removed.
    if (!out->success() || !fs::exists(wav, ec)) {
      remove_quietly(wav);
      return failure(kind, FailureKind::File, "Audio extraction failed.");
    }
  }

  // 6–8. Recognition; stdout and stderr are read concurrently by the runner, so a chatty child
  // never blocks on a full pipe.
  platform::ProcessOptions opts;
  opts.argv.push_back(ctx.whisper_cli);
  for (auto& a : whisper_args(model->string(), wav.string(), output_base.string(), threads))
    opts.argv.push_back(std::move(a));
  if (ctx.resource_dir) {
    const fs::path whisper_win = *ctx.resource_dir / "whisper-win";
    const char* own = std::getenv("PATH");
    // A PATH that isn't valid UTF-8 is left out whole, and the child then gets the "whisper-win"
    // folder alone.
    const std::string own_path = own && is_valid_utf8(own) ? own : "";
    opts.env["PATH"] = whisper_search_path(whisper_win, own_path);
    // The working folder is set only when it exists, while PATH is set either way.
    if (fs::is_directory(whisper_win, ec)) opts.cwd = whisper_win;
  }
  opts.stall_limit = ctx.whisper_stall_limit;
  auto out = runner.run(opts);
  // 9. The WAV file goes whatever happened.
  remove_quietly(wav);
  if (!out) return failure(kind, FailureKind::Setup, "whisper-cli failed to start: " + out.error());
  if (out->timed_out) {
    remove_quietly(transcript);
    return failure(kind, FailureKind::Setup, platform::timed_out_text(opts, utf8_lossy(path)));
  }
  if (!out->success()) {
    remove_quietly(transcript);
    // The child's error output can hold arbitrary bytes, so it is made valid UTF-8 before it joins
    // the message.
    return failure(kind, FailureKind::File, "Transcription failed: " + utf8_lossy(out->err));
  }

  // 10. The transcript.
  auto text = util::read_file(transcript);
  // Reached when whisper-cli reports success but its transcript can't be read.
  if (!text) return failure(kind, FailureKind::File, "read transcript json: " + text.error());
  // A transcript that is not UTF-8 stays in the folder, where it can be looked at.
  if (!is_valid_utf8(*text))
    return failure(kind, FailureKind::File, "read transcript json: stream did not contain valid UTF-8");
  // The text is in memory by now, so the file can go before parsing; a transcript that is valid
  // UTF-8 but broken JSON is therefore not kept.
  remove_quietly(transcript);
  auto value = util::parse_json(*text);
  if (!value) return failure(kind, FailureKind::File, value.error());

  // 11–12.
  return transcript_segments(*value);
}

Result<std::string> transcribe_audio(const TranscribeContext& ctx, const std::string& path) {
  TOLVANE_TRY_ASSIGN(auto segments, transcribe_file(ctx, path, std::nullopt));
  // Starting from an array makes a file without speech answer "[]" rather than "null". The ordered
  // type keeps the keys as inserted, for example {"start":1.2,"end":3.4,"text":"Hi"}, where the
  // plain type would sort them.
  util::ordered_json list = util::ordered_json::array();
  for (const auto& s : segments) {
    util::ordered_json o;
    o["start"] = s.start;
    o["end"] = s.end;
    o["text"] = s.text;
    list.push_back(std::move(o));
  }
  return util::dump_compact(list);
}

}  // namespace tolvane::speech::transcribe
