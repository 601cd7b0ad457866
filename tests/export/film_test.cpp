// Films: the final mix's graph and arguments, and `export_timeline` through the dispatcher on
// media made here — picture (with a reframed clip), burned-in Latin, CJK and right-to-left subtitles, narration, ducked
// music and loudness checked with ffprobe and ffmpeg — and the bad requests that must fail
// clearly and leave an earlier film untouched.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include "export/compose.hpp"
#include "export/filters.hpp"
#include "fixtures/media_fixtures.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/small_fs.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/log_capture.hpp"
#include "app/commands.hpp"
#include "platform/events.hpp"
#include "util/files.hpp"

namespace tolvane::exporter {
namespace {

namespace fs = std::filesystem;
using util::json;

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

NarrationClip narr(std::string path, double start, double dur, double gain) { return {std::move(path), start, dur, gain}; }

TEST(FinalMix, AudioGraphs) {
  const AudioTrack music{"m.mp3", 0.3, 0, 0, std::nullopt};
  AudioTrack late = music;
  late.gain = 1;
  late.offset = 1.5;
  const std::vector<NarrationClip> two = {narr("a.wav", 0, 3, 0.8), narr("b.wav", 2.5, 3.5, 1)};
  const std::string two_tail =
      ";[2:a]volume=0.800,adelay=0:all=1[n0];[3:a]adelay=2500:all=1[n1];"
      "[n0][n1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[narr];"
      "[0:a][bg][narr]amix=inputs=3:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]";
  const std::string one_tail =
      "[narr];[0:a][bg][narr]amix=inputs=3:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]";
  NarrationClip second_music = narr("m2.mp3", 4, 10, 1);
  second_music.duck = false;
  auto steps = [](std::vector<std::pair<double, double>> w) {
    std::string s;
    for (auto [a, b] : w) s += ",volume=enable='between(t," + three_decimals(a) + "," + three_decimals(b) + ")':volume=0.250";
    return s;
  };
  struct Case {
    const char* name;
    std::optional<AudioTrack> music;
    std::vector<NarrationClip> narration;
    bool duck;
    std::optional<std::string> graph;
  };
  const std::vector<Case> cases = {
      {"nothing to mix", std::nullopt, {}, true, std::nullopt},
      {"one piece, no music", std::nullopt, {narr("a.wav", 2.5, 1, 1)}, false,
       "[1:a]adelay=2500:all=1[n0];[n0]amix=inputs=1:duration=longest:dropout_transition=0:normalize=0[narr];"
       "[0:a][narr]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]"},
      {"ducked music", music, two, true, "[1:a]volume=0.300" + steps({{0, 6}}) + "[bg]" + two_tail},
      {"music not ducked", music, two, false, "[1:a]volume=0.300[bg]" + two_tail},
      // Music alone keeps the film's level: no halving by the mix, a limiter instead.
      {"music alone", late, {}, true,
       "[1:a]volume=1.000,adelay=1500:all=1[bg];"
       "[0:a][bg]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]"},
      {"windows touching within a microsecond merge", music,
       {narr("a.wav", 1, 1, 1), narr("b.wav", 2.0000005, 0.9999995, 1)}, true,
       "[1:a]volume=0.300" + steps({{1, 3}}) +
           "[bg];[2:a]adelay=1000:all=1[n0];[3:a]adelay=2000:all=1[n1];[n0][n1]amix=inputs=2:duration=longest:"
           "dropout_transition=0:normalize=0" + one_tail},
      {"windows in time order, labels in request order", music,
       {narr("a.wav", 2.01, 0.99, 1), narr("b.wav", 1, 1, 1), narr("c.wav", 5, 0, 1)}, true,
       "[1:a]volume=0.300" + steps({{1, 2}, {2.01, 3}}) +
           "[bg];[2:a]adelay=2010:all=1[n0];[3:a]adelay=1000:all=1[n1];[4:a]adelay=5000:all=1[n2];"
           "[n0][n1][n2]amix=inputs=3:duration=longest:dropout_transition=0:normalize=0" + one_tail},
      {"a second piece of music does not lower the music", music, {narr("a.wav", 1, 1, 1), second_music}, true,
       "[1:a]volume=0.300" + steps({{1, 2}}) +
           "[bg];[2:a]adelay=1000:all=1[n0];[3:a]adelay=4000:all=1[n1];[n0][n1]amix=inputs=2:duration=longest:"
           "dropout_transition=0:normalize=0" + one_tail},
      {"gains near 1 and negative starts", std::nullopt, {narr("a.wav", -1, 1, 1.0005), narr("b.wav", 0.5, 1, 1.002)}, false,
       "[1:a]adelay=0:all=1[n0];[2:a]volume=1.002,adelay=500:all=1[n1];"
       "[n0][n1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[narr];"
       "[0:a][narr]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.95[a]"},
  };
  for (const auto& c : cases) EXPECT_EQ(final_audio_graph(c.music, c.narration, c.duck), c.graph) << c.name;
}

TEST(FinalMix, Arguments) {
  const std::string loud = "loudnorm=I=-14:TP=-1.5:LRA=11";
  const std::string audio = "-c:a aac -b:a 192k -ar 48000 -ac 2";
  const std::string x264 = "-c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p";
  const std::string in = "-v error -y -protocol_whitelist file -i file:/w/film.mp4";
  const std::string tail = "-movflags +faststart file:/o/out.mp4";
  const fs::path subs = "/w/subs.ass";
  AudioTrack music{"/m/song.mp3", 1, 12, 0, 30.0};
  const std::vector<NarrationClip> one = {narr("/n/a.wav", 2.5, 1, 1)};
  const std::string graph = *final_audio_graph(std::nullopt, one, false);
  NarrationClip voice = narr("/n/v.wav", 4, 2, 1);
  voice.in_point = 1.5;
  struct Case {
    const char* name;
    std::optional<AudioTrack> music;
    std::optional<fs::path> subs;
    std::vector<NarrationClip> narration;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt, std::nullopt, {}, in + " -af " + loud + " " + audio + " -c:v copy " + tail},
      {"subtitles only", std::nullopt, subs, {}, in + " -af " + loud + " " + audio + " -vf ass=/w/subs.ass " + x264 + " " + tail},
      {"narration", std::nullopt, std::nullopt, one,
       in + " -protocol_whitelist file -i file:/n/a.wav -filter_complex " + graph + ";[a]" + loud +
           "[aout] -map 0:v -c:v copy -map [aout] " + audio + " " + tail},
      {"narration and subtitles", std::nullopt, subs, one,
       in + " -protocol_whitelist file -i file:/n/a.wav -filter_complex [0:v]ass=/w/subs.ass[v];" + graph + ";[a]" + loud +
           "[aout] -map [v] " + x264 + " -map [aout] " + audio + " " + tail},
      {"music with in-point and length before narration", music, std::nullopt, one,
       in + " -ss 12.000 -t 30.000 -protocol_whitelist file -i file:/m/song.mp3 -protocol_whitelist file -i file:/n/a.wav"
            " -filter_complex " + *final_audio_graph(music, one, false) + ";[a]" + loud + "[aout] -map 0:v -c:v copy -map [aout] " +
           audio + " " + tail},
      {"a voice-over trimmed at both ends plays its kept part only", std::nullopt, std::nullopt, {voice},
       in + " -ss 1.500 -t 2.000 -protocol_whitelist file -i file:/n/v.wav -filter_complex " +
           *final_audio_graph(std::nullopt, {voice}, false) + ";[a]" + loud + "[aout] -map 0:v -c:v copy -map [aout] " + audio + " " + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(final_mix_args("/w/film.mp4", "/o/out.mp4", c.music, c.subs, c.narration, false)), c.args) << c.name;
  }
  // The option value's escapes first, then the graph's: every special character reaches the filter.
  EXPECT_EQ(subtitle_filter("/a'b:c,d\\e[f];/s.ass"), "ass=/a\\\\\\'b\\\\:c\\,d\\\\\\\\e\\[f\\]\\;/s.ass");
}

// ---- through the dispatcher ----

struct Progress {
  std::mutex mu;
  std::vector<json> seen;
  platform::events::ListenerId id;
  Progress() {
    id = platform::events::listen("export-progress", [this](const json& p) {
      std::lock_guard lock(mu);
      seen.push_back(p);
    });
  }
  ~Progress() { platform::events::unlisten(id); }
  std::vector<json> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

json probe(const fs::path& file) {
  auto out = platform::run_process({{"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-show_format",
                                     media::ffmpeg_input(file)},
                                    {}, {}, {}});
  if (!out) return nullptr;
  return json::parse(out->out, nullptr, false);
}

json stream_of(const json& probed, const std::string& type) {
  for (const auto& s : probed.value("streams", json::array()))
    if (s.value("codec_type", "") == type) return s;
  return nullptr;
}

double number(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// ffmpeg's report on the film's sound between `from` and `to` seconds through `filter`: the
// first number after `key` in its error output.
std::optional<double> measure(const fs::path& film, double from, double to, const std::string& filter, const std::string& key) {
  auto out = platform::run_process({{"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-ss", three_decimals(from), "-t",
                                     three_decimals(to - from), "-i", media::ffmpeg_input(film), "-vn", "-af", filter,
                                     "-f", "null", "-"},
                                    {}, {}, {}});
  if (!out) return std::nullopt;
  const auto at = out->err.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  std::smatch m;
  const std::string rest = out->err.substr(at + key.size(), 40);
  if (!std::regex_search(rest, m, std::regex("-?[0-9]+(\\.[0-9]+)?"))) return std::nullopt;
  return number(m.str());
}

// Mean level in dB of the band around `hz`.
std::optional<double> band_level(const fs::path& film, double from, double to, int hz) {
  return measure(film, from, to, "bandpass=f=" + std::to_string(hz) + ":width_type=q:width=8,volumedetect", "mean_volume:");
}

// The share of near-white pixels in the lower third of the frame at `t`.
double white_share(const fs::path& film, double t) {
  auto out = platform::run_process({{"ffmpeg", "-nostdin", "-v", "error", "-ss", three_decimals(t), "-i",
                                     media::ffmpeg_input(film), "-frames:v", "1", "-vf", "crop=iw:ih/3:0:ih*2/3,format=gray",
                                     "-f", "rawvideo", "-"},
                                    {}, {}, {}});
  if (!out || out->out.empty()) return -1;
  std::size_t white = 0;
  for (unsigned char b : out->out) white += b > 200;
  return static_cast<double>(white) / static_cast<double>(out->out.size());
}

// The mean blue value of the upper half of the frame at `t`.
double mean_blue(const fs::path& film, double t) {
  auto out = platform::run_process({{"ffmpeg", "-nostdin", "-v", "error", "-ss", three_decimals(t), "-i",
                                     media::ffmpeg_input(film), "-frames:v", "1", "-vf", "crop=iw:ih/2:0:0,format=rgb24",
                                     "-f", "rawvideo", "-"},
                                    {}, {}, {}});
  if (!out || out->out.size() < 3) return -1;
  double sum = 0;
  for (std::size_t i = 2; i < out->out.size(); i += 3) sum += static_cast<unsigned char>(out->out[i]);
  return sum / static_cast<double>(out->out.size() / 3);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sources: two solid blue videos with a 440 Hz tone (30 fps at 48 kHz, 25 fps at 96 kHz), a
// dark photo, a 1 kHz narration at 96 kHz and a 200 Hz music track at 44.1 kHz.
struct Media {
  test::TempDir tmp;
  fs::path src, v30, v25, photo, voice, song;
  bool ok = false;
  Media() {
    src = tmp.path() / "src";
    fs::create_directories(src);
    v30 = src / "blue30.mp4";
    v25 = src / "blue25.mp4";
    photo = src / "dark.png";
    voice = src / "voice.wav";
    song = src / "song.wav";
    auto video = [](const fs::path& out, int rate, const std::string& sample_rate) {
      return test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=320x180:rate=" + std::to_string(rate) + ":duration=2",
                               "-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=" + sample_rate, "-c:v", "libx264", "-preset",
                               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", media::ffmpeg_input(out)});
    };
    ok = video(v30, 30, "48000") && video(v25, 25, "96000") &&
         test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x303030:size=200x200", "-frames:v", "1", media::ffmpeg_input(photo)}) &&
         test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=1000:duration=1:sample_rate=96000", "-c:a", "pcm_s16le",
                           media::ffmpeg_input(voice)}) &&
         test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=200:duration=8:sample_rate=44100", "-c:a", "pcm_s16le",
                           media::ffmpeg_input(song)});
  }
};

Media& media_files() {
  static Media m;
  return m;
}

json clip(const fs::path& p, double start, double end) { return {{"path", p.string()}, {"start", start}, {"end", end}}; }

TEST(ExportTimeline, AFilmWithSubtitlesNarrationAndDuckedMusic) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Media& m = media_files();
  ASSERT_TRUE(m.ok);
  test::TempDir tmp;
  // Quotes, colons, commas and brackets in the data folder reach the concat list and the
  // subtitle filter.
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "da't:a,[1];");
  const fs::path films = tmp.path() / "films";
  fs::create_directories(films);
  const fs::path out = films / "trip.mp4";

  json reframed = clip(m.v25, 0, 1.5);
  reframed["reframe"] = {{"keyframes", json::array({{{"t", 0}, {"cx", 0.3}, {"cy", 0.5}}, {{"t", 1.5}, {"cx", 0.7}, {"cy", 0.4}}})},
                         {"cropW", 0.5},
                         {"cropH", 0.6}};
  json req = {{"clips", json::array({clip(m.v30, 0.5, 1.5), clip(m.photo, 0, 1), reframed})},
              {"out", out.string()},
              {"resolution", 240},
              {"audio", {{"path", m.song.string()}, {"gain", 0.5}}},
              {"narration", json::array({{{"path", m.voice.string()}, {"start", 2.0}, {"dur", 1.0}}})},
              {"duck", true},
              {"burnSubtitles", true},
              {"subtitles", json::array({{{"start", 0.2}, {"end", 0.9}, {"text", " Hello, world "}},
                                         {{"start", 1.2}, {"end", 1.9}, {"text", "你好世界"}},
                                         {{"start", 2.3}, {"end", 3.0}, {"text", "שלום עולם مرحبا"}}})}};
  Progress progress;
  auto answer = test::dispatch_json("export_timeline", {{"req", req}}, ctx);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, out.string());

  // The stages in order, the segments and the mix reporting their own progress (burning subtitles
  // re-encodes the film); the share of the work done only grows, from 0 to 1.
  const std::vector<json> events = progress.take();
  std::vector<json> stages;
  std::vector<double> fractions;
  for (const json& e : events) {
    json bare = e;
    fractions.push_back(bare["fraction"].get<double>());
    bare.erase("fraction");
    if (stages.empty() || bare != stages.back()) stages.push_back(bare);
  }
  auto stage = [](std::uint64_t d, const char* s) { return json{{"done", d}, {"total", 3}, {"stage", s}}; };
  EXPECT_EQ(stages, (std::vector<json>{stage(0, "trim"), stage(1, "trim"), stage(2, "trim"), stage(3, "concat"),
                                       stage(3, "compose"), stage(3, "done")}));
  ASSERT_GE(events.size(), 7u) << "the mix reports its progress";
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  const auto mixing = std::find_if(events.begin(), events.end(), [](const json& e) { return e["stage"] == "compose"; });
  ASSERT_NE(mixing, events.end());
  EXPECT_GT(fractions[fractions.size() - 2] - fractions[mixing - events.begin()], 0.2)
      << "the re-encode is a large share of the work";
  // Only the film and its subtitles stay; the work folder is gone.
  EXPECT_EQ(names_in(films), (std::vector<std::string>{"trip.mp4", "trip.srt"}));
  EXPECT_EQ(names_in(*ctx.dirs.local_data() / "export"), std::vector<std::string>{});
  EXPECT_EQ(*util::read_file(films / "trip.srt"),
            "1\n00:00:00,200 --> 00:00:00,900\nHello, world\n\n2\n00:00:01,200 --> 00:00:01,900\n你好世界\n\n"
            "3\n00:00:02,300 --> 00:00:03,000\nשלום עולם مرحبا\n\n");

  const json p = probe(out);
  const json v = stream_of(p, "video"), a = stream_of(p, "audio");
  ASSERT_TRUE(v.is_object() && a.is_object()) << p.dump();
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 428);
  EXPECT_EQ(v["height"], 240);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_NEAR(number(v["duration"].get<std::string>()), 3.5, 1.0 / 30 + 1e-6);
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], 2);

  // The pictures in timeline order: blue, the dark photo, blue again.
  EXPECT_GT(mean_blue(out, 0.5), 150);
  EXPECT_LT(mean_blue(out, 1.5), 80);
  EXPECT_GT(mean_blue(out, 2.75), 150);

  // Each cue is drawn while it lasts, in every script; nothing is drawn between cues.
  const double blank = white_share(out, 3.3);
  EXPECT_LT(blank, 0.0002);
  for (double t : {0.55, 1.55, 2.65}) EXPECT_GT(white_share(out, t), 0.001) << "no subtitle at " << t;

  // Loudness: -14 LUFS integrated, true peak under -1 dBTP.
  const auto integrated = measure(out, 0, 3.5, "ebur128=peak=true", "I:");
  const auto peak = measure(out, 0, 3.5, "ebur128=peak=true", "Peak:");
  ASSERT_TRUE(integrated && peak);
  EXPECT_NEAR(*integrated, -14, 1.5);
  EXPECT_LT(*peak, -1.0);

  // The clip's own tone plays under the first clip and not under the photo; the narration from
  // 2 s to 3 s; the music is lowered meanwhile.
  const auto tone_clip = band_level(out, 0.2, 0.8, 440), tone_photo = band_level(out, 1.2, 1.8, 440);
  const auto voice_in = band_level(out, 2.15, 2.85, 1000), voice_out = band_level(out, 0.2, 1.8, 1000);
  const auto music_open = band_level(out, 1.2, 1.8, 200), music_ducked = band_level(out, 2.15, 2.85, 200);
  const auto tone_96k = band_level(out, 2.1, 3.4, 440);
  ASSERT_TRUE(tone_clip && tone_photo && voice_in && voice_out && music_open && music_ducked && tone_96k);
  EXPECT_GT(*tone_96k - *tone_photo, 15);
  EXPECT_GT(*tone_clip - *tone_photo, 15);
  EXPECT_GT(*voice_in - *voice_out, 20);
  EXPECT_GT(*music_open - *music_ducked, 6);
}

// Mounts a small tmpfs for the life of the value (root only; otherwise `mounted` is false).
using test::SmallFs;

TEST(ExportTimeline, BadRequestsFailClearlyAndLeaveTheEarlierFilm) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Media& m = media_files();
  ASSERT_TRUE(m.ok);
  test::TempDir tmp;
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path films = tmp.path() / "films";
  fs::create_directories(films);
  const fs::path not_media = films / "notes.mp4";
  ASSERT_TRUE(util::write_file(not_media, "not a video"));
  SmallFs full(tmp.path() / "full", "size=8k");
  SmallFs ro(tmp.path() / "ro", "size=8k", MS_RDONLY);
  const std::string d30 = three_decimals(media::probe_video(m.v30)->duration.value_or(0));

  const std::string iv = "invalid args `req` for command `export_timeline`: ";
  const json photo = clip(m.photo, 0, 0.5);
  auto with = [&](json changes) {
    json r = {{"clips", json::array({photo})}, {"out", (films / "film.mp4").string()}, {"resolution", 240}};
    for (auto& [k, v] : changes.items()) r[k] = v;
    return json{{"req", r}};
  };
  struct Case {
    const char* name;
    json payload;
    std::string error;  // the answer, or its beginning when `prefix`
    bool prefix = false;
    fs::path out = {};  // where the earlier film stands (default films/film.mp4)
    bool needs_mount = false;
    bool hung_ffmpeg = false;  // an ffmpeg that stands still, stopped by its no-progress limit
  };
  const fs::path hang = tmp.path() / "ffmpeg";
  ASSERT_TRUE(util::write_file(hang, "#!/bin/sh\nexec sleep 1000\n"));
  fs::permissions(hang, fs::perms::owner_all);
  const std::vector<Case> cases = {
      {"no request", json::object(), iv + "command export_timeline missing required key req"},
      {"no out", {{"req", {{"clips", json::array()}}}}, iv + "missing field `out`"},
      {"wrong type", with({{"resolution", "1080"}}), iv + "invalid type: string \"1080\", expected u32"},
      {"wrong clip field", with({{"clips", json::array({{{"path", "x"}, {"start", "0"}, {"end", 1}}})}}),
       iv + "invalid type: string \"0\", expected f64"},
      {"empty timeline", with({{"clips", json::array()}}), "时间线为空"},
      {"missing source", with({{"clips", json::array({photo, clip(films / "gone.mp4", 0, 1)})}}),
       "处理切片失败 " + (films / "gone.mp4").string() + "：", true},
      {"not media", with({{"clips", json::array({clip(not_media, 0, 1)})}}), "处理切片失败 " + not_media.string() + "：", true},
      {"range past the end", with({{"clips", json::array({clip(m.v30, 1, 5)})}}),
       "The clip " + m.v30.string() + " runs from 1.000 s to 5.000 s, outside its source (0 to " + d30 + " s)."},
      {"negative start", with({{"clips", json::array({clip(m.v30, -1, 1)})}}),
       "The clip " + m.v30.string() + " runs from -1.000 s to 1.000 s, outside its source (0 to " + d30 + " s)."},
      {"output is a source", with({{"out", m.song.string()}, {"audio", {{"path", m.song.string()}}}}),
       "The output file is one of the sources: " + m.song.string(), false, m.song},
      {"output folder missing", with({{"out", (films / "nowhere" / "f.mp4").string()}}),
       "The output folder does not exist: " + (films / "nowhere").string(), false, films / "nowhere" / "f.mp4"},
      {"read-only folder", with({{"out", (ro.dir / "f.mp4").string()}}),
       "The film cannot be written to " + ro.dir.string() + ": Read-only file system", false, ro.dir / "f.mp4", true},
      {"full disk", with({{"out", (full.dir / "f.mp4").string()}, {"clips", json::array({clip(m.v30, 0, 2)})}}), "合成失败：",
       true, full.dir / "f.mp4", true},
      {"missing narration", with({{"narration", json::array({{{"path", (films / "gone.wav").string()}, {"start", 0}, {"dur", 0.2}}})},
                                  {"subtitles", json::array({{{"start", 0}, {"end", 1}, {"text", "hi"}}})}}),
       "合成失败：", true},
      {"hung ffmpeg", with({{"clips", json::array({clip(m.v30, 0, 1)})}}),
       "处理切片失败 " + m.v30.string() + "：ffmpeg timed out: no progress for 100 ms", false, {}, false, true},
  };
  const std::string earlier = "the earlier film";
  for (const auto& c : cases) {
    if (c.needs_mount && !(full.mounted && ro.mounted)) continue;
    const fs::path out = c.out.empty() ? films / "film.mp4" : c.out;
    const bool can_write = fs::exists(out.parent_path()) && c.out != ro.dir / "f.mp4";
    if (can_write && c.out != m.song) {
      ASSERT_TRUE(util::write_file(out, earlier));
    }
    const auto before = can_write ? names_in(out.parent_path()) : std::vector<std::string>{};
    Progress progress;
    const media::MediaTools saved = media::default_media_tools();
    if (c.hung_ffmpeg) {
      media::MediaTools hung = saved;
      hung.ffmpeg = hang.string();
      hung.stall_limit = std::chrono::milliseconds(100);
      media::set_default_media_tools(hung);
    }
    auto r = test::dispatch_json("export_timeline", c.payload, ctx);
    media::set_default_media_tools(saved);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Nothing overwritten and nothing left behind: no film part, no subtitle file, no work folder.
    if (can_write) {
      if (c.out != m.song) {
        EXPECT_EQ(*util::read_file(out), earlier) << c.name;
      }
      EXPECT_EQ(names_in(out.parent_path()), before) << c.name;
    }
    EXPECT_EQ(names_in(*ctx.dirs.local_data() / "export"), std::vector<std::string>{}) << c.name;
    if (c.error.starts_with("invalid args") || c.error == "时间线为空") {
      EXPECT_TRUE(progress.take().empty()) << c.name;
    }
  }
  EXPECT_TRUE(media_files().ok);  // the song used as an output is still the song
  EXPECT_TRUE(media::has_audio_stream(m.song));
}

// Photos in the formats cameras and phones write are stills whatever ffprobe calls their
// length (0.04 s for a JPEG, 0.1 s for a GIF, none for a HEIC it cannot read): each lasts its
// clip. A video end that overruns its file by rounding is kept inside the file; a start at the
// end is still refused, and a photo nothing can decode fails with its name and a log line.
TEST(ExportTimeline, CameraStillsAndRangesThatOverrunByRounding) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Media& m = media_files();
  ASSERT_TRUE(m.ok);
  test::TempDir tmp;
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path jpeg = tmp.path() / "IMG_0001.JPG", gif = tmp.path() / "a.gif", webp = tmp.path() / "a.webp",
                 heic = tmp.path() / "IMG_0002.HEIC", broken = tmp.path() / "broken.heic";
  ASSERT_TRUE(test::make_photo(jpeg, 320, 240) && test::set_exif_orientation(jpeg, 6));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=0.5", media::ffmpeg_input(gif)}));
  ASSERT_TRUE(test::make_photo(webp, 96, 64));
  ASSERT_EQ(test::make_heic(heic, 96, 64), "");
  const std::string whole = *util::read_file(heic);
  ASSERT_TRUE(util::write_file(broken, whole.substr(0, whole.size() / 3)));
  const double d = *media::probe_video(m.v30)->duration;
  const fs::path out = tmp.path() / "film.mp4";
  auto request = [&](json clips) { return json{{"req", {{"clips", clips}, {"out", out.string()}, {"resolution", 240}}}}; };

  auto film = test::dispatch_json(
      "export_timeline",
      request({clip(jpeg, 0, 1), clip(gif, 0, 1), clip(webp, 0, 1), clip(heic, 0, 1), clip(m.v30, d - 1, d + 0.05)}), ctx);
  ASSERT_TRUE(film) << film.error();
  const auto info = media::probe_video(out);
  ASSERT_TRUE(info && info->duration);
  EXPECT_NEAR(*info->duration, 5.0, 0.1);
  EXPECT_NEAR(*info->fps, 30, 0.01);  // the video's rate, though the stills come first

  test::LogCapture log("tolvane_lib::export");
  struct Case {
    json clips;
    std::string error;
  };
  const Case cases[] = {
      {json::array({clip(jpeg, 0, 1), clip(m.v30, d, d + 0.05)}),
       "The clip " + m.v30.string() + " runs from " + three_decimals(d) + " s to " + three_decimals(d + 0.05) +
           " s, outside its source (0 to " + three_decimals(d) + " s)."},
      {json::array({clip(jpeg, 0, 1), clip(broken, 0, 1)}), "处理切片失败 " + broken.string() + "：the photo cannot be decoded"},
  };
  for (const auto& c : cases) {
    auto r = test::dispatch_json("export_timeline", request(c.clips), ctx);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(log.count_containing(c.error), 1) << c.error;
  }
}

}  // namespace
}  // namespace tolvane::exporter

namespace tolvane::exporter {
namespace {

// Two exports started together render side by side in their own work folders; a clip whose
// end is not after its start still gives a tenth of a second.
TEST(ExportTimeline, TwoExportsAtOnceBothFinish) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Media& m = media_files();
  ASSERT_TRUE(m.ok);
  test::TempDir tmp;
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
  std::vector<std::promise<Result<std::string>>> answers(2);
  const std::vector<fs::path> outs = {tmp.path() / "a.mp4", tmp.path() / "b.mp4"};
  const std::vector<json> clips = {json::array({clip(m.photo, 0, 0)}), json::array({clip(m.v30, 0.5, 1.5)})};
  for (std::size_t i = 0; i < 2; ++i) {
    platform::shell::Invocation inv;
    inv.command = "export_timeline";
    inv.payload = {{"req", {{"clips", clips[i]}, {"out", outs[i].string()}, {"resolution", 240}}}};
    inv.respond = [&answers, i](Result<std::string> r) { answers[i].set_value(std::move(r)); };
    ASSERT_TRUE(app::invoke_handler(std::move(inv), ctx));
  }
  const std::vector<double> lengths = {0.1, 1.0};
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = answers[i].get_future().get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r), outs[i].string());
    const json v = stream_of(probe(outs[i]), "video");
    ASSERT_TRUE(v.is_object());
    EXPECT_NEAR(number(v["duration"].get<std::string>()), lengths[i], 1.0 / 30 + 1e-6);
  }
  EXPECT_EQ(names_in(*ctx.dirs.local_data() / "export"), std::vector<std::string>{});
}

// A listener that takes its time over the first clip's start holds up no other segment: the
// next clip renders meanwhile.
TEST(ExportTimeline, AListenerThatWaitsHoldsUpNoOtherSegment) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "segments render one at a time here";
  Media& m = media_files();
  ASSERT_TRUE(m.ok);
  test::TempDir tmp;
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path exports = *ctx.dirs.local_data() / "export";
  auto second_segment_begun = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(exports, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(segment_name(1))) return true;
    }
    return false;
  };
  std::atomic<bool> first = true, second_rendered_meanwhile = false;
  const auto id = platform::events::listen("export-progress", [&](const json&) {
    if (!first.exchange(false)) return;
    // Waits for the second segment, or gives up well after it would have begun.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!second_segment_begun() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    second_rendered_meanwhile = second_segment_begun();
  });
  const fs::path out = tmp.path() / "two.mp4";
  const json req = {{"clips", json::array({clip(m.v30, 0, 1), clip(m.v30, 0.5, 1.5)})}, {"out", out.string()}, {"resolution", 240}};
  auto answer = test::dispatch_json("export_timeline", {{"req", req}}, ctx);
  platform::events::unlisten(id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(second_rendered_meanwhile) << "the second segment waited for a listener of the first one's start";
}

// The film's decoded sound (mono, 48 kHz, through `filter`) as samples.
std::vector<std::int16_t> decoded_sound(const fs::path& film, const std::string& filter) {
  auto out = platform::run_process({{"ffmpeg", "-nostdin", "-v", "error", "-i", media::ffmpeg_input(film), "-vn", "-af",
                                     filter, "-ac", "1", "-ar", "48000", "-f", "s16le", "-"},
                                    {}, {}, {}});
  std::vector<std::int16_t> s;
  if (!out) return s;
  s.resize(out->out.size() / 2);
  std::memcpy(s.data(), out->out.data(), s.size() * 2);
  return s;
}

// The film's frames, each as its mean luma.
std::vector<double> frame_lumas(const fs::path& film) {
  auto out = platform::run_process({{"ffmpeg", "-nostdin", "-v", "error", "-i", media::ffmpeg_input(film), "-vf",
                                     "scale=8:8,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo", "-"},
                                    {}, {}, {}});
  std::vector<double> lumas;
  if (!out) return lumas;
  for (std::size_t i = 0; i + 64 <= out->out.size(); i += 64) {
    double sum = 0;
    for (std::size_t k = 0; k < 64; ++k) sum += static_cast<unsigned char>(out->out[i + k]);
    lumas.push_back(sum / 64);
  }
  return lumas;
}

// A long timeline of short photo and video clips, with and without sound and of lengths that
// are and are not whole frames: the sound must stay with the picture to the end. A white clip
// late in the timeline beeps at 3 kHz 0.1 s after its first frame.
TEST(ExportTimeline, ManyShortClipsKeepTheSoundWithThePicture) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  test::TempDir tmp;
  const fs::path photo = tmp.path() / "photo.png", hum = tmp.path() / "hum.mp4", mute = tmp.path() / "mute.mp4",
                 beep = tmp.path() / "beep.mp4";
  auto video = [](const fs::path& out, const std::string& colour, std::optional<std::string> sound) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", "color=c=" + colour + ":size=64x36:rate=30:duration=1"};
    if (sound) a.insert(a.end(), {"-f", "lavfi", "-i", *sound, "-c:a", "aac"});
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest",
                       media::ffmpeg_input(out)});
    return test::run_ffmpeg(a);
  };
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=0x202020:size=64x64", "-frames:v", "1",
                                media::ffmpeg_input(photo)}));
  // A quiet low hum at 44.1 kHz, so that the kept sound is resampled.
  ASSERT_TRUE(video(hum, "blue", "aevalsrc=0.05*sin(2*PI*100*t):s=44100:d=1"));
  ASSERT_TRUE(video(mute, "0x400000", std::nullopt));
  ASSERT_TRUE(video(beep, "white", "aevalsrc=if(gte(t\\,0.5)\\,0.5*sin(2*PI*3000*t)\\,0):s=48000:d=1"));

  const fs::path sources[] = {photo, hum, mute};
  const double lengths[] = {0.1, 0.123, 0.2, 0.15, 0.3, 0.133, 0.25};
  constexpr std::size_t kClips = 60, kBeep = 52;
  json clips = json::array();
  for (std::size_t i = 0; i < kClips; ++i) {
    if (i == kBeep) {
      clips.push_back(clip(beep, 0.4, 0.7));
    } else {
      const double start = (i % 4) * 0.1;
      clips.push_back(clip(sources[i % 3], start, start + lengths[i % 7]));
    }
  }
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path out = tmp.path() / "long.mp4";
  auto answer = test::dispatch_json(
      "export_timeline", {{"req", {{"clips", clips}, {"out", out.string()}, {"resolution", 240}, {"keepSourceAudio", true}}}},
      ctx);
  ASSERT_TRUE(answer) << answer.error();

  const std::vector<double> lumas = frame_lumas(out);
  const std::vector<std::int16_t> sound = decoded_sound(out, "highpass=f=2000,highpass=f=2000");
  ASSERT_FALSE(lumas.empty());
  ASSERT_FALSE(sound.empty());
  const double picture = static_cast<double>(lumas.size()) / 30, heard = static_cast<double>(sound.size()) / 48000;
  EXPECT_NEAR(heard, picture, 1024.0 / 48000) << "picture " << picture << " s, sound " << heard << " s";

  const auto white = std::find_if(lumas.begin(), lumas.end(), [](double l) { return l > 200; });
  ASSERT_NE(white, lumas.end());
  const double seen = static_cast<double>(white - lumas.begin()) / 30;
  int peak = 0;
  for (auto x : sound) peak = std::max(peak, std::abs(static_cast<int>(x)));
  ASSERT_GT(peak, 1000);
  const auto onset = std::find_if(sound.begin(), sound.end(), [peak](std::int16_t x) { return std::abs(x) * 2 > peak; });
  const double beep_at = static_cast<double>(onset - sound.begin()) / 48000;
  EXPECT_NEAR(beep_at - seen, 0.1, 1.0 / 30) << "white clip at " << seen << " s, its beep at " << beep_at << " s";
}

TEST(ExportTimeline, CutsFallOnTheFramesOfTheExactTimeline) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  test::TempDir tmp;
  const fs::path dark = tmp.path() / "dark.mp4", light = tmp.path() / "light.mp4";
  for (const auto& [file, colour] : {std::pair{dark, "black"}, std::pair{light, "white"}}) {
    ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=64x36:rate=25:duration=2",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                  media::ffmpeg_input(file)}));
  }
  // Twelve half-second cuts at 25 frames a second, dark and light in turn: 6 s, 150 frames.
  json clips = json::array();
  for (int k = 0; k < 12; ++k) clips.push_back(clip(k % 2 ? light : dark, 0.5, 1.0));
  app::CommandContext ctx;
  ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
  const fs::path out = tmp.path() / "cuts.mp4";
  auto answer = test::dispatch_json(
      "export_timeline", {{"req", {{"clips", clips}, {"out", out.string()}, {"resolution", 240}}}}, ctx);
  ASSERT_TRUE(answer) << answer.error();
  const std::vector<double> lumas = frame_lumas(out);
  EXPECT_EQ(lumas.size(), 150u);
  // Every cut within half a frame of k × 0.5 s: on frame round(k × 12.5).
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < lumas.size(); ++i) {
    if ((lumas[i] > 128) != (lumas[i - 1] > 128)) cuts.push_back(i);
  }
  std::vector<std::size_t> want;
  for (int k = 1; k < 12; ++k) want.push_back(static_cast<std::size_t>(std::lround(k * 12.5)));
  EXPECT_EQ(cuts, want);
}

// Cuts of clips at other rates (and of a variable-rate one), at in-points off the second, between
// two clips of the film's own rate: every film holds exactly the frames planned from the
// cumulative timeline, each cut begins on its planned frame (every source has a grey level of
// its own), the sound lasts as long as the picture within a frame, and the last clip's white
// flash is heard with its beep.
TEST(ExportTimeline, MixedRatesHoldTheirPlannedFramesAndStayInStep) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  test::TempDir tmp;
  // A flat picture of grey level `level` at `rate` with `sound`, lasting `seconds`.
  auto make = [&](const std::string& name, int level, const std::string& rate, double seconds, const std::string& sound,
                  std::vector<std::string> extra = {}) {
    const fs::path out = tmp.path() / name;
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%02x%02x%02x", level, level, level);
    const std::string d = std::to_string(seconds);
    std::vector<std::string> a = {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=64x36:rate=" + rate + ":duration=" + d,
                                  "-f", "lavfi", "-i", sound + ":d=" + d};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                       media::ffmpeg_input(out)});
    EXPECT_TRUE(test::run_ffmpeg(a)) << name;
    return out;
  };
  const std::string hum = "aevalsrc=0.05*sin(2*PI*100*t):s=44100";
  struct Source {
    fs::path file;
    int level;
    double in[2];  // the in-points of its two cuts
  };
  const Source sources[] = {
      {make("s24.mp4", 40, "24", 3, hum), 40, {0.5, 1.3}},
      {make("s25.mp4", 70, "25", 3, hum), 70, {0.7, 1.9}},
      {make("s30.mp4", 100, "30", 3, hum), 100, {0.3, 1.1}},
      {make("s50.mp4", 130, "50", 3, hum), 130, {0.9, 1.7}},
      // Frames 1/59.94 and 3/59.94 s apart in turn: 29.97 a second on average.
      {make("vfr.mp4", 160, "60000/1001", 3, hum, {"-vf", "select='lt(mod(n,4),2)'", "-fps_mode", "vfr"}), 160, {0.45, 1.25}},
  };
  struct Film {
    const char* rate;
    double fps;
  };
  for (const Film& film : {Film{"30000/1001", 29.97}, Film{"60000/1001", 59.94}, Film{"25", 25}, Film{"30", 30}}) {
    const std::string label = "a " + std::to_string(film.fps) + " fps film";
    // Grey at the film's rate first (it sets the rate), two cuts of every source, a white flash
    // that beeps last.
    json clips = json::array({clip(make("first.mp4", 190, film.rate, 1, hum), 0, 0.5)});
    std::vector<int> levels = {190};
    for (int round = 0; round < 2; ++round) {
      for (const Source& src : sources) {
        clips.push_back(clip(src.file, src.in[round], src.in[round] + 0.5));
        levels.push_back(src.level);
      }
    }
    clips.push_back(clip(make("flash.mp4", 255, film.rate, 1, "sine=f=3000:sample_rate=48000"), 0, 0.5));
    levels.push_back(255);
    const std::vector<std::int64_t> planned = timeline_frames(std::vector<double>(clips.size(), 0.5), film.fps);

    app::CommandContext ctx;
    ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
    const fs::path out = tmp.path() / "mixed.mp4";
    auto answer = test::dispatch_json("export_timeline",
                                      {{"req", {{"clips", clips}, {"out", out.string()}, {"resolution", 240}}}}, ctx);
    ASSERT_TRUE(answer) << label << ": " << answer.error();

    // Each frame is taken for the clip whose grey level it is nearest to (16 + level × 219 / 255
    // in the film's luma), and the clips' runs must start on their planned frames.
    const std::vector<double> lumas = frame_lumas(out);
    std::vector<std::size_t> owner;
    for (const double l : lumas) {
      std::size_t best = 0;
      for (std::size_t k = 1; k < levels.size(); ++k) {
        auto y = [&](std::size_t i) { return std::abs(16 + levels[i] * 219.0 / 255 - l); };
        if (y(k) < y(best)) best = k;
      }
      owner.push_back(best);
    }
    std::vector<std::int64_t> want, got;
    std::int64_t at = 0;
    for (std::size_t k = 0; k < planned.size(); ++k) {
      want.push_back(at);
      at += planned[k];
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < owner.size() && k < levels.size(); ++i) {
      if (levels[owner[i]] != levels[k]) continue;
      got.push_back(static_cast<std::int64_t>(i));
      while (i + 1 < owner.size() && levels[owner[i + 1]] == levels[k]) ++i;
      ++k;
    }
    EXPECT_EQ(static_cast<std::int64_t>(lumas.size()), at) << label;
    EXPECT_EQ(got, want) << label << ": where the clips begin";

    const std::vector<std::int16_t> sound = decoded_sound(out, "anull");
    EXPECT_NEAR(static_cast<double>(sound.size()) / 48000, static_cast<double>(lumas.size()) / film.fps, 1 / film.fps)
        << label << ": sound and picture lengths";
    const std::vector<std::int16_t> beep = decoded_sound(out, "highpass=f=2000,highpass=f=2000");
    int peak = 0;
    for (auto x : beep) peak = std::max(peak, std::abs(static_cast<int>(x)));
    ASSERT_GT(peak, 1000) << label;
    const auto onset = std::find_if(beep.begin(), beep.end(), [peak](std::int16_t x) { return std::abs(x) * 2 > peak; });
    EXPECT_NEAR(static_cast<double>(onset - beep.begin()) / 48000, static_cast<double>(want.back()) / film.fps, 1 / film.fps)
        << label << ": the flash and its beep";
  }
}

}  // namespace
}  // namespace tolvane::exporter
