// Fixtures of the faces tests: the generated face models installed under a test root, media
// with green or yellow "faces" (squares the generated detector finds), and `library` rows.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/media_fixtures.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "faces/pass.hpp"
#include "index/library_table.hpp"
#include "platform/dirs.hpp"
#include "helpers/model_catalogue.hpp"

namespace tolvane::test {

namespace fs = std::filesystem;

inline const fs::path kFaceFixtures = fs::path(TOLVANE_TEST_FIXTURES) / "faces";

// Copies the detector and recogniser fixtures into the test's model folder.
inline inference::models::ModelLocations install_face_models(const fs::path& root, const std::string& detector = "yunet.onnx",
                                                  const std::string& recogniser = "sface.onnx") {
  const fs::path dir = root / "data" / "models" / faces::kFaceModelId;
  fs::create_directories(dir);
  fs::copy_file(kFaceFixtures / detector, dir / "yunet.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(kFaceFixtures / recogniser, dir / "sface.onnx", fs::copy_options::overwrite_existing);
  const std::string id = faces::kFaceModelId;
  return inference::models::ModelLocations{root / "data", {},
                                catalogue_with_sizes({{id + "/yunet.onnx", fs::file_size(dir / "yunet.onnx")},
                                                      {id + "/sface.onnx", fs::file_size(dir / "sface.onnx")}})};
}

// A square face: its colour and its top-left corner in frame pixels.
struct FaceBox {
  int x, y, side;
  std::string colour;  // ffmpeg colour, e.g. "0x00FF00"
};

inline std::string draw_faces(const std::vector<FaceBox>& faces) {
  std::string f;
  for (const auto& b : faces) {
    f += ",drawbox=x=" + std::to_string(b.x) + ":y=" + std::to_string(b.y) + ":w=" + std::to_string(b.side) +
         ":h=" + std::to_string(b.side) + ":color=" + b.colour + ":t=fill";
  }
  return f;
}

// A 640 × 360 video on black; faces drawn for its whole length.
inline bool make_face_video(const fs::path& out, const std::vector<FaceBox>& faces, double seconds = 12) {
  return run_ffmpeg({"-f", "lavfi", "-i",
                     "color=c=black:s=640x360:r=5:d=" + std::to_string(seconds) + draw_faces(faces), "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", media::ffmpeg_input(out)});
}

inline bool make_face_photo(const fs::path& out, int w, int h, const std::vector<FaceBox>& faces,
                            const std::string& extra = {}) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) + draw_faces(faces)};
  if (!extra.empty()) args.insert(args.end(), {"-pix_fmt", extra});
  args.insert(args.end(), {"-frames:v", "1", "-update", "1", "-q:v", "2", media::ffmpeg_input(out)});
  return run_ffmpeg(args);
}

// The green face centred on the detector's anchor at (320, 160) of a 640-wide frame.
inline FaceBox green_face() { return {300, 140, 40, "0x00FF00"}; }
inline FaceBox yellow_face() { return {300, 140, 40, "0xFFFF00"}; }

struct Frame {
  std::string path, kind;
  double t = 0;
};

// Writes `library` rows (4-wide vectors) for the frames; thumbs are "<path>#<t>".
inline void write_library(const platform::AppDirs& dirs, settings::AppState& state, const std::vector<Frame>& frames,
                          const std::string& root) {
  auto conn = settings::connect_db(dirs, state);
  ASSERT_TRUE(conn) << conn.error();
  auto table = index::prepare_library_table(**conn, 4, dirs);
  ASSERT_TRUE(table) << table.error();
  std::vector<index::LibraryRow> rows;
  for (const auto& f : frames) {
    index::LibraryRow r;
    r.path = f.path;
    r.video_id = settings::path_id(f.path);
    r.name = fs::path(f.path).stem().string();
    r.kind = f.kind;
    r.t = f.t;
    r.thumb = f.path + "#" + std::to_string(f.t);
    r.source_root = root;
    r.mtime = settings::file_mtime_secs(f.path);
    r.vector = {1, 0, 0, 0};
    rows.push_back(std::move(r));
  }
  ASSERT_TRUE(index::flush_library_rows(*table, rows, 4));
}

// Records the events of a pass.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  faces::EmitEvent sink() {
    return [this](std::string_view name, std::string_view json) {
      std::lock_guard l(mu);
      events.emplace_back(std::string(name), std::string(json));
    };
  }
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
};

}  // namespace tolvane::test
