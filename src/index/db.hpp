// Identifiers and small helpers shared by every reader and writer of the index database.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::index::db {

// The shared application state (index/app_state.hpp).
struct AppState;

// The item id of a path (or the key of any text): SipHash-1-3 with zero keys over the text's
// UTF-8 bytes followed by one 0xFF byte, as 16 lower-case hex digits.
std::string path_id(std::string_view text);

// `text` as a string literal of the filter language: quotes around it, inner quotes doubled,
// nothing else escaped.
std::string quote_sql_literal(std::string_view text);

// Sum of products over the shorter length, in index order, in 32-bit floats, from -0.0.
float dot_f32(std::span<const float> a, std::span<const float> b);

// Modification time (following links) as seconds since 1970 with 100 ns resolution; 0 for a
// missing file, an access error or a time before 1970.
double file_mtime_secs(const std::filesystem::path& path);

}  // namespace tolvane::index::db
