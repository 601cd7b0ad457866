/*
 * Turns library paths into short keys and back, and works out what a download needs: media type,
 * byte range, file name and clip cut. `FileTable::record` derives a key with `file_key` and
 * remembers the path under it, so `lookup` and `owner` know a key only after it was recorded and
 * until the table is next cleared. The map is guarded by the table's mutex; the free functions
 * work from their arguments and the disk. For a clip, `share_cut_clip` runs the command line that
 * `cut_arguments` builds, while `clip_download_name` forms the name from the same start and end.
 */
#include "share/files.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "inference/models.hpp"
#include "platform/process.hpp"
#include "share/auth.hpp"

namespace tolvane::share {
namespace {

// Names this use of the digest; fixed for good, so keys stay stable across starts.
constexpr std::string_view kFileTag = "tolvane-share-file";  // 18 bytes
static_assert(kFileTag.size() == 18);

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: `std::tolower` is undefined for negative values, which bytes above 0x7F are
  // where `char` is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lossy UTF-8 text of a path component (broken sequences become U+FFFD).
std::string lossy(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    bool ok = n > 0 && i + n <= bytes.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    // After a broken sequence only one byte is skipped, so a readable character behind it
    // survives: the bytes C3 41 give U+FFFD followed by "A".
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes, i, n);
    i += n;
  }
  return out;
}

}  // namespace

std::string file_key(std::string_view secret, std::string_view path) {
  if (path.empty()) return {};
  // The first 12 bytes of the digest give 24 hexadecimal characters. The same path under another
  // secret is meant to get another key, so keys handed out earlier stop matching when the secret
  // changes.
  return hex_lower(tagged_digest(kFileTag, secret, path).substr(0, 12));
}

std::string FileTable::record(std::string_view secret, const std::string& path, const std::string& owner) {
  if (path.empty()) return {};
  std::string key = file_key(secret, path);
  std::lock_guard lock(mu_);
  // Only a key not yet in the table can trigger the clearing, so recording a known file again at
  // 50,000 entries drops nothing. Clearing takes the owners along with the paths; older keys
  // resolve again once their files are recorded anew.
  if (map_.size() >= kFileTableLimit && !map_.contains(key)) map_.clear();
  auto& entry = map_[key];
  entry.first = path;
  // A file once handed out as a thumbnail stays one (a picture may be its own thumbnail).
  if (!owner.empty()) entry.second = owner;
  return key;
}

std::optional<std::string> FileTable::lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  // Returns a copy, so the caller's path stays valid after the lock is released, even if another
  // thread clears the table.
  return it->second.first;
}

std::optional<std::string> FileTable::owner(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(std::string(key));
  // An unknown key and a key recorded without an owner give the same answer; use `lookup` to tell
  // them apart.
  if (it == map_.end() || it->second.second.empty()) return std::nullopt;
  return it->second.second;
}

std::size_t FileTable::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool inside_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return false;
  for (const auto& root : roots) {
    // A root that cannot be resolved, such as an unmounted folder, is skipped, and the others
    // still count.
    const fs::path r = fs::canonical(root, ec);
    if (ec) continue;
    // Compares whole path components, not characters: the root /media/lib holds /media/lib/a.mp4
    // but not /media/library/a.mp4. With no usable root the answer is false.
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), real.begin(), real.end());
    if (ri == r.end() && pi != real.end()) return true;
  }
  return false;
}

std::string content_type_for_name(std::string_view file_name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"mp4", "video/mp4"},          {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},    {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},        {"avi", "video/x-msvideo"},
      {"mts", "video/vnd.dlna.mpeg-tts"}, {"m2ts", "video/vnd.dlna.mpeg-tts"},
      {"ts", "video/vnd.dlna.mpeg-tts"},  {"3gp", "video/3gpp"},
      {"mpg", "video/mpeg"},         {"mpeg", "video/mpeg"},
      {"wmv", "video/x-ms-wmv"},     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"png", "image/png"},
      {"webp", "image/webp"},        {"heic", "image/heic"},
      {"gif", "image/gif"},          {"tif", "image/tiff"},
      {"tiff", "image/tiff"},        {"dng", "image/x-adobe-dng"},
      {"mp3", "audio/mpeg"},         {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},          {"srt", "application/x-subrip"},
  };
  // The last dot decides, so "a.tar.MP4" is looked up as "mp4"; a name ending in a dot has an
  // empty extension and gets the fallback type.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = lower(file_name.substr(dot + 1));
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

RangeAnswer judge_range(const std::optional<std::string>& header, std::uint64_t size) {
  RangeAnswer out;
  if (!header) return out;
  // Set up front, so each early return below answers Unsatisfiable, for malformed headers as well
  // as for ranges outside the file.
  out.kind = RangeAnswer::Unsatisfiable;
  std::string_view h = *header;
  if (!h.starts_with("bytes=")) return out;
  h.remove_prefix(6);
  auto number = [](std::string_view s, std::uint64_t& v) {
    // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so the conversion
    // cannot overflow. A leading zero is refused, but "0" alone is accepted.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc();
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::size_t count = 0;
  while (true) {
    const auto comma = h.find(',');
    const std::string_view spec = trim(h.substr(0, comma));
    if (++count > 100) return out;  // far more pieces than any player sends
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return out;
    const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::uint64_t first = 0, last = 0;
    // A suffix range asks for the last bytes: with size 1000, "-200" becomes 800 to 999, and
    // "-5000" becomes 0 to 999. An empty file is refused first, because `size - 1` would wrap
    // around.
    if (a.empty()) {
      std::uint64_t len = 0;
      if (!number(b, len) || len == 0) return out;
      if (size == 0) return out;
      first = len >= size ? 0 : size - len;
      last = size - 1;
    } else {
      if (!number(a, first)) return out;
      if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
      } else {
        if (!number(b, last) || last < first) return out;
        // An end past the file is cut back to the last byte: with size 1000, "900-5000" becomes
        // 900 to 999.
        if (size > 0) last = std::min(last, size - 1);
      }
      // Also catches the empty file, where even first byte 0 lies outside.
      if (first >= size) return out;
    }
    ranges.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  // Sorting by first byte lets one pass over neighbours find any overlap, in whatever order the
  // pieces were sent. Ends are inclusive, so 0-9 and 9-20 overlap, while 0-9 and 10-20 are
  // accepted as Multiple.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].second) return out;  // overlapping
  }
  if (ranges.size() > 1) {
    out.kind = RangeAnswer::Multiple;
    return out;
  }
  out.kind = RangeAnswer::Partial;
  out.first = ranges[0].first;
  out.last = ranges[0].second;
  return out;
}

std::string content_disposition(std::string_view name) {
  std::string plain, encoded;
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    n = std::min(n, name.size() - i);
    if (n == 1) {
      // A quote or backslash would end or escape the quoted string, and a control character could
      // break the header line, so each becomes an underscore. A multi-byte character becomes a
      // single underscore: "é.mp4" gives "_.mp4" here and "%C3%A9.mp4" in the encoded form.
      if (b == ' ' || (b >= 0x21 && b <= 0x7E && b != '"' && b != '\\')) plain.push_back(static_cast<char>(b));
      else plain.push_back('_');
    } else {
      plain.push_back('_');
    }
    i += n;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : name) {
    if (std::isalnum(b) && b < 0x80) encoded.push_back(static_cast<char>(b));
    else if (b == '-' || b == '.' || b == '_' || b == '~') encoded.push_back(static_cast<char>(b));
    else {
      encoded.push_back('%');
      encoded.push_back(kHex[b >> 4]);
      encoded.push_back(kHex[b & 15]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// Keeps the source's container where it is one of the five listed, in lower case (".MOV" gives
// "mov"); anything else, such as "avi" or no extension, is cut into "mkv".
std::string cut_extension(const fs::path& source) {
  std::string ext = lower(source.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  for (const char* e : {"mp4", "mov", "m4v", "mkv", "webm"}) {
    if (ext == e) return ext;
  }
  return "mkv";
}

std::string clip_time_label(double x) {
  // Negative values and NaN both fail `x > 0` and count as zero. The clamp below is needed because
  // converting a double beyond the 64-bit range is undefined.
  double r = x > 0 ? std::round(x) : 0.0;
  std::uint64_t s = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(r);
  const std::uint64_t sec = s % 60;
  // Minutes do not roll over into hours: 65.2 gives "1m05s" and 3725 gives "62m05s".
  return std::to_string(s / 60) + "m" + (sec < 10 ? "0" : "") + std::to_string(sec) + "s";
}

std::string clip_download_name(const fs::path& source, double start, double end) {
  std::string stem = lossy(source.stem().string());
  if (stem.empty()) stem = "clip";
  return stem + "_" + clip_time_label(start) + "-" + clip_time_label(end) + "." + cut_extension(source);
}

std::string whole_download_name(const fs::path& source) {
  std::string name = lossy(source.filename().string());
  return name.empty() ? "file" : name;
}

std::string three_decimals(double v) {
  char buf[64];
  // `std::to_chars` ignores the locale, so the decimal separator is a point, as ffmpeg expects.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

std::vector<std::string> cut_arguments(const fs::path& source, const fs::path& output, double start, double end,
                                       std::optional<std::uint64_t> max_bytes) {
  const double s = start > 0 ? start : 0.0;
  // The length counts from the clamped start and is at least 0.1 seconds: start -2 and end 5 give
  // "-ss 0.000 -t 5.000", and an end at or before the start gives "0.100".
  const double d = end - s > 0.1 ? end - s : 0.1;
  // "file:" keeps a name that looks like a protocol or an option a plain file.
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file", "-ss",
                                three_decimals(s), "-i", "file:" + source.string(), "-t", three_decimals(d), "-map",
                                "0:v:0", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero"};
  if (max_bytes) {
    args.emplace_back("-fs");
    args.push_back(std::to_string(*max_bytes));
  }
  // The output goes last, because ffmpeg applies options to the file that follows them.
  args.push_back("file:" + output.string());
  return args;
}

Status share_cut_clip(const fs::path& source, const fs::path& output, double start, double end,
                      std::optional<std::uint64_t> max_bytes, const CutTool& tool) {
  platform::ProcessOptions cmd = tool.ffmpeg.empty() ? inference::models::sidecar_command("ffmpeg")
                                                     : platform::ProcessOptions{{tool.ffmpeg}, {}, {}, {}};
  for (auto& a : cut_arguments(source, output, start, end, max_bytes)) cmd.argv.push_back(std::move(a));
  cmd.stall_limit = tool.stall_limit;
  TOLVANE_TRY_ASSIGN(auto run, platform::run_process(cmd));
  if (run.timed_out) return fail(platform::timed_out_text(cmd, lossy(source.string())));
  std::error_code ec;
  // Exit code 0 alone is not enough; the output must also exist as a regular file.
  if (run.exit_code == 0 && fs::is_regular_file(output, ec)) return {};
  return fail(trim_unicode_space(lossy(run.err)));
}

void purge_share_tmp(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    std::error_code e;
    const auto t = entry.last_write_time(e);
    // A file dated in the future has no usable age and stays, as does one whose time cannot be
    // read. Subfolders are neither entered nor removed.
    if (e || t > now) continue;
    if (now - t > std::chrono::seconds(3600) && entry.is_regular_file(e)) fs::remove(entry.path(), e);
  }
}

std::string random_hex16() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  // Eight bytes, two characters each, make the 16.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace tolvane::share
