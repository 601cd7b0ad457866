/*
 * Reads the JSON bodies for a cut and an export into CutBody and ExportBody. Each reader builds a
 * table of key, flag and callback, and api::rd::record runs over it to fill the local body that is
 * then returned. The shape constants name the same keys as the tables, so the two lists have to
 * change together.
 */
#include "cuts/body_records.hpp"

namespace tolvane::cuts {
using util::json;

const api::BodyShape kCutShape{{"script", "aspect", "max_clip_seconds"}, {}};

Result<CutBody> read_CutBody(const json& v) {
  CutBody b;
  // The callbacks write into b by reference, so the table must not outlive this call.
  const std::vector<api::rd::Field> fields{
      {"script", true,
       [&](const json& x, const std::string& p) -> Status {
         TOLVANE_TRY_ASSIGN(auto t, api::rd::text(x, p));
         b.script = std::move(t);
         return {};
       }},
      {"aspect", false,
       [&](const json& x, const std::string& p) -> Status {
         TOLVANE_TRY_ASSIGN(auto t, api::rd::opt_text(x, p));
         b.aspect = std::move(t);
         return {};
       }},
      {"max_clip_seconds", false,
       [&](const json& x, const std::string& p) -> Status {
         TOLVANE_TRY_ASSIGN(auto t, api::rd::opt_f64(x, p));
         b.max_clip_seconds = t;
         return {};
       }},
  };
  TOLVANE_TRY(api::rd::record(v, "", "CutBody", fields));
  return b;
}

// Only "draft" is tied to a nested shape, held by pointer.
const api::BodyShape kExportShape{{"project_id", "draft", "aspect", "out_path", "format", "overwrite"},
                             {{"draft", &kDraftShape, false}}};

Result<ExportBody> read_ExportBody(const json& v) {
  ExportBody b;
  // Builds the callback for the four optional text fields. The captured reference is bound to the
  // member of b, so it stays valid after opt returns.
  auto opt = [](std::optional<std::string>& out) {
    return [&out](const json& x, const std::string& p) -> Status {
      TOLVANE_TRY_ASSIGN(auto t, api::rd::opt_text(x, p));
      out = std::move(t);
      return {};
    };
  };
  const std::vector<api::rd::Field> fields{
      {"project_id", false, opt(b.project_id)},
      {"draft", false,
       [&](const json& x, const std::string& p) -> Status {
         // An explicit null leaves b.draft untouched and never reaches read_draft.
         if (x.is_null()) return {};
         TOLVANE_TRY_ASSIGN(auto d, read_draft(x, p));
         b.draft = std::move(d);
         return {};
       }},
      {"aspect", false, opt(b.aspect)},
      {"out_path", false, opt(b.out_path)},
      {"format", false, opt(b.format)},
      {"overwrite", false,
       [&](const json& x, const std::string& p) -> Status {
         TOLVANE_TRY_ASSIGN(auto t, api::rd::boolean(x, p));
         b.overwrite = t;
         return {};
       }},
  };
  TOLVANE_TRY(api::rd::record(v, "", "ExportBody", fields));
  return b;
}

}  // namespace tolvane::cuts
