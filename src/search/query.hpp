// Query expansion: a free text or a script becomes up to eight short visual shot phrases,
// through the configured chat-completion service or, failing that, a local split.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace tolvane::search {

inline constexpr const char* kShotPhraseInstruction =
    "You convert a video script or storyboard into short visual shot-search phrases for a semantic footage "
    "search engine. Output ONLY a JSON array of 3 to 8 concise English phrases, each describing one distinct "
    "visual shot. No prose, no numbering.";
inline constexpr std::size_t kMaxPhrases = 8;

// Cuts at transition phrases ("then cut to", …) and sentence ends; lower-cased pieces.
std::vector<std::string> local_shot_phrases(std::string_view text);

// The chat request's JSON body (keys in byte order).
std::string chat_request_body(const settings::Settings& s, std::string_view text);
// The phrases of a chat answer's body; empty when it has none.
std::vector<std::string> phrases_from_chat_answer(std::string_view body);
// One line of a prose answer without its numbering and quotes; empty when under 2 characters.
std::string clean_answer_line(std::string_view line);

// Whether the settings turn the chat road on.
bool chat_configured(const settings::Settings& s);

// The phrases for `text`; never fails (every failure of the chat road falls back to the local
// split). The key is sent only in the Authorization header.
std::vector<std::string> shot_phrases(const settings::Settings& s, std::string_view text);

// The settings the phrases need, from the settings file: the chat service's key is looked up in
// `keys` only when the rest of the chat road is set, so that with the road off a search never
// waits on the credential store. A key kept in a locked keyring is read after the user unlocked
// it where `prompt` lets the keyring ask; else, or when it stays locked, the key is empty (the
// local split answers) and the log says so once.
settings::Settings phrase_settings(const platform::AppDirs& dirs, settings::KeyPrompt prompt,
                                   settings::KeyStore& keys = settings::system_key_store());

// Command expand_query: the phrases as a JSON array. The user asked for them: a locked keyring
// may ask to be unlocked.
std::string expand_query(const platform::AppDirs& dirs, std::string_view script,
                         settings::KeyStore& keys = settings::system_key_store());

}  // namespace tolvane::search
