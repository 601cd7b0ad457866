// The cut and project routes of the local API: rough cut from a script, saved projects, open
// requests for the window, and the two export routes (a film rendered as an "export" job, an
// editing-program project file written at once).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cuts/export_body.hpp"
#include "api/server.hpp"
#include "export/compose.hpp"

namespace tolvane::cuts {

// POST /v1/cut, GET|POST /v1/projects, POST /v1/open, POST /v1/export/mp4, POST /v1/export/nle.
std::vector<api::Route> routes_cut();

// The handlers behind the routes, for callers that have the body already.
api::HandlerResult save_draft_project(const api::ApiApp& app, std::string name, const Draft& draft);
api::HandlerResult open_project_request(const api::ApiApp& app, const std::optional<std::string>& project_id);
api::HandlerResult export_nle(const api::ApiApp& app, const ExportBody& body);
api::HandlerResult export_mp4(const api::ApiApp& app, const ExportBody& body);

// The export job: follows the composer's "export-progress" events, then "Idle" on the tray,
// "export-finished" (null) and the job's outcome {"path"} or the composer's text.
api::Task<void> export_job_task(api::ApiApp app, exporter::ExportRequest req, std::string job_id);
// One "export-progress" payload moves the job and the tray text; an unreadable one is ignored.
// Progress stays below 1 until the composer reports its last stage ("done").
void export_job_progress(const api::LibraryBackend& backend, const std::string& job_id, const util::json& payload);

}  // namespace tolvane::cuts
