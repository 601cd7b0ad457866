/*
 * Builds a made-up video library and its models on disk and gives the benchmarks one shared
 * description of it. library() links the models, opens the database, then adds frames, text rows,
 * text vectors and people in that order. Each step looks at its own table first and leaves
 * finished work alone, so a later run can carry on from an incomplete one. The steps pass no rows
 * to each other: path, name, time and caption are worked out from the frame number by the same
 * small helpers, which is what makes the tables agree. Fixed seeds make the random vectors repeat.
 */
#include "bench_library.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "../tests/helpers/model_catalogue.hpp"
#include "build_config.hpp"
#include "captions/captions.hpp"
#include "captions/textvec_pass.hpp"
#include "faces/registry.hpp"
#include "faces/table.hpp"
#include "index/library_table.hpp"
#include "places/places.hpp"
#include "platform/process.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"

namespace tolvane::bench {
namespace {

namespace vecdb = platform::vecdb;

// Zero, negative values and text that is not a number give the fallback too, since atol returns 0
// for such text.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

void say(const std::string& line) {
  std::printf("bench library: %s\n", line.c_str());
  std::fflush(stdout);
}

// A model written by one of bench/models' generators into bench-data/<name>, once.
const fs::path& generated_model(const char* name, const char* script, const char* last_file) {
  static std::map<std::string, fs::path> made;
  // std::map does not move its elements, so the returned reference stays valid when other models
  // are added.
  auto& dir = made[name];
  if (dir.empty()) {
    dir = data_dir() / name;
    // last_file stands for the whole folder: while it is missing the script is run, and once it is
    // there Python is not started.
    if (!fs::exists(dir / last_file)) {
      say("generating the model " + dir.string());
      run_ok({"/usr/bin/python3", (fs::path(build::kProjectDir) / "bench" / "models" / script).string(), dir.string()});
    }
  }
  return dir;
}

std::string file_path(std::size_t file) {
  return "/media/lib/f" + std::to_string(file % 50) + "/clip" + std::to_string(file) + ".mp4";
}
std::string file_name(std::size_t file) { return "clip" + std::to_string(file) + ".mp4"; }
std::string thumb(std::size_t frame) {
  return "/frames/" + settings::path_id(file_path(frame / kFramesPerFile)) + "_" + std::to_string(frame % kFramesPerFile) +
         ".jpg";
}
// The 16 frames of a file fall at 1, 3, ... 31 s, inside the 32 s that add_frames gives as its
// length.
double frame_time(std::size_t frame) { return static_cast<double>(frame % kFramesPerFile) * 2 + 1; }
// The three caption words of a frame.
std::size_t word_a(std::size_t i) { return i % 15; }
std::size_t word_b(std::size_t i) { return (i / 15) % 15; }
std::size_t word_c(std::size_t i) { return (i / 7) % 15; }
// Frame 100 gets words 10, 100 / 15 = 6 and 100 / 7 = 14: "a mountain street near the beach in
// frame 100". The number at the end makes each caption unique, and with it the text
// add_text_vectors makes its keys from.
std::string caption(std::size_t i) {
  return std::string("a ") + kWords[word_a(i)] + " " + kWords[word_b(i)] + " near the " + kWords[word_c(i)] +
         " in frame " + std::to_string(i);
}

// Scales to length 1, summing in double to limit rounding. The input needs a non-zero value, or
// the division is by zero.
std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

bool add_frames(const platform::AppDirs& dirs, vecdb::Connection& conn, std::size_t frames) {
  auto table = index::prepare_library_table(conn, kImageWidth, dirs);
  if (!table) return false;
  // The row count tells a finished table from one cut short; a count that fails reads as 0 and
  // leads to a rebuild.
  if (table->count_rows().value_or(0) == static_cast<std::int64_t>(frames)) return true;
  (void)conn.drop_table("library");
  table = index::prepare_library_table(conn, kImageWidth, dirs);
  if (!table) return false;
  say("building a library of " + std::to_string(frames) + " frames");
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  std::vector<index::LibraryRow> pending;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t file = i / kFramesPerFile;
    index::LibraryRow row;
    row.path = file_path(file);
    row.video_id = settings::path_id(row.path);
    row.name = file_name(file);
    row.kind = "clip";
    row.t = frame_time(i);
    row.dur = 32.0;
    row.thumb = thumb(i);
    row.source_root = "/media/lib";
    row.mtime = 1.7e9;
    row.vector.resize(kImageWidth);
    for (auto& x : row.vector) x = g(rng);
    row.vector = unit(std::move(row.vector));
    pending.push_back(std::move(row));
    // flush_library_rows has to leave pending empty: the test is for exactly 64, and left-over
    // rows would carry the size past it. The second condition writes the last, shorter batch.
    if (pending.size() == 64 || i + 1 == frames) (void)index::flush_library_rows(*table, pending, kImageWidth);
  }
  (void)table->create_index("vector");
  return true;
}

// A caption of every frame, on-screen text of every fourth and a location of every file in
// places.json.
void add_text_rows(const platform::AppDirs& dirs, vecdb::Connection& conn, std::size_t frames) {
  // The captions table stands for the whole step: if it exists, or cannot be looked up, on-screen
  // text and places are left as they are too.
  if (auto t = captions::open_captions_table(conn); !t || *t) return;
  say("adding captions, on-screen text and places");
  auto captions = captions::open_or_create_text_table(conn, captions::kCaptionsTable);
  auto ocr = captions::open_or_create_text_table(conn, captions::kOcrTable);
  if (!captions || !ocr) return;
  places::Store places;
  std::vector<captions::FrameText> cap_rows, ocr_rows;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t file = i / kFramesPerFile;
    captions::FrameText r;
    r.path = file_path(file);
    r.name = file_name(file);
    r.source_root = "/media/lib";
    r.thumb = thumb(i);
    r.mtime = 1.7e9;
    r.t = frame_time(i);
    r.text = caption(i);
    // Copied here because r is moved away below. Frame 100 gets word (100 / 3) % 15 = 3 and its
    // file number: "dusk 6".
    if (i % 4 == 0) {
      captions::FrameText o = r;
      o.text = std::string(kWords[(i / 3) % 15]) + " " + std::to_string(file);
      ocr_rows.push_back(std::move(o));
    }
    // One place per file, set at its first frame. Latitudes stay within -60 to 59 and longitudes
    // within -170 to 169; file 130 lands at -50, -40.
    if (i % kFramesPerFile == 0)
      places.autos[r.path] = places::location::AutoEntry{
          1.7e9, places::Location{-60.0 + static_cast<double>(file % 120), -170.0 + static_cast<double>(file % 340)}};
    cap_rows.push_back(std::move(r));
    if (cap_rows.size() == 4096 || i + 1 == frames) {
      (void)captions::write_text_rows(*captions, cap_rows);
      (void)captions::write_text_rows(*ocr, ocr_rows);
      cap_rows.clear();
      ocr_rows.clear();
    }
  }
  (void)places::write_places(dirs, places);
}

// The text vector of every caption. Embedding a million captions with a model of this size
// would take hours, so each caption's vector is the model's vector of its words ("a waves shore
// near the dusk", one of 3,375) moved a little at random: every caption has a vector of its own,
// and a query's similarities to them spread as they do to the model's own vectors.
std::size_t add_text_vectors(vecdb::Connection& conn, std::size_t frames, const inference::models::ModelLocations& models) {
  namespace tv = captions::textvec;
  auto existing = tv::open_textvec_table(conn);
  if (!existing) return 0;
  if (*existing) return static_cast<std::size_t>((*existing)->count_rows().value_or(0));
  tv::TextEncoderSlot slot;
  auto encoder = tv::text_encoder(models, slot);
  if (!encoder) {
    say("the text encoder did not load: no text vectors");
    return 0;
  }
  say("adding the text vectors of the captions");
  std::vector<std::vector<float>> words(15 * 15 * 15);
  std::vector<std::string> passages;
  // w is a three-digit number in base 15, lowest digit first: 3250 = 10 + 15 * 6 + 225 * 14 is "a
  // mountain street near the beach".
  for (std::size_t w = 0; w < words.size(); ++w) {
    passages.push_back(std::string("passage: a ") + kWords[w % 15] + " " + kWords[(w / 15) % 15] + " near the " +
                       kWords[w / 225]);
    if (passages.size() == tv::kGroup || w + 1 == words.size()) {
      auto v = tv::encode_text_vectors(*encoder, passages);
      if (!v) {
        say("encoding failed: " + v.error());
        return 0;
      }
      // w is the last passage of the group, so the group's slots end at w: 32 vectors at w = 63 go
      // to slots 32 to 63. This needs one vector per passage, in order.
      for (std::size_t k = 0; k < v->size(); ++k) words[w + 1 - v->size() + k] = std::move((*v)[k]);
      passages.clear();
    }
  }
  // Created only after the encoding has succeeded: a failure above leaves no table, so the next
  // run tries again.
  auto table = conn.create_table("textvec", tv::textvec_schema());
  if (!table) return 0;
  std::mt19937 rng(7);
  // 0.35 of a unit vector's length in all: a caption is about 0.94 alike its words' vector.
  std::normal_distribution<float> noise(0.0f, 0.35f / std::sqrt(static_cast<float>(tv::kTextVectorDim)));
  vecdb::Utf8Array keys;
  vecdb::FixedSizeListArray vectors(static_cast<std::int32_t>(tv::kTextVectorDim));
  for (std::size_t i = 0; i < frames; ++i) {
    // The same base-15 number as in the loop above, so a caption finds the vector of its own
    // words. It is copied because many frames share it.
    std::vector<float> v = words[word_a(i) + 15 * word_b(i) + 225 * word_c(i)];
    // The noise is nearly at right angles to v, so after unit() the cosine is about 1 / sqrt(1 +
    // 0.35 * 0.35) = 0.94.
    for (auto& x : v) x += noise(rng);
    keys.push(settings::path_id(caption(i)));
    vectors.push(unit(std::move(v)));
    if (keys.size() == 4096 || i + 1 == frames) {
      (void)table->add(*vecdb::RecordBatch::make(tv::textvec_schema(), {std::move(keys), std::move(vectors)}));
      // Both columns were moved into the batch; fresh ones bring the size test back to 0.
      keys = {};
      vectors = vecdb::FixedSizeListArray(static_cast<std::int32_t>(tv::kTextVectorDim));
    }
  }
  return frames;
}

// 200 persons, eight of them named, in people.json; in the faces table a face of one of them in
// every eighth frame and a placeholder row for every other frame.
void add_people(const platform::AppDirs& dirs, vecdb::Connection& conn, std::size_t frames) {
  if (auto t = faces::open_faces_table(conn); !t || *t) return;
  say("adding people");
  constexpr std::size_t kPersons = 200;
  static constexpr const char* kNames[] = {"Anna", "Ben", "Carla", "David", "Elena", "Farid", "Grace", "Hugo"};
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  faces::Registry registry;
  for (std::size_t p = 0; p < kPersons; ++p) {
    faces::Person person;
    person.id = "p" + std::to_string(p + 1);
    if (p < std::size(kNames)) person.name = kNames[p];
    person.centroid.resize(faces::kFaceDim);
    for (auto& x : person.centroid) x = g(rng);
    person.centroid = unit(std::move(person.centroid));
    // Face frames per person, rounded down, plus one: 100,000 frames give 12,500 / 200 = 62, so
    // 63.
    person.n = static_cast<std::uint32_t>(frames / 8 / kPersons + 1);
    person.cover = "/faces/" + person.id + ".jpg";
    person.cover_q = 0.9f;
    registry.people.push_back(std::move(person));
  }
  registry.next = kPersons;
  auto table = conn.create_table(faces::kFacesTable, *faces::faces_table_schema());
  if (!table) return;
  std::vector<faces::FaceResult> pending;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t file = i / kFramesPerFile;
    auto frame = std::make_shared<const faces::LibraryFrame>(
        faces::LibraryFrame{file_path(file), file_name(file), "clip", "/media/lib", thumb(i), 1.7e9, frame_time(i)});
    faces::FaceResult r = faces::FaceResult::placeholder(frame);
    if (i % 8 == 0) {
      // The two face frames of a file go to neighbours in the registry: in file 30, frames 480 and
      // 488 give 270 % 200 = 70 and 71, which are p71 and p72.
      const auto& person = registry.people[(file * 7 + i / 8) % kPersons];
      r.person = person.id;
      r.crop = "/faces/" + settings::path_id(frame->path) + "_" + std::to_string(i % kFramesPerFile) + ".jpg";
      r.vector = person.centroid;
      r.score = 0.9;
    }
    pending.push_back(std::move(r));
    if (pending.size() == 4096 || i + 1 == frames) {
      if (auto batch = faces::faces_batch(pending)) (void)table->add(*batch);
      pending.clear();
    }
  }
  (void)faces::save_people_registry(dirs, registry);
}

}  // namespace

fs::path data_dir() { return fs::path(build::kBuildDir) / "bench-data"; }

// Covers both a program that cannot be started and one that ends unsuccessfully; the message is
// the launch error or the program's own error output. argv must not be empty, since argv[0] is
// read for it.
bool run_ok(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  auto r = platform::run_process(o);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", o.argv[0].c_str(), r.ok() ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

const fs::path& vit_model() { return generated_model("vit-b16", "make_vit_model.py", "vision.onnx"); }
const fs::path& e5_model() { return generated_model("e5-small", "make_e5_model.py", "model.onnx"); }

void install_models(const fs::path& app_root) {
  const fs::path models = app_root / "data" / "models";
  fs::create_directories(models);
  std::error_code ec;
  // Linked rather than copied, so that the roots share one set of files. exists() follows links,
  // so a link whose target was deleted counts as missing and the model is generated again.
  if (!fs::exists(models / "siglip-b16", ec)) fs::create_directory_symlink(vit_model(), models / "siglip-b16", ec);
  if (!fs::exists(models / "text-e5-small", ec)) fs::create_directory_symlink(e5_model(), models / "text-e5-small", ec);
}

// Call this after install_models, so that the files the catalogue is sized by are in place.
inference::models::ModelLocations model_locations(const fs::path& app_root) {
  return {app_root / "data", "", tolvane::test::catalogue_sized_like(app_root / "data" / "models")};
}

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.frames = env_size("TOLVANE_MAIN_BENCH_FRAMES", 100000);
    // The frame count is part of the folder name, so libraries of different sizes are kept side by
    // side.
    l.root = data_dir() / ("library-" + std::to_string(l.frames));
    install_models(l.root);
    const auto dirs = platform::AppDirs::rooted(l.root);
    settings::AppState state;
    auto conn = settings::connect_db(dirs, state);
    // On failure the result still carries root and frames, with text_vectors left at 0.
    if (!conn || !add_frames(dirs, **conn, l.frames)) return l;
    add_text_rows(dirs, **conn, l.frames);
    l.text_vectors = add_text_vectors(**conn, l.frames, model_locations(l.root));
    add_people(dirs, **conn, l.frames);
    return l;  // the connection closes here, which settles the vector cache files
  }();
  return lib;
}

}  // namespace tolvane::bench
