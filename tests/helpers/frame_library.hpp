// A library of frames for the tests of the frame-text passes: `library` rows whose thumbnails
// are small image files, a captured event list, and readers of a text table.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "app/commands.hpp"
#include "util/files.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::test {

class FrameLibrary {
 public:
  FrameLibrary() : dirs(platform::AppDirs::rooted(tmp.path() / "home")) {
    conn = *settings::connect_db(dirs, *state);
    std::filesystem::create_directories(tmp.path() / "thumbs");
  }

  // A binary PPM of w x h: a gradient, readable by the image decoders.
  static std::string ppm(int w, int h) {
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int i = 0; i < w * h; ++i) data += std::string{char(i % 256), char(40), char(200)};
    return data;
  }

  // Adds frames of `file` at the times given, each with a thumbnail holding `image`
  // (a PPM gradient when empty). Answers the thumbnail paths.
  std::vector<std::string> add(const std::string& file, const std::vector<double>& times, double mtime = 1000,
                               const std::string& image = "", const std::string& ext = ".ppm") {
    auto t = settings::open_library_table(*conn);
    platform::vecdb::Table table = (t && *t) ? **t : *conn->create_table("library", index::library_schema(2));
    std::vector<index::LibraryRow> rows;
    std::vector<std::string> thumbs;
    for (double at : times) {
      index::LibraryRow r;
      r.path = file;
      r.video_id = settings::path_id(file);
      r.name = std::filesystem::path(file).filename().string();
      r.kind = "clip";
      r.source_root = "/lib";
      r.t = at;
      r.mtime = mtime;
      r.thumb = (tmp.path() / "thumbs" / (settings::path_id(file + "@" + std::to_string(at)) + ext)).string();
      r.vector = {0.5f, 0.5f};
      (void)util::write_file(r.thumb, image.empty() ? ppm(28, 28) : image);
      thumbs.push_back(r.thumb);
      rows.push_back(std::move(r));
    }
    (void)table.add(*index::build_library_batch(rows, 2));
    return thumbs;
  }

  // thumb → text of the table's rows.
  std::multimap<std::string, std::string> rows(const char* table_name) {
    std::multimap<std::string, std::string> out;
    auto t = settings::open_table_if_exists(*conn, table_name);
    if (!t || !*t) return out;
    const auto batches = settings::query_rows(**t, {"thumb", "text"});
    for (const auto& b : *batches)
      for (std::size_t i = 0; i < b.num_rows(); ++i)
        out.emplace((*settings::string_column(b, "thumb"))[i], (*settings::string_column(b, "text"))[i]);
    return out;
  }

  void emit(std::string_view name, std::string_view json) {
    std::lock_guard l(mu);
    events.push_back(std::string(name) + " " + std::string(json));
  }
  std::vector<std::string> take_events() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }

  // A command through the dispatcher, with this library's folders and state.
  Result<std::string> command(const std::string& name, util::json payload) {
    auto answer = test::dispatch(name, std::move(payload), app::CommandContext{state, dirs});
    return answer ? std::move(*answer) : Result<std::string>(fail("not handled"));
  }

  TempDir tmp;
  std::shared_ptr<settings::AppState> state = std::make_shared<settings::AppState>();
  platform::AppDirs dirs;
  std::shared_ptr<platform::vecdb::Connection> conn;
  std::mutex mu;
  std::vector<std::string> events;
};

}  // namespace tolvane::test
