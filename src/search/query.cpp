/*
 * Turns a free text into shot phrases along one of two roads. With the chat road configured, the
 * text is posted to the completion service and the answer is parsed as a JSON array or, failing
 * that, line by line. If that gives no phrase, the text is lower-cased and cut at transition
 * phrases and sentence ends. The settings must have gone through the key lookup first, because an
 * empty key alone turns the chat road off. Apart from a log-once flag, no state is kept between
 * calls.
 */
#include "search/query.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "index/text.hpp"
#include "platform/http.hpp"
#include "platform/secrets.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "util/json.hpp"

namespace tolvane::search {
namespace {

// Replaced in this order, so a phrase must stand before any shorter one it contains: with " then "
// ahead of " and then ", "a and then b" would leave a stray "and" on the first piece. The outer
// spaces keep matches to whole words.
constexpr std::array<std::string_view, 35> kTransitionPhrases = {
    " and then ",     " then cut to ",   " then we cut to ", " we cut to ",   " cut back to ", " cut to ",
    " cuts to ",      " followed by ",   " after that ",     " transition to ", " finishing on ", " finish on ",
    " ending on ",    " ends on ",       " end on ",         " moves to ",    " move to ",     " next we ",
    " then ",         " finally ",       " open on ",        " opens on ",    " open with ",   " start with ",
    " starts with ",  " start on ",      " we begin ",       " we open ",     " we start ",    " we see ",
    " we follow ",    " begins with ",   " begins on ",      " begin in ",    " begin with "};

bool is_sentence_end(UChar32 c) {
  switch (c) {
    case '.': case '!': case '?': case ';': case '\n': case 0x3002: case 0xFF01: case 0xFF1F: case 0xFF1B:
      return true;
    default:
      return false;
  }
}

// Calls f(code point, start byte, end byte). Ill-formed bytes arrive as a negative code point, and
// U8_NEXT still advances, so the loop ends on any input.
template <class F>
void for_each_cp(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    f(c, i, static_cast<std::size_t>(pos));
    i = static_cast<std::size_t>(pos);
  }
}

// `from` must not be empty, or the position would never advance. The search goes on behind each
// match in the source, so inserted text is not scanned again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const auto at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos).append(to);
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx).
std::size_t cp_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// `p` must not be empty, or the loop would not end.
void strip_repeated_prefix(std::string_view& s, std::string_view p) {
  while (s.starts_with(p)) s.remove_prefix(p.size());
}

}  // namespace

std::vector<std::string> local_shot_phrases(std::string_view text) {
  const std::string lower = index::lowercase(text);
  // The padding lets a phrase match at either edge of the text: "then a beach" holds " then " only
  // once padded.
  std::string padded = " " + lower + " ";
  const bool has_transition = std::any_of(kTransitionPhrases.begin(), kTransitionPhrases.end(),
                                          [&](std::string_view p) { return padded.find(p) != std::string::npos; });
  std::size_t ends = 0;
  for_each_cp(lower, [&](UChar32 c, std::size_t, std::size_t) { ends += is_sentence_end(c); });
  // A single sentence end does not count as a script: "a beach at sunset." has one and stays
  // unsplit, "a beach. a city." has two.
  const bool split = has_transition || ends >= 2;
  if (split)
    for (std::string_view p : kTransitionPhrases) padded = replace_all(std::move(padded), p, "\n");

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  index::SentenceSplitter splitter(padded, split);
  while (out.size() < kMaxPhrases) {
    auto piece = splitter.next();
    if (!piece) break;
    // Duplicates are dropped before they count towards kMaxPhrases.
    if (seen.insert(*piece).second) out.push_back(std::move(*piece));
  }
  // The fallback keeps the caller's letter case; blank text gives an empty list.
  if (out.empty()) {
    const std::string_view t = index::trim_unicode_space(text);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool chat_configured(const settings::Settings& s) {
  return s.chat_mode == "openai" && !s.chat_base_url.empty() && !s.chat_api_key.empty() && !s.chat_model.empty();
}

std::string chat_request_body(const settings::Settings& s, std::string_view text) {
  util::json body;
  body["messages"] = util::json::array({util::json{{"content", kShotPhraseInstruction}, {"role", "system"}},
                                        util::json{{"content", std::string(text)}, {"role", "user"}}});
  body["model"] = s.chat_model;
  body["temperature"] = 0.3;
  return util::dump_compact(body);
}

std::string clean_answer_line(std::string_view line) {
  std::string_view s = index::trim_unicode_space(line);
  for (;;) {
    if (s.empty()) break;
    const char c = s.front();
    if ((c >= '0' && c <= '9') || c == '-' || c == '*' || c == '.' || c == ')' || c == ' ' || c == '"') {
      s.remove_prefix(1);
    } else if (s.starts_with("\u2022")) {
      // The bullet takes three bytes in UTF-8.
      s.remove_prefix(3);
    } else {
      break;
    }
  }
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  s = index::trim_unicode_space(s);
  // Counted in characters, not bytes: a lone Chinese character is three bytes long but still too
  // short.
  if (cp_count(s) < 2) return {};
  return std::string(s);
}

std::vector<std::string> phrases_from_chat_answer(std::string_view body) {
  auto answer = util::parse_json(body);
  if (!answer) return {};
  std::string content;
  // Each level is checked before it is entered; an unexpected shape leaves `content` empty and so
  // yields no phrases.
  if (answer->is_object()) {
    auto choices = answer->find("choices");
    if (choices != answer->end() && choices->is_array() && !choices->empty()) {
      const auto& first = (*choices)[0];
      if (first.is_object()) {
        auto msg = first.find("message");
        if (msg != first.end() && msg->is_object()) {
          auto c = msg->find("content");
          if (c != msg->end() && c->is_string()) content = c->get<std::string>();
        }
      }
    }
  }
  std::string_view s = index::trim_unicode_space(content);
  // The longer fence goes first, otherwise "json" would stay in front of the array.
  strip_repeated_prefix(s, "```json");
  strip_repeated_prefix(s, "```");
  while (s.ends_with("```")) s.remove_suffix(3);
  s = index::trim_unicode_space(s);

  std::vector<std::string> out;
  // One element that is not a string sends the whole answer to the line road below. An empty array
  // passes the test and returns no phrases.
  if (auto arr = util::parse_json(s); arr && arr->is_array() &&
                                      std::all_of(arr->begin(), arr->end(), [](const auto& e) { return e.is_string(); })) {
    for (const auto& e : *arr) {
      const std::string_view t = index::trim_unicode_space(e.template get_ref<const std::string&>());
      if (!t.empty() && out.size() < kMaxPhrases) out.emplace_back(t);
    }
    return out;
  }
  std::size_t start = 0;
  // `<=` admits an empty rest, and the last line sets `start` to size + 1, which ends the loop.
  while (start <= s.size() && out.size() < kMaxPhrases) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string line = clean_answer_line(s.substr(start, nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> shot_phrases(const settings::Settings& s, std::string_view text) {
  if (chat_configured(s)) {
    // Trailing slashes are dropped, so a base ending in "/v1" or "/v1/" gives the same URL.
    std::string url = s.chat_base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    platform::http::Request req;
    req.method = "POST";
    req.url = url + "/chat/completions";
    req.headers = {{"Authorization", "Bearer " + s.chat_api_key}, {"Content-Type", "application/json"}};
    req.body = chat_request_body(s, text);
    req.timeout = std::chrono::seconds(30);
    if (auto res = platform::http::send(req)) {
      auto phrases = phrases_from_chat_answer(res->body);
      // A failed request or an answer without phrases falls through to the local split.
      if (!phrases.empty()) return phrases;
    }
  }
  return local_shot_phrases(text);
}

settings::Settings phrase_settings(const platform::AppDirs& dirs, settings::KeyPrompt prompt,
                                   settings::KeyStore& keys) {
  settings::Settings s = settings::load_file_settings(dirs);
  // Mirrors chat_configured except for the key, so a condition added there belongs here too. A key
  // from the settings file wins without a lookup.
  if (s.chat_api_key.empty() && s.chat_mode == "openai" && !s.chat_base_url.empty() && !s.chat_model.empty()) {
    auto stored = keys.load(prompt);
    // The outer value tells whether the lookup worked, the inner one whether a key exists; without
    // both the key stays empty.
    if (stored && stored->has_value()) s.chat_api_key = **stored;
    static std::atomic<bool> said{false};
    // The flag is set last, so other errors do not use up the one warning; the atomic exchange
    // lets a single thread log it.
    if (!stored && platform::secrets::is_locked(stored.error()) && !said.exchange(true)) {
      util::applog::logger(util::log_target::kSearchQuery)
          ->warn("query expansion: the chat service key is kept in a locked keyring, so the text is split locally");
    }
  }
  return s;
}

std::string expand_query(const platform::AppDirs& dirs, std::string_view script, settings::KeyStore& keys) {
  const settings::Settings s = phrase_settings(dirs, settings::KeyPrompt::user, keys);
  return util::dump_compact(util::json(shot_phrases(s, script)));
}

}  // namespace tolvane::search
