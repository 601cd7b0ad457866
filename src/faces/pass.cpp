#include "faces/pass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "faces/table.hpp"
#include "util/json.hpp"
#include "index/removals.hpp"

namespace tolvane::faces {
namespace {

namespace vecdb = platform::vecdb;

constexpr double kMtimeSlack = 0.5;
constexpr std::size_t kDeleteChunk = 200;

auto log() { return util::applog::logger(util::log_target::kIndexFaces); }

bool differs(double a, double b) { return std::fabs(a - b) > kMtimeSlack; }  // NaN: not greater

// Keys in order of first appearance with the last value read for each.
template <class V>
struct OrderedMap {
  std::vector<std::string> order;
  std::unordered_map<std::string, V> values;
  void put(const std::string& key, V v) {
    auto [it, inserted] = values.insert_or_assign(key, std::move(v));
    if (inserted) order.push_back(key);
  }
};

Result<OrderedMap<FramePtr>> library_frames(const std::vector<vecdb::RecordBatch>& batches) {
  OrderedMap<FramePtr> frames;
  for (const auto& b : batches) {
    const vecdb::Utf8Array* text[5];
    const char* names[5] = {"path", "name", "kind", "source_root", "thumb"};
    for (int k = 0; k < 5; ++k) {
      text[k] = settings::string_column(b, names[k]);
      // Skipping such a batch would make its frames look gone and delete their rows.
      if (!text[k]) return fail(std::string("the library table's rows lack the text column `") + names[k] + "`");
    }
    const auto* mtime = settings::f64_column(b, "mtime");
    const auto* t = settings::f64_column(b, "t");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      auto f = std::make_shared<LibraryFrame>();
      f->path = (*text[0])[i];
      f->name = (*text[1])[i];
      f->kind = (*text[2])[i];
      f->source_root = (*text[3])[i];
      f->thumb = (*text[4])[i];
      f->mtime = mtime ? (*mtime)[i] : 0.0;
      f->t = t ? (*t)[i] : 0.0;
      const std::string key = f->thumb;
      frames.put(key, std::move(f));
    }
  }
  return frames;
}

// The frames with rows: thumb → the mtime of its last row, and thumb → the crops of its rows.
struct DoneFrames {
  OrderedMap<double> mtime;
  std::unordered_map<std::string, std::vector<std::string>> crops;
};

Result<DoneFrames> done_frames(const std::vector<vecdb::RecordBatch>& batches) {
  DoneFrames done;
  for (const auto& b : batches) {
    const auto* thumb = settings::string_column(b, "thumb");
    if (!thumb) return fail("the faces table's rows lack the text column `thumb`");
    const auto* mtime = settings::f64_column(b, "mtime");
    const auto* crop = settings::string_column(b, "crop");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      done.mtime.put((*thumb)[i], mtime ? (*mtime)[i] : 0.0);
      if (crop && !(*crop)[i].empty()) done.crops[(*thumb)[i]].push_back((*crop)[i]);
    }
  }
  return done;
}

// Frames left for a later run, gathered per library folder so that an unplugged folder costs
// one line per run, not one per frame.
class LeftFrames {
 public:
  void add(std::vector<LeftFrame> left) {
    for (auto& l : left) {
      auto [it, fresh] = by_root_.try_emplace(l.frame->source_root);
      if (fresh) order_.push_back(&it->first);
      if (it->second.count++ == 0) it->second.first = std::move(l);
    }
  }
  void log_all() const {
    for (const std::string* root : order_) {
      const Folder& f = by_root_.at(*root);
      log()->warn("faces: {} frame{} of {} could not be read now ({} at {}s: {}); left for a later run", f.count,
                  f.count == 1 ? "" : "s", *root, f.first.frame->path, f.first.frame->t, f.first.why);
    }
  }

 private:
  struct Folder {
    std::uint64_t count = 0;
    LeftFrame first;
  };
  std::unordered_map<std::string, Folder> by_root_;
  std::vector<const std::string*> order_;
};

bool frame_before(const FramePtr& a, const FramePtr& b) {
  if (a->path != b->path) return a->path < b->path;
  if (std::isnan(a->t)) return false;
  if (std::isnan(b->t)) return true;
  return a->t < b->t;
}

void emit_progress(const FacesPassEnv& env, std::uint64_t done, std::uint64_t total) {
  if (!env.emit) return;
  try {
    env.emit("face-progress", face_progress_json(done, total));
  } catch (...) {  // a failed event never stops the pass
  }
}

index::RegisteredEnv<FacesPassEnv> g_registered;

}  // namespace

std::optional<std::pair<fs::path, fs::path>> face_model_files(const inference::models::ModelLocations& where) {
  auto det = inference::models::installed_model_file(where, kFaceModelId, "yunet.onnx");
  auto rec = inference::models::installed_model_file(where, kFaceModelId, "sface.onnx");
  if (!det || !rec) return std::nullopt;
  return std::make_pair(*det, *rec);
}

Result<fs::path> face_crops_folder(const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto local, dirs.local_data());
  return local / "faces";
}

std::string face_progress_json(std::uint64_t done, std::uint64_t total) {
  util::ordered_json o;
  o["done"] = done;
  o["total"] = total;
  return util::dump_compact(o);
}

unsigned face_thread_count(unsigned logical) {
  if (logical == 0) return 2;
  return std::clamp(logical / 2, 2u, 8u);
}

namespace {

// The faces table, made when missing.
Result<vecdb::Table> open_or_create_faces_table(vecdb::Connection& c) {
  TOLVANE_TRY_ASSIGN(auto opened, open_faces_table(c));
  if (opened) return std::move(*opened);
  return c.create_table(kFacesTable, *faces_table_schema());
}

// Rows of frames gone from the library or whose file changed go, and their crops with them.
void remove_stale_rows(vecdb::Table& table, const OrderedMap<FramePtr>& frames, const DoneFrames& done,
                       const Result<fs::path>& crops_dir) {
  std::vector<const std::string*> stale;
  for (const auto& thumb : done.mtime.order) {
    const auto it = frames.values.find(thumb);
    if (it == frames.values.end() || differs(it->second->mtime, done.mtime.values.at(thumb))) stale.push_back(&thumb);
  }
  for (std::size_t i = 0; i < stale.size(); i += kDeleteChunk) {
    const std::size_t end = std::min(stale.size(), i + kDeleteChunk);
    std::string predicate = "thumb IN (";
    for (std::size_t j = i; j < end; ++j) {
      if (j > i) predicate += ',';
      predicate += settings::quote_sql_literal(*stale[j]);
    }
    predicate += ')';
    if (!table.delete_rows(predicate) || !crops_dir) continue;
    for (std::size_t j = i; j < end; ++j)
      if (const auto it = done.crops.find(*stale[j]); it != done.crops.end()) remove_face_crops(it->second, *crops_dir);
  }
}

// The library's frames without rows or whose file changed since theirs, in file and time order.
std::vector<FramePtr> frames_to_scan(const OrderedMap<FramePtr>& frames, const DoneFrames& done) {
  std::vector<FramePtr> todo;
  for (const auto& thumb : frames.order) {
    const FramePtr& f = frames.values.at(thumb);
    const auto it = done.mtime.values.find(thumb);
    if (it == done.mtime.values.end() || differs(f->mtime, it->second)) todo.push_back(f);
  }
  std::stable_sort(todo.begin(), todo.end(), frame_before);
  return todo;
}

// The detector and the recogniser, on as many threads as the machine's processors allow.
Result<FaceModels> load_models(const FacesPassEnv& env, const std::pair<fs::path, fs::path>& files) {
  TOLVANE_TRY(inference::accel::ensure_onnx_runtime());
  const unsigned threads = face_thread_count(env.logical_processors ? env.logical_processors()
                                                                    : std::thread::hardware_concurrency());
  return load_face_models(files.first, files.second, static_cast<int>(threads));
}

// Fills `ctx` for one run and makes its folders.
void set_up_context(DetectContext& ctx, const FacesPassEnv& env, std::uint64_t removals_seen, const fs::path& local,
                    const fs::path& crops_dir) {
  ctx.dirs = env.dirs;
  ctx.state = env.state;
  ctx.frame_image = env.frame_image;
  // A folder or file removed during the run: the frames of it still to come are skipped at once.
  ctx.removed = [removals_seen](const LibraryFrame& f) {
    std::lock_guard removing(index::removal_log().mutex);
    return index::removal_log().removed_since(removals_seen, f.path, f.source_root);
  };
  ctx.temp_dir = local / "faces_tmp";
  ctx.crops_dir = crops_dir;
  std::error_code ec;
  fs::remove_all(ctx.temp_dir, ec);  // only this pass keeps pictures there, none between runs
  fs::create_directories(ctx.temp_dir, ec);
  fs::create_directories(ctx.crops_dir, ec);
}

// What the batches of one run share, and what they counted.
struct FacesRun {
  const FacesPassEnv& env;
  const DetectContext& ctx;
  FaceModels& models;
  vecdb::Table& table;
  std::uint64_t removals_seen;
  std::uint64_t total;  // frames to scan
  LeftFrames& left;
  std::uint64_t done = 0, analysed = 0, faces = 0;
};

// A batch's faces are assigned to persons and written.
Status finish_batch(FacesRun& run, std::size_t batch_size, FoundFaces found) {
  TOLVANE_TRY_ASSIGN(auto assigned, assign_found_faces(run.ctx, std::move(found)));
  {
    // Frames whose folder or file was removed while the batch ran get no rows.
    std::lock_guard removing(index::removal_log().mutex);
    std::erase_if(assigned.results, [&](const FaceResult& r) {
      if (!index::removal_log().removed_since(run.removals_seen, r.frame->path, r.frame->source_root)) return false;
      std::error_code gone;
      if (!r.crop.empty()) fs::remove(fs::path(r.crop), gone);
      return true;
    });
    for (const auto& r : assigned.results) run.faces += r.person.empty() ? 0 : 1;
    if (!assigned.results.empty()) {
      TOLVANE_TRY_ASSIGN(auto rows, faces_batch(assigned.results));
      TOLVANE_TRY(run.table.add(rows));
    }
  }
  run.analysed += batch_size - assigned.left.size() - assigned.frames_removed;
  run.left.add(std::move(assigned.left));
  run.done += batch_size;
  emit_progress(run.env, run.done, run.total);
  return {};
}

// Scans `todo` a batch at a time. The next batch's frame images are made while the models run
// on this one, and a batch's faces are finished while the models run on the next one; one batch
// at a time, in order, so each assignment sees the registry the last one saved.
Status scan_batches(FacesRun& run, const std::vector<FramePtr>& todo) {
  auto batch_at = [&](std::size_t i) {
    return std::vector<FramePtr>(todo.begin() + static_cast<std::ptrdiff_t>(i),
                                 todo.begin() + static_cast<std::ptrdiff_t>(std::min(todo.size(), i + kFaceBatch)));
  };
  const DetectContext& ctx = run.ctx;
  auto prepare = [&ctx](std::vector<FramePtr> b) {
    return std::async(std::launch::async, [&ctx, b = std::move(b)] { return prepare_frames(ctx, b); });
  };
  auto finish = [&run](std::size_t batch_size, FoundFaces found) {
    return finish_batch(run, batch_size, std::move(found));
  };
  std::future<Status> finishing;  // waits for its task when it goes, before what the task uses
  std::future<PreparedFrames> next = prepare(batch_at(0));
  for (std::size_t i = 0; i < todo.size(); i += kFaceBatch) {
    const std::vector<FramePtr> batch = batch_at(i);
    PreparedFrames prepared = next.get();
    if (i + kFaceBatch < todo.size()) next = prepare(batch_at(i + kFaceBatch));
    TOLVANE_TRY_ASSIGN(auto found, find_faces(ctx, run.models, batch, std::move(prepared)));
    if (finishing.valid())
      if (Status st = finishing.get(); !st) {
        std::error_code gone;  // this batch's crops never get rows
        for (const auto& f : found.pending)
          if (!f.crop.empty()) fs::remove(fs::path(f.crop), gone);
        return st;
      }
    finishing = std::async(std::launch::async, finish, batch.size(), std::move(found));
  }
  if (finishing.valid()) TOLVANE_TRY(finishing.get());
  return {};
}

// Finds the faces of `todo`, assigns them to persons and writes their rows.
Status scan_frames(const FacesPassEnv& env, const std::pair<fs::path, fs::path>& files,
                   const std::vector<FramePtr>& todo, vecdb::Table& table, Result<fs::path> crops_dir,
                   std::uint64_t removals_seen) {
  const std::uint64_t total = todo.size();
  log()->info("faces: {} frames to scan", total);
  emit_progress(env, 0, total);
  const auto t0 = std::chrono::steady_clock::now();

  TOLVANE_TRY_ASSIGN(auto models, load_models(env, files));
  TOLVANE_TRY_ASSIGN(auto local, env.dirs.local_data());
  TOLVANE_TRY_ASSIGN(const fs::path crops, std::move(crops_dir));
  LeftFrames left;  // logged however the run ends
  struct LogLeft {
    const LeftFrames& left;
    ~LogLeft() { left.log_all(); }
  } log_left{left};
  DetectorTensorPool tensors;  // before ctx: outlive the preparation in flight
  FrameImagePool images;
  DetectContext ctx;
  ctx.tensors = &tensors;
  ctx.images = &images;
  set_up_context(ctx, env, removals_seen, local, crops);

  FacesRun run{env, ctx, models, table, removals_seen, total, left};
  struct AddSeconds {
    const FacesPassEnv& env;
    FaceModels& m;
    ~AddSeconds() {
      if (env.model_seconds) *env.model_seconds += m.run_seconds;
    }
  } add_seconds{env, models};
  TOLVANE_TRY(scan_batches(run, todo));
  (void)table.optimize();  // only compacts: the rows are written
  emit_progress(env, total, total);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log()->info("faces: {}/{} frames, {} faces in {:.1f}s", run.analysed, total, run.faces, secs);
  return {};
}

}  // namespace

Status faces_run(const FacesPassEnv& env) {
  const auto files = face_model_files(env.locations);
  if (!files) return {};
  const std::uint64_t removals_seen = index::removal_log().mark();
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(env.dirs, *env.state));
  TOLVANE_TRY_ASSIGN(auto library, settings::open_library_table(*conn));
  if (!library) return {};
  TOLVANE_TRY_ASSIGN(auto lib_batches,
      settings::query_rows(*library, {"path", "name", "kind", "source_root", "mtime", "t", "thumb"}));
  TOLVANE_TRY_ASSIGN(auto frames, library_frames(lib_batches));
  TOLVANE_TRY_ASSIGN(auto table, open_or_create_faces_table(*conn));
  TOLVANE_TRY_ASSIGN(auto face_batches, settings::query_rows(table, {"thumb", "mtime", "crop"}));
  TOLVANE_TRY_ASSIGN(auto done, done_frames(face_batches));
  auto crops_dir = face_crops_folder(env.dirs);  // a failure only keeps the crops of stale rows

  remove_stale_rows(table, frames, done, crops_dir);
  const std::vector<FramePtr> todo = frames_to_scan(frames, done);
  if (todo.empty()) return {};
  return scan_frames(env, *files, todo, table, std::move(crops_dir), removals_seen);
}

index::PassFlags& faces_pass_flags() {
  static index::PassFlags flags;
  return flags;
}

bool start_faces_pass(std::shared_ptr<const FacesPassEnv> env, index::PassFlags& flags) {
  if (!env || !env->spawn || !env->state || !face_model_files(env->locations)) return false;
  return index::start_pass(flags, env->spawn, [env] {
    Status s;
    try {
      s = faces_run(*env);
    } catch (const std::exception& e) {
      s = fail(e.what());
    }
    if (!s) {
      log()->warn("face pass failed: {}", s.error());
      emit_progress(*env, 0, 0);  // the interface stops showing the pass
    }
  });
}

void register_faces_pass(std::shared_ptr<const FacesPassEnv> env) {
  g_registered.set(std::move(env));
  index::analysis_passes().add("faces", [] { return start_faces_pass(); });
}

bool start_faces_pass() {
  return start_faces_pass(g_registered.get());
}

}  // namespace tolvane::faces
