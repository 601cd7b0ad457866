/*
 * Serves the HTTP routes for rough cuts, saved projects, window opening and film or
 * editing-project exports. A route reads the body into a typed record, hands it to a handler and
 * turns the handler's result into a response; the project list alone needs no body. Work that
 * finishes at once is wrapped as a ready task, the editing-project export runs on a blocking
 * thread, and the film export answers with a job id while a spawned task composes the film. That
 * task and its progress listener share only the job id and the backend.
 */
#include "cuts/routes.hpp"

#include <algorithm>
#include <cmath>

#include "cuts/cut.hpp"
#include "index/text.hpp"
#include "settings/app_state.hpp"
#include "settings/pending_open.hpp"
#include "cuts/projects.hpp"
#include "platform/events.hpp"
#include "shell/shell.hpp"
#include "settings/session.hpp"
#include "settings/settings.hpp"
#include "export/nle.hpp"
#include "media/media.hpp"

namespace tolvane::cuts {
using util::json;

namespace {

const api::BodyShape kSaveShape{{"name", "draft"}, {{"draft", &kDraftShape, false}}};
const api::BodyShape kOpenShape{{"project_id"}, {}};

// Reads a body with its shape and its record reader; a refusal is the finished response.
template <class T>
api::Task<std::variant<T, api::Response>> read_record_body(api::Request& req, const api::BodyShape& shape,
                                                 Result<T> (*reader)(const json&)) {
  // Two kinds of refusal leave here as finished responses: one that `read_body_json` already
  // built, and a record reader's error, turned into an unprocessable-body answer. The caller sees
  // a `T` only when both steps passed.
  auto body = co_await read_body_json(req, shape);
  if (auto* refused = std::get_if<api::Response>(&body)) co_return std::move(*refused);
  auto rec = reader(std::get<json>(body));
  if (!rec) co_return api::body_unprocessable(rec.error());
  co_return std::move(*rec);
}

struct SaveBody {
  std::string name;
  Draft draft;
};

// The field readers write into `b` through a reference, so `b` may be returned only after `record`
// has run them. A failed field leaves through `TOLVANE_TRY`, and the half-filled record is
// dropped.
Result<SaveBody> read_SaveBody(const json& v) {
  SaveBody b;
  const std::vector<api::rd::Field> fields{
      {"name", true,
       [&](const json& x, const std::string& p) -> Status {
         TOLVANE_TRY_ASSIGN(auto t, api::rd::text(x, p));
         b.name = std::move(t);
         return {};
       }},
      {"draft", true,
       [&](const json& x, const std::string& p) -> Status {
         TOLVANE_TRY_ASSIGN(auto d, read_draft(x, p));
         b.draft = std::move(d);
         return {};
       }},
  };
  TOLVANE_TRY(api::rd::record(v, "", "SaveBody", fields));
  return b;
}

// An unset `project_id` is a valid request: `open_project_request` then just brings up the main
// window.
struct OpenBody {
  std::optional<std::string> project_id;
};

Result<OpenBody> read_OpenBody(const json& v) {
  OpenBody b;
  const std::vector<api::rd::Field> fields{{"project_id", false, [&](const json& x, const std::string& p) -> Status {
                                         TOLVANE_TRY_ASSIGN(auto t, api::rd::opt_text(x, p));
                                         b.project_id = std::move(t);
                                         return {};
                                       }}};
  TOLVANE_TRY(api::rd::record(v, "", "OpenBody", fields));
  return b;
}

// Shared path of the routes that take a body. `handle` is taken by value so that it, and the `app`
// copy captured in it, live in this coroutine's frame until the handler's task has ended. `req`
// and `shape` are references and must outlive the await; the shapes passed here are constants at
// namespace level.
template <class T>
api::Task<api::Response> with_body(api::Request& req, const api::BodyShape& shape, Result<T> (*reader)(const json&),
                         std::function<api::Task<api::HandlerResult>(T)> handle) {
  auto read = read_record_body<T>(req, shape, reader);
  auto body = co_await std::move(read);
  if (auto* refused = std::get_if<api::Response>(&body)) co_return std::move(*refused);
  auto work = handle(std::get<T>(std::move(body)));
  api::HandlerResult result = co_await std::move(work);
  co_return api_error_response(std::move(result));
}

// `cut_from_script` already returns a task, so its result is passed on without `ready`.
api::Task<api::Response> cut_route(const api::ApiState& st, api::Request& req) {
  api::ApiApp app = st.app;
  std::function<api::Task<api::HandlerResult>(CutBody)> handle = [app](CutBody b) { return cut_from_script(app, std::move(b)); };
  auto t = with_body<CutBody>(req, kCutShape, read_CutBody, std::move(handle));
  co_return co_await std::move(t);
}

api::Task<api::Response> list_projects_route(const api::ApiState& st, api::Request&) {
  json list = json::array();
  for (const auto& s : cuts::list_project_files(st.app.dirs)) list.push_back(settings::project_summary_to_value(s));
  co_return api::api_error_response(json{{"projects", std::move(list)}});
}

// Lets a plain function serve where `with_body` expects a task. The argument is computed before
// the task exists, so the wrapped work runs inside the call to `handle`, on the calling thread.
api::Task<api::HandlerResult> ready(api::HandlerResult r) { co_return r; }

api::Task<api::Response> save_project_route(const api::ApiState& st, api::Request& req) {
  api::ApiApp app = st.app;
  std::function<api::Task<api::HandlerResult>(SaveBody)> handle = [app](SaveBody b) {
    return ready(save_draft_project(app, std::move(b.name), b.draft));
  };
  auto t = with_body<SaveBody>(req, kSaveShape, read_SaveBody, std::move(handle));
  co_return co_await std::move(t);
}

api::Task<api::Response> open_route(const api::ApiState& st, api::Request& req) {
  api::ApiApp app = st.app;
  std::function<api::Task<api::HandlerResult>(OpenBody)> handle = [app](OpenBody b) {
    return ready(open_project_request(app, b.project_id));
  };
  auto t = with_body<OpenBody>(req, kOpenShape, read_OpenBody, std::move(handle));
  co_return co_await std::move(t);
}

// `app` and `body` are parameters by value, kept in the coroutine frame. The lambda may therefore
// borrow them by reference while the blocking thread runs, because the frame stays until the await
// is over.
api::Task<api::HandlerResult> export_nle_blocking(api::ApiApp app, ExportBody body) {
  // The writer probes the clips and writes the file: off the runtime's task threads.
  auto work = [&app, &body] { return export_nle(app, body); };
  co_return co_await platform::runtime::blocking(work);
}

api::Task<api::Response> export_nle_route(const api::ApiState& st, api::Request& req) {
  api::ApiApp app = st.app;
  std::function<api::Task<api::HandlerResult>(ExportBody)> handle = [app](ExportBody b) {
    return export_nle_blocking(app, std::move(b));
  };
  auto t = with_body<ExportBody>(req, kExportShape, read_ExportBody, std::move(handle));
  co_return co_await std::move(t);
}

api::Task<api::Response> export_mp4_route(const api::ApiState& st, api::Request& req) {
  api::ApiApp app = st.app;
  std::function<api::Task<api::HandlerResult>(ExportBody)> handle = [app](ExportBody b) { return ready(export_mp4(app, b)); };
  auto t = with_body<ExportBody>(req, kExportShape, read_ExportBody, std::move(handle));
  co_return co_await std::move(t);
}

}  // namespace

api::HandlerResult save_draft_project(const api::ApiApp& app, std::string name, const Draft& draft) {
  if (draft.scenes.empty()) return api::api_bad_request("Draft has no scenes.");
  const std::string voice = settings::load_file_settings(app.dirs).voice_id;
  // No id is set on the input, so `save_project_file` makes a new one: saving the same draft twice
  // gives two projects.
  settings::SaveProjectInput in;
  in.name = std::move(name);
  in.data = draft_to_project(draft, voice);
  auto saved = cuts::save_project_file(app.dirs, in);
  if (!saved) return api::api_error_from(std::move(saved).take_error());
  return json{{"project", settings::project_summary_to_value(*saved)}};
}

api::HandlerResult open_project_request(const api::ApiApp& app, const std::optional<std::string>& project_id) {
  // A headless start without a display has no window that could show anything.
  if (settings::HEADLESS_MODE.load() && !platform::shell::main_window_exists()) {
    return api::ApiError{"Tolvane runs headless without a display: there is no window to open a project in.",
                         std::nullopt, "no_window", 409};
  }
  if (!project_id) {
    platform::shell::show_main_window();
    return json{{"opened", true}};
  }
  // The project is loaded only to learn whether it can be read; its data is dropped and just the
  // id is queued. A damaged file therefore answers 404 like a missing one.
  if (!cuts::load_project_file(app.dirs, *project_id)) {
    return api::ApiError{"No project with id " + *project_id, std::nullopt, "not_found", 404};
  }
  settings::queue_open_project(*project_id);
  return json{{"opened", true}};
}

api::HandlerResult export_nle(const api::ApiApp& app, const ExportBody& body) {
  auto tl = resolve_nonempty_timeline(app, body);
  if (auto* err = std::get_if<api::ApiError>(&tl)) return std::move(*err);
  // A reference into `tl`, which has to stay alive and unmoved for the rest of the function.
  const ExportTimeline& timeline = std::get<ExportTimeline>(tl);
  const std::string format = index::lowercase(body.format.value_or("fcpxml"));
  // "xml" is another name for "fcpxml" and is gone after this step: a body with "XML" gets both
  // the extension and the writer format "fcpxml". A body without a format takes the same path.
  std::string ext, writer_format;
  if (format == "fcpxml" || format == "xml") ext = writer_format = "fcpxml";
  else if (format == "edl") ext = writer_format = "edl";
  else return api::api_bad_request("format must be fcpxml, xml or edl");
  auto out = export_out_path(app, body, timeline, ext);
  if (auto* err = std::get_if<api::ApiError>(&out)) return std::move(*err);
  // The request is built as JSON and read back by the exporter's own reader, so that reader's
  // rules apply here too and its refusal becomes a bad request.
  const json value{{"aspect", timeline.aspect},
                   {"clips", timeline_clips_to_json(timeline.clips)},
                   {"format", writer_format},
                   {"out", std::get<std::string>(out)},
                   {"resolution", std::uint32_t{1080}},
                   {"title", timeline.title}};
  auto req = exporter::read_NleRequest(value);
  if (!req) return api::api_bad_request(req.error());
  // The same range check as the film's: a stretch outside its source is refused, not written
  // as frame times no editing program can place.
  for (const auto& c : req->clips) {
    const auto path = media::real_path(c.path);
    const auto info = media::probe_video(path);
    if (!info || !info->duration || media::is_still_image(path, info)) continue;  // a still has no range
    if (auto problem = exporter::clip_range_problem(c, *info->duration)) return api::api_bad_request(*problem);
  }
  auto written = exporter::write_nle_project(*req);
  if (!written) {
    // The writer gives the system's text ("No such file or directory"); the answer names the file.
    const std::string& out_path = req->out;
    const std::string& why = written.error();
    // The path is put in front only when the text lacks it: "No such file or directory" for
    // /tmp/a.edl becomes "/tmp/a.edl: No such file or directory", while a text that already names
    // the file stays as it is.
    return api::api_error_from(fail(why.find(out_path) == std::string::npos ? out_path + ": " + why : why));
  }
  return json{{"path", *written}};
}

api::HandlerResult export_mp4(const api::ApiApp& app, const ExportBody& body) {
  auto tl = resolve_nonempty_timeline(app, body);
  if (auto* err = std::get_if<api::ApiError>(&tl)) return std::move(*err);
  const ExportTimeline& timeline = std::get<ExportTimeline>(tl);
  auto out = export_out_path(app, body, timeline, "mp4");
  if (auto* err = std::get_if<api::ApiError>(&out)) return std::move(*err);
  // A copy for the answer, since the request itself is moved into the task below.
  const std::string out_path = std::get<std::string>(out);
  const json value{{"aspect", timeline.aspect},
                   {"burnSubtitles", false},
                   {"clips", timeline_clips_to_json(timeline.clips)},
                   {"out", out_path},
                   {"resolution", std::uint32_t{1080}}};
  auto req = exporter::read_ExportRequest(value);
  if (!req) return api::api_bad_request(req.error());
  // Tested before `create_job`, as are the timeline, path and request, so a refused export leaves
  // no job behind that nothing would finish.
  if (!app.backend->exporter.compose_timeline) {
    return api::ApiError{"The film composer is not available.", std::nullopt, "internal", 500};
  }
  const api::CreateJobResult created = api::create_job("export");
  if (const auto* refused = std::get_if<api::JobRefused>(&created)) return api::busy_error(refused->running_id);
  const std::string job_id = std::get<api::JobAccepted>(created).id;
  // The task owns its app, request and job id, because this function returns while the film is
  // still being made.
  platform::runtime::spawn_task([app, r = std::move(*req), job_id]() mutable {
    return export_job_task(std::move(app), std::move(r), job_id);
  });
  return json{{"job_id", job_id}, {"out_path", out_path}};
}

void export_job_progress(const api::LibraryBackend& backend, const std::string& job_id, const json& payload) {
  auto evt = exporter::read_ExportProgressEvt(payload);
  if (!evt) return;
  // The composer's share of the work done; clips counted for a report that does not carry it.
  double ratio = evt->total == 0 ? 0.0 : static_cast<double>(evt->done) / static_cast<double>(evt->total);
  if (evt->fraction && std::isfinite(*evt->fraction)) ratio = std::clamp(*evt->fraction, 0.0, 1.0);
  // All segments rendered is not a finished film: joining them still follows.
  if (evt->stage != "done" && ratio >= 1.0) ratio = 0.99;
  api::set_job_progress(job_id, ratio, evt->stage);
  if (backend.set_tray_status) {
    // Clamped again because the counted share, unlike the reported fraction, has no upper bound of
    // its own. Rounding comes before the cast, which would cut 75.6 down to 75 instead of giving
    // 76.
    const double pct = std::nearbyint(std::clamp(ratio, 0.0, 1.0) * 100.0);
    backend.set_tray_status("Exporting " + std::to_string(static_cast<int>(pct)) + "%");
  }
}

// The parameters are values because the coroutine outlives its caller. From the subscription on,
// every path must reach the cleanup after the `try`, or the listener would stay registered and the
// job would never end.
api::Task<void> export_job_task(api::ApiApp app, exporter::ExportRequest req, std::string job_id) {
  auto backend = app.backend;
  const auto sub = platform::events::listen("export-progress", [backend, job_id](const json& payload) {
    export_job_progress(backend->library, job_id, payload);
  });
  // This failure stands as the outcome if there is no composer to call.
  Result<std::string> film = fail("the film composer is not available");
  bool thrown = false;
  try {
    if (backend->exporter.compose_timeline) {
      // Both the call and the await are inside the `try`, so an exception from either one ends as
      // a failed job.
      auto compose = backend->exporter.compose_timeline(std::move(req));
      film = co_await std::move(compose);
    }
  } catch (...) {  // the job and the listener must still end
    thrown = true;
  }
  if (thrown) film = fail("the export task failed");
  // The listener goes before the tray is set to "Idle", so that a late progress event does not put
  // "Exporting" back. "export-finished" is sent after a failure as well; its null payload does not
  // tell the outcome, which only the job carries.
  platform::events::unlisten(sub);
  if (backend->library.set_tray_status) backend->library.set_tray_status("Idle");
  platform::events::emit("export-finished", json(nullptr));
  if (film) api::finish_job(job_id, api::JobOutcome::success(json{{"path", *film}}));
  else api::finish_job(job_id, api::JobOutcome::failure(film.error()));
}

std::vector<api::Route> routes_cut() {
  return {
      {"POST", "/v1/cut", cut_route},
      {"GET", "/v1/projects", list_projects_route},
      {"POST", "/v1/projects", save_project_route},
      {"POST", "/v1/open", open_route},
      {"POST", "/v1/export/mp4", export_mp4_route},
      {"POST", "/v1/export/nle", export_nle_route},
  };
}

}  // namespace tolvane::cuts
