// Fuzz target of the request bodies of the local API, up to its body limit: the record reader and
// the shaped reader with the rough-cut and export records behind it. None may throw, crash, trip a
// sanitizer or outgrow the memory limit, whatever the bytes (deep nesting, long keys, numbers
// that do not fit, repeated keys).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "api/body.hpp"
#include "api/records.hpp"
#include "cuts/body_records.hpp"
#include "cuts/draft.hpp"
#include "util/json.hpp"

using namespace tolvane;

namespace {

constexpr std::size_t kBodyLimit = 1'048'576;  // the local API's (api/server.hpp)

void read_body(std::string_view text) {
  (void)api::parse_json_record(text, api::kPathBody);
  (void)api::parse_json_record(text, api::kSearchBody);

  // The bodies of the rough-cut and export routes: the duplicate-key check, then the reader.
  if (auto cut = api::parse_body(text, cuts::kCutShape); auto* v = std::get_if<util::json>(&cut)) {
    (void)cuts::read_CutBody(*v);
  }
  if (auto exp = api::parse_body(text, cuts::kExportShape); auto* v = std::get_if<util::json>(&exp)) {
    (void)cuts::read_ExportBody(*v);
    (void)cuts::read_shot_list(*v, "");
  }
}

}  // namespace

// An input "kA\0B" stands also for A repeated n times and then B as often ("[" and "]": arrays
// nested n deep), n = 2^(k % 20) or what fits in the body limit, so that small inputs reach the
// deep and long bodies that the limit allows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_body(text);
  const auto nul = text.find('\0', 1);
  if (nul == std::string_view::npos || size < 3) return 0;
  const std::string_view a = text.substr(1, nul - 1), b = text.substr(nul + 1);
  const std::size_t n = std::min<std::size_t>(std::size_t{1} << (data[0] % 20), kBodyLimit / (a.size() + b.size()));
  std::string big;
  big.reserve(n * (a.size() + b.size()));
  for (std::size_t i = 0; i < n; ++i) big += a;
  for (std::size_t i = 0; i < n; ++i) big += b;
  read_body(big);
  return 0;
}
