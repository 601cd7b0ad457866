#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "api/follow.hpp"
#include "api/server.hpp"
#include "api/tray.hpp"
#include "clip_tools/erase.hpp"
#include "cuts/routes.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "export/compose.hpp"
#include "export/preview.hpp"
#include "index/model.hpp"
#include "settings/app_state.hpp"
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/diagnostics.hpp"
#include "app/panic.hpp"
#include "settings/pending_open.hpp"
#include "app/services.hpp"
#include "app/shell.hpp"
#include "app/ui_assets.hpp"
#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "shell/asset_server.hpp"
#include "shell/file_scope.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "platform/sysinfo.hpp"
#include "share/control.hpp"
#include "util/json.hpp"
#include "util/files.hpp"
#include "app/updater.hpp"
#include "build_config.hpp"

namespace tolvane::app {
namespace fs = std::filesystem;
namespace shell = platform::shell;

namespace {

// Events for the page go through the shell, which hands them to the GUI thread.
class WindowEvents final : public platform::events::WindowSink {
 public:
  void emit_to_window(std::string_view event, std::string payload_json) override {
    shell::push_event_to_page(event, std::move(payload_json));
  }
};

}  // namespace

AppContext build_context_on_big_stack(AppContext (*build)()) {
  struct Job {
    AppContext (*build)();
    std::optional<AppContext> ctx;
  } job{build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  const int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "context");
        auto* j = static_cast<Job*>(p);
        try {
          j->ctx = j->build();
        } catch (...) {
          // Reported below with the failure's exit status, not as an abort.
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(th, nullptr);
  if (!job.ctx) {
    std::fputs("the application context failed during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.ctx);
}

namespace {

// The selected model for the start-up line: `model_id` of settings.json, "siglip-b16" when
// the file or the key is missing.
std::string selected_model_id() {
  auto text = util::read_file(platform::app_data_dir() / "settings.json");
  if (text.ok()) {
    auto doc = util::parse_json(text.value());
    if (doc.ok() && doc->is_object()) {
      if (auto id = util::get_string(*doc, "model_id")) return *id;
    }
  }
  return "siglip-b16";
}

void install_tray() {
  const std::vector<shell::TrayItem> items = {
      {"status", "Tolvane: Idle", false}, {"open", "Open Tolvane", true}, {"add", "Add Folder\u2026", true},
      {"", "", true}, {"quit", "Quit Tolvane", true}};
  auto st = shell::install_tray("main", "Tolvane", items, window_icon_rgba(), api::on_tray_menu_event);
  if (!st.ok()) {
    util::applog::logger(util::log_target::kApiShell)->error("tray install failed: {}", st.error());
    return;
  }
  api::lock_tray().slot().item_id = "status";
}

// The local HTTP API, once HEADLESS_MODE is set; it serves until the process ends. Answers
// the application handle its routes use.
api::ApiApp spawn_local_api(const std::shared_ptr<settings::AppState>& state) {
  api::ApiApp api_app{state, platform::AppDirs::system(), inference::models::ModelLocations::system(), build::kVersion, nullptr};
  // The width check reads the model's configuration: a status request never loads the model.
  auto embed_dim = api::model_embed_dim_from_config(index::model::ModelApp::system(), state);
  api_app.backend = std::make_shared<const api::ApiBackend>(api::default_backend(api_app.dirs, state, embed_dim));
  // The tray's "Add Folder…" starts the same index job as POST /v1/sources.
  api::set_index_job_starter(api::registry_index_job_starter(api_app));
  share::ShareApp share_app;
  share_app.api = api_app;
  share_app.api.backend = std::make_shared<const api::ApiBackend>(api::guest_backend(*api_app.backend, api_app.dirs));
  share::set_share_app(share_app);
  api::spawn_api_server(api_app, cuts::routes_cut());
  // LAN sharing starts right after the local API when it was left on.
  platform::runtime::spawn_task([share_app]() { return share::share_autostart(share_app); });
  return api_app;
}

// The window's page resumes cut-off imports when it starts and scans a folder again when the
// watcher reports changes under it. Without a window the back end does both, through the
// local API's index job.
void follow_library_without_window(const api::ApiApp& api_app) {
  if (shell::main_window_exists()) return;
  static auto* follower = new api::LibraryFollower(api_app);  // lives until the process ends
  follower->follow_folder_changes();
  follower->resume_pending_imports();
}

void log_startup_info() {
  const auto cpus = platform::sysinfo::cpu_brands();
  const auto mem = platform::sysinfo::total_memory_bytes();
  auto lg = util::applog::logger(util::log_target::kApplog);
  if (!lg->should_log(spdlog::level::info)) return;
  lg->info("{}", startup_line(build::kVersion, platform::sysinfo::os_long_name(), cpus, mem, selected_model_id()));
}

}  // namespace

std::string startup_line(std::string_view version, std::string_view os_name, std::span<const std::string> cpus,
                         std::uint64_t memory_bytes, std::string_view model) {
  std::string cpu = cpus.empty() ? std::string() : cpus.front();
  const auto b = cpu.find_first_not_of(" \t\r\n");
  cpu = b == std::string::npos ? std::string() : cpu.substr(b, cpu.find_last_not_of(" \t\r\n") - b + 1);
  return "Tolvane " + std::string(version) + " starting: os=linux " + std::string(os_name) + " (x86_64), cpu=" + cpu +
         " x" + std::to_string(cpus.size()) +
         ", ram=" + platform::sysinfo::shortest_number(static_cast<double>(memory_bytes) / 1073741824.0) +
         " GB, model=" + std::string(model);
}

void app_setup(const LaunchArgs& args, const std::shared_ptr<settings::AppState>& state) {
  settings::HEADLESS_MODE.store(args.headless);
  if (args.headless) {
    // Closing the window only hides it; the process ends from the tray's quit item.
    shell::set_hide_on_close(true);
    shell::hold_application();
    if (shell::has_display()) {
      install_tray();
    } else {
      util::applog::logger(util::log_target::kApiShell)
          ->warn("no display: the tray is not available; the local API and the background passes run without it");
    }
  } else {
    install_close_question(platform::AppDirs::system());
    shell::show_main_window();
  }
  if (args.open_project) settings::queue_open_project(*args.open_project);
  const api::ApiApp api_app = spawn_local_api(state);
  log_startup_info();
  std::error_code ec;
  const fs::path local = platform::local_data_dir();
  fs::create_directories(local / "thumbs", ec);
  fs::create_directories(local / "frames", ec);
  follow_library_without_window(api_app);
}

void on_second_instance(const std::vector<std::string>& argv) {
  const LaunchArgs a = parse_launch_args(argv);
  if (a.open_project) {
    settings::queue_open_project(*a.open_project);
  } else if (!a.headless) {
    shell::show_main_window();
  }
}

void on_exit_event() { api::remove_api_json(platform::AppDirs::system()); }

void clean_up_ended_runs(const platform::AppDirs& dirs) {
  exporter::clean_up_ended_exports(dirs);
  clip_tools::clean_up_ended_tools(dirs);
  exporter::clean_up_ended_previews(dirs);
}

void run_app(int argc, char** argv) {
  platform::sysinfo::map_large_blocks_apart();
  install_panic_hook();
  platform::ignore_sigpipe();
  api::raise_open_file_limit();
  const std::vector<std::string> arg_list(argv, argv + argc);
  const LaunchArgs launch = parse_launch_args(arg_list);

  util::applog::init(platform::log_dir());
  // The model host's digest list may be given beside its address; it is read once, here.
  if (Status digests = inference::models::load_runtime_digests(); !digests) {
    util::applog::logger(util::log_target::kModelsSource)->error("models: {}", digests.error());
  } else if (const char* list = std::getenv(inference::models::kDigestsVariable); list && *list) {
    util::applog::logger(util::log_target::kModelsSource)->info("models: digests from {}", list);
  }
  // The log file (and whatever else opened so far) must not reach helper programs.
  platform::close_on_exec_all();
  // The data folders are private before anything is written into them. A folder that cannot be
  // made fails each of its users later, with the reason.
  (void)platform::AppDirs::system().app_data();
  (void)platform::AppDirs::system().local_data();

  // Local files the page may load: the application's data folders, folders and files the
  // user picked earlier; library folders are added by the library store as it reads them.
  shell::file_scope::load_persisted(platform::app_data_dir() / "file_scope.json");
  shell::file_scope::allow_folder(platform::app_data_dir());
  shell::file_scope::allow_folder(platform::local_data_dir());

  AppContext ctx = build_context_on_big_stack([] { return build_context(embedded_assets()); });
  auto state = settings::new_app_state();

  shell::ShellConfig cfg;
  cfg.application_id = ctx.identity.identifier;
  cfg.app_name = ctx.identity.product_name;
  cfg.app_version = ctx.identity.version;
  cfg.window = ctx.main_window;
  cfg.assets = ctx.assets;
  cfg.csp = ctx.csp;
  cfg.webview_data_dir = (platform::local_data_dir() / "webview").string();
  cfg.page_load_script = LOAD_DIAGNOSTICS_SCRIPT;
  // The tile server is a run-time setting: the page reads it before the map starts.
  cfg.page_start_script = "window.__tolvaneMapServer = " + util::json(ctx.map_server).dump() + ";";
  cfg.headless = launch.headless;
  cfg.on_second_instance = [](std::vector<std::string> args, std::string) { on_second_instance(args); };
  install_media_tools();
  register_background_passes(state);
  cfg.setup = [launch, state] {
    platform::events::set_window_sink(std::make_shared<WindowEvents>());
    app_setup(launch, state);
    clean_up_ended_runs(platform::AppDirs::system());
    start_folder_watcher();
    start_background_passes();
  };
  cfg.invoke = [state](shell::Invocation inv) { return invoke_handler(std::move(inv), CommandContext{state}); };
  cfg.authorize_framework = [grants = ctx.grants](std::string_view group, std::string_view command,
                                                  std::string_view window, bool local) {
    return is_granted(grants, group, command, window, local);
  };
  cfg.on_exit = [] { on_exit_event(); };

  const std::string user = "tolvane", password = shell::random_credential();
  auto server = shell::LocalFileServer::start({user, password, shell::kAppOrigin});
  if (server.ok()) {
    cfg.proxy = shell::ProxyConfig{server.value()->port(), user, password, {}};
    if (std::string tiles = url_host(ctx.map_server); !tiles.empty()) cfg.proxy->direct_hosts.push_back(std::move(tiles));
  } else {
    util::applog::logger(util::log_target::kPlatformShell)->error("{}; local files cannot be shown", server.error());
  }

  // Restarted after an update: the previous instance must let go of the single-instance name.
  updater::wait_for_previous_instance(cfg.application_id);
  const int status = shell::run(std::move(cfg), argc, argv);
  util::applog::flush();
  std::fflush(stdout);
  // Tasks end with the process; skipping static destructors keeps running workers safe.
  std::_Exit(status);
}

}  // namespace tolvane::app
