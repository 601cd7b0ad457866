/*
 * Reads image paths line by line, hands each to a captioner and writes the outcome as a JSON line.
 * `run_caption_loop` trims the path, gets a result and passes both to `write_result_line`, which
 * escapes them and flushes. The remaining functions are pure helpers that the model side uses to
 * pick a device and cap the caption length.
 */
#include "caption.hpp"

#include <cstdlib>
#include <sys/types.h>

namespace tolvane::caption {

CaptionLoopParams caption_loop_default_params() {
  CaptionLoopParams params;
  params.in = stdin;
  params.out = stdout;
  return params;
}

void run_caption_loop(Captioner& captioner, const CaptionLoopParams& params) {
  // getline keeps every byte, NUL included, and also returns a last line without a line feed.
  struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  } line;
  for (;;) {
    // `getline` reuses and grows the one buffer, so `path` below is a view that holds only until
    // the next read.
    const ssize_t length = ::getline(&line.data, &line.capacity, params.in);
    if (length < 0) break;
    const std::string_view path =
        trim_whitespace(std::string_view(line.data, static_cast<std::size_t>(length)));
    if (path.empty()) continue;

    // A NUL byte would cut the path short when the file is opened, and caption another file.
    const CaptionResult result = path.find('\0') != std::string_view::npos
                                     ? CaptionResult::failure(kCannotReadImage)
                                     : captioner.caption(std::string(path));
    if (result.ok) {
      write_result_line(params.out, path, "text", trim_whitespace(result.text));
    } else {
      write_result_line(params.out, path, "error", result.text);
    }
  }
}

void write_ready_line(std::FILE* out) {
  std::fputs("{\"ready\":true}\n", out);
  std::fflush(out);
}

void write_result_line(std::FILE* out, std::string_view path, std::string_view key,
                       std::string_view value) {
  std::string line;
  // The fixed JSON text is 18 bytes, so 20 covers it and only escapes can make the string grow.
  line.reserve(path.size() + value.size() + key.size() + 20);
  line += "{\"path\":\"";
  line += json_escape(path);
  line += "\",\"";
  line += key;
  line += "\":\"";
  line += json_escape(value);
  line += "\"}\n";
  std::fwrite(line.data(), 1, line.size(), out);
  // A piped stream is fully buffered, so without the flush a caller waiting for this answer before
  // sending its next path would hang.
  std::fflush(out);
}

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be negative, pass the `< 0x20` test
    // and index `kHex` out of range.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      default:
        if (byte < 0x20) {
          escaped += "\\u00";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0x0F];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string_view trim_whitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  // Blank text must leave here, as `substr` throws when its start is `npos`.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

int max_new_tokens(int n_predict) { return n_predict > 0 ? n_predict : 64; }

std::optional<std::size_t> choose_device(const std::vector<DeviceInfo>& devices) {
  std::optional<std::size_t> best;
  int best_score = 0;
  std::size_t best_memory = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    int score = 0;
    if (devices[i].kind == DeviceKind::gpu) score = 2;
    if (devices[i].kind == DeviceKind::integrated_gpu) score = 1;
    if (score == 0) continue;
    // Memory counts only between equal scores: a discrete GPU with 8 GB beats an integrated one
    // with 32 GB. The strict `>` keeps the earlier device on a tie.
    if (!best || score > best_score ||
        (score == best_score && devices[i].total_memory > best_memory)) {
      best = i;
      best_score = score;
      best_memory = devices[i].total_memory;
    }
  }
  return best;
}

}  // namespace tolvane::caption
