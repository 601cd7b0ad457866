// The bodies of the rough-cut and export routes and their readers: plain JSON readers, free of
// the server around them, so that the parser fuzz target reads them too.
#pragma once

#include <optional>
#include <string>

#include "cuts/draft.hpp"
#include "api/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::cuts {

struct CutBody {
  std::string script;
  std::optional<std::string> aspect;
  std::optional<double> max_clip_seconds;
};

extern const api::BodyShape kCutShape;
Result<CutBody> read_CutBody(const util::json& v);

struct ExportBody {
  std::optional<std::string> project_id;
  std::optional<Draft> draft;
  std::optional<std::string> aspect;
  std::optional<std::string> out_path;
  std::optional<std::string> format;
  bool overwrite = false;
};

extern const api::BodyShape kExportShape;
Result<ExportBody> read_ExportBody(const util::json& v);

}  // namespace tolvane::cuts
