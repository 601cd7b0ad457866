// The log targets, one table. Each is a fixed text: users and tests search the log for them, so
// a target here is never renamed or reused for something else; a new one is added here. The
// application's own targets are "tolvane_lib" joined with the module path by "::" and log from
// Info, as does "frontend" (util/applog.hpp).
#pragma once

namespace tolvane::util::log_target {

inline constexpr const char* kAccel = "tolvane_lib::accel";
inline constexpr const char* kApiLibrary = "tolvane_lib::api::library";
inline constexpr const char* kApiServer = "tolvane_lib::api::server";
inline constexpr const char* kApiShell = "tolvane_lib::api::shell";
inline constexpr const char* kApiTray = "tolvane_lib::api::tray";
inline constexpr const char* kApplog = "tolvane_lib::applog";
inline constexpr const char* kContext = "tolvane_lib::context";
inline constexpr const char* kEmbedder = "tolvane_lib::embedder";
inline constexpr const char* kExport = "tolvane_lib::export";
inline constexpr const char* kFrontend = "frontend";  // the interface's own lines
inline constexpr const char* kIndexCaptions = "tolvane_lib::index::captions";
inline constexpr const char* kIndexFaces = "tolvane_lib::index::faces";
inline constexpr const char* kIndexFiles = "tolvane_lib::index::files";
inline constexpr const char* kIndexIndexing = "tolvane_lib::index::indexing";
inline constexpr const char* kIndexModel = "tolvane_lib::index::model";
inline constexpr const char* kIndexOcr = "tolvane_lib::index::ocr";
inline constexpr const char* kIndexPlaces = "tolvane_lib::index::places";
inline constexpr const char* kIndexSpeech = "tolvane_lib::index::speech";
inline constexpr const char* kIndexTextvec = "tolvane_lib::index::textvec";
inline constexpr const char* kLibPendingOpen = "tolvane_lib::lib::pending_open";
inline constexpr const char* kLibProjects = "tolvane_lib::lib::projects";
inline constexpr const char* kMedia = "tolvane_lib::media";
inline constexpr const char* kModelsSource = "tolvane_lib::models::source";
inline constexpr const char* kPlatformShell = "tolvane_lib::platform::shell";
inline constexpr const char* kScan = "tolvane_lib::scan";
inline constexpr const char* kSearchQuery = "tolvane_lib::search::query";
inline constexpr const char* kSettings = "tolvane_lib::settings";
inline constexpr const char* kSettingsBench = "tolvane_lib::settings::bench";
inline constexpr const char* kShare = "tolvane_lib::share";
inline constexpr const char* kShareServer = "tolvane_lib::share::server";
inline constexpr const char* kUpdater = "tolvane_lib::updater";
inline constexpr const char* kWatch = "tolvane_lib::watch";

// Every target above.
inline constexpr const char* kAll[] = {
    kAccel,         kApiLibrary,     kApiServer,     kApiShell,     kApiTray,     kApplog,        kContext,
    kEmbedder,      kExport,         kFrontend,      kIndexCaptions, kIndexFaces, kIndexFiles,    kIndexIndexing,
    kIndexModel,    kIndexOcr,       kIndexPlaces,   kIndexSpeech,  kIndexTextvec, kLibPendingOpen, kLibProjects,
    kMedia,         kModelsSource,   kPlatformShell, kScan,         kSearchQuery, kSettings,    kSettingsBench, kShare,
    kShareServer,   kUpdater,        kWatch,
};

}  // namespace tolvane::util::log_target
