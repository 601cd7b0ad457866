// A model catalogue for tests that put small generated model files into a model folder: a model
// counts as installed there only with files of exactly its catalogue sizes (tests only).
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "inference/models.hpp"

namespace tolvane::test {

// The built-in catalogue with the given sizes instead of the real ones, keyed "<id>/<file>",
// and no built-in digests. The table lives until the process ends.
inline std::span<const inference::models::ModelSpec> catalogue_with_sizes(const std::map<std::string, std::uint64_t>& sizes) {
  struct Table {
    std::vector<std::vector<inference::models::ModelFileSpec>> files;
    std::vector<inference::models::ModelSpec> specs;
  };
  static std::mutex mu;
  static std::deque<Table> tables;
  std::lock_guard lock(mu);
  Table& t = tables.emplace_back();
  for (const inference::models::ModelSpec& m : inference::models::catalogue()) {
    auto& files = t.files.emplace_back();
    for (const inference::models::ModelFileSpec& f : m.files) {
      auto it = sizes.find(std::string(m.id) + "/" + std::string(f.name));
      files.push_back({f.name, {}, it == sizes.end() ? f.size : it->second});
    }
  }
  for (std::size_t i = 0; i < inference::models::catalogue().size(); ++i) t.specs.push_back({inference::models::catalogue()[i].id, t.files[i]});
  return t.specs;
}

// The catalogue with the sizes of the files under `root`/<id>/ wherever such a file exists
// (the generated fixture models are a few KiB; the real ones hundreds of MiB).
inline std::span<const inference::models::ModelSpec> catalogue_sized_like(const std::filesystem::path& root) {
  std::map<std::string, std::uint64_t> sizes;
  for (const inference::models::ModelSpec& m : inference::models::catalogue()) {
    for (const inference::models::ModelFileSpec& f : m.files) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(root / m.id / f.name, ec);
      if (!ec) sizes[std::string(m.id) + "/" + std::string(f.name)] = n;
    }
  }
  return catalogue_with_sizes(sizes);
}

}  // namespace tolvane::test
