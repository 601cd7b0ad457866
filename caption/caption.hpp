// tolvane-caption's line protocol.
//
// Standard input carries image paths, one per line (LF, or CRLF). Each non-blank line is answered,
// in input order, by exactly one compact JSON line on the protocol output:
//   {"path":"<trimmed line>","text":"<caption>"}   or   {"path":"...","error":"<reason>"}
// after a single {"ready":true} line once the model is loaded. Everything here is free of
// llama.cpp, so the loop can be driven by a fake captioner.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::caption {

// Failure reasons of a result line.
inline constexpr std::string_view kCannotReadImage = "cannot read image";
inline constexpr std::string_view kTokenizeFailed = "tokenize failed";
inline constexpr std::string_view kEvalFailed = "eval failed";
inline constexpr std::string_view kDecodeFailed = "decode failed";

// Outcome of captioning one image.
struct CaptionResult {
  bool ok = false;
  std::string text;  // the caption when ok, else the failure reason

  static CaptionResult caption(std::string text) { return {true, std::move(text)}; }
  static CaptionResult failure(std::string_view reason) { return {false, std::string(reason)}; }
};

// Turns one image file into one caption. The real one runs a vision-language model.
class Captioner {
 public:
  virtual ~Captioner() = default;
  virtual CaptionResult caption(const std::string& image_path) = 0;
};

struct CaptionLoopParams {
  std::FILE* in = nullptr;   // image paths, one per line
  std::FILE* out = nullptr;  // result lines
};

// Standard input and standard output.
CaptionLoopParams caption_loop_default_params();

// Answers every non-blank line of `params.in` with one result line on `params.out`, until the
// input ends or fails. A failure with one image never ends the loop.
void run_caption_loop(Captioner& captioner, const CaptionLoopParams& params);

// {"ready":true}, flushed.
void write_ready_line(std::FILE* out);

// {"path":"<path>","<key>":"<value>"}, flushed. Path and value are escaped; the key is not.
void write_result_line(std::FILE* out, std::string_view path, std::string_view key,
                       std::string_view value);

// Byte-wise JSON string escaping: \t \n \r \" \\, other bytes below 0x20 as \u00xx; every other
// byte (0x7F and all of 0x80..0xFF included) unchanged, so UTF-8 passes through.
std::string json_escape(std::string_view text);

// Strips space, tab, CR and LF from both ends, nothing else.
std::string_view trim_whitespace(std::string_view text);

// Most new tokens per image for an "-n" value: the value when above 0, else 64.
int max_new_tokens(int n_predict);

// Compute-device choice when no device was named on the command line.
enum class DeviceKind { cpu, gpu, integrated_gpu, accelerator };

struct DeviceInfo {
  DeviceKind kind = DeviceKind::cpu;
  std::size_t total_memory = 0;
};

// Index of the device to use: a discrete GPU beats an integrated one whatever their memory;
// among equals the larger total memory wins, and on a tie the earlier device stays. CPUs and
// accelerators are never chosen. None when there is no GPU.
std::optional<std::size_t> choose_device(const std::vector<DeviceInfo>& devices);

}  // namespace tolvane::caption
