// Every caller of a helper program gives up on one that hangs: the run ends by its limit, leaves
// no process behind, and the caller's error names the program and the file it worked on, with no
// verdict on the file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/commands.hpp"
#include "app/shell.hpp"
#include "app/updater.hpp"
#include "clip_tools/beat.hpp"
#include "clip_tools/erase.hpp"
#include "clip_tools/reframe_detect.hpp"
#include "export/preview.hpp"
#include "fixtures/media_fixtures.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/hung_helper.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "media/media.hpp"
#include "places/location.hpp"
#include "places/telemetry.hpp"
#include "share/files.hpp"
#include "speech/speech.hpp"
#include "speech/transcribe.hpp"
#include "tts/clone.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json;

// What a row's call gets: the hung helper, a short real video with sound, a folder of its own,
// the no-progress limit of the row.
struct HungRun {
  // The references point at objects of the test's loop body or, for the clip, of the test itself.
  // A HungRun is a temporary that lives for one row's call, so a call must not keep it.
  const test::HungHelper& hang;
  const fs::path& clip;
  const fs::path& dir;
  std::chrono::milliseconds stall;
  // The data folder under this root is where clip_command installs its model, so the two paths
  // have to change together.
  platform::AppDirs dirs() const { return platform::AppDirs::rooted(dir / "app"); }
  // Tools whose ffmpeg (and with `probe` ffprobe as well, under a short probe limit) is the
  // hung helper. The real ffprobe keeps its usual limit: a loaded machine may take a while.
  media::MediaTools tools(bool probe = false) const {
    // Without `probe`, ffprobe keeps its default, so a caller that probes first gets a real answer
    // and goes on to the ffmpeg step that hangs.
    media::MediaTools t;
    t.ffmpeg = hang.str();
    if (probe) {
      t.ffprobe = hang.str();
      // This limits the whole run, not the time without progress, which is why probe rows expect
      // "still running after 100 ms" and the others "no progress for".
      t.probe_limit = 100ms;
    }
    t.stall_limit = stall;
    return t;
  }
};

// Makes `tools` the process-wide ones while it lives.
struct DefaultTools {
  // Initialized before the constructor's body runs, so it holds the tools from before the change,
  // and the destructor puts those back even when the call returns early.
  media::MediaTools saved = media::default_media_tools();
  explicit DefaultTools(const media::MediaTools& tools) { media::set_default_media_tools(tools); }
  ~DefaultTools() { media::set_default_media_tools(saved); }
};

// A success turns into a text that no row expects, so a caller that wrongly succeeds fails the
// comparison with a readable message.
std::string error_of(const Status& st) { return st ? std::string("(no error)") : st.error(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

// A command run with a generated model installed where the command looks for it.
std::string clip_command(const HungRun& run, const char* command, const json& req, const char* id, const char* file,
                         bool probe = false) {
  // Has to match the data folder that run.dirs() gives the command. Each row has its own folder,
  // so two rows can install the same model: copy_file would throw on a file that is already there.
  const fs::path models = run.dir / "app" / "data" / "models";
  fs::create_directories(models / id);
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "clip-tools" / file, models / id / file);
  app::CommandContext ctx{nullptr, run.dirs()};
  ctx.model_catalogue = test::catalogue_sized_like(models);
  // The command gets no tools through its context, so they are swapped process-wide. The guard
  // lives until the return, past the dispatch.
  DefaultTools hung(run.tools(probe));
  auto r = test::dispatch(command, {{"req", req}}, ctx);
  // The outer result is empty when no command took the name. That is kept apart from the command's
  // own error, which the next line unwraps.
  if (!r) return "(not handled)";
  return error_of(*r);
}

// The programs keep their defaults here. Each speech row then puts the hung helper in place of one
// of them, and that choice decides whether extraction or recognition is the step that gives up.
speech::transcribe::TranscribeContext transcribe_context(const HungRun& run) {
  speech::transcribe::TranscribeContext ctx;
  ctx.dirs = run.dirs();
  // The path is captured by value because the context outlives this function. The file is written
  // when the model is asked for, and its content is a mere filler: the recognizer that would read
  // it is the hung helper or is not reached.
  ctx.model_file = [model = run.dir / "ggml-base.bin"] {
    (void)util::write_file(model, "weights");
    return std::optional<fs::path>(model);
  };
  ctx.extract_stall_limit = run.stall;
  ctx.whisper_stall_limit = run.stall;
  return ctx;
}

std::string transcribe(const speech::transcribe::TranscribeContext& ctx, const HungRun& run) {
  // Starts at the value the check does not accept, so the check passes only if transcribe_file
  // really sets the kind.
  auto kind = speech::transcribe::FailureKind::File;
  auto r = speech::transcribe::transcribe_file(ctx, run.clip.string(), std::nullopt, &kind);
  // Tried again by a later pass, not remembered as done.
  EXPECT_EQ(kind, speech::transcribe::FailureKind::Setup);
  return error_of(r);
}

tts::VoiceContext voice_context(const HungRun& run) {
  tts::VoiceContext ctx;
  ctx.dirs = run.dirs();
  ctx.ffmpeg = run.hang.str();
  ctx.stall_limit = run.stall;
  return ctx;
}

// Each row runs one caller against a helper that hangs and compares the whole error text, so a
// missing file name or an added verdict fails it. The checks are EXPECTs, so one bad row does not
// keep the later ones from running.
TEST(HelperLimits, EveryCallerGivesUpOnAHungHelperNamingItAndTheFile) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  test::TempDir tmp;
  // Covers code that takes its folders from the environment instead of from the row's dirs(): it
  // writes below the temporary folder too.
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) ::setenv(var, (tmp.path() / var).c_str(), 1);
  const fs::path clip = tmp.path() / "clip.mp4";
  ASSERT_TRUE(test::make_video(clip, {.seconds = 1.0, .audio = true, .size = "128x72"}));
  const std::string c = clip.string();
  // "hang" is the file name the loop gives the helper, and 100 ms is the default `stall` of a row.
  // Changing either means changing these texts.
  const std::string stalled = "hang timed out on " + c + ": no progress for 100 ms";
  // Where the real ffmpeg runs beside the hung one, a limit that it never reaches.
  const std::string stalled_long = "hang timed out on " + c + ": no progress for 5 s";
  // The 100 ms here come from probe_limit, or from the limit a row passes itself, and not from the
  // row's `stall`.
  const std::string still = "hang timed out on " + c + ": still running after 100 ms";
  // Hands every call on to the real ffmpeg but the encoder's, which reads frames from its input.
  const std::string encoder_only = "case \" $* \" in *\" pipe:0 \"*) ;; *) exec ffmpeg \"$@\" ;; esac";

  // A row that names neither `before` nor `stall` gets a helper that hangs on every call and a 100
  // ms limit. Only the erase encoder row sets both.
  const struct Row {
    const char* name;
    std::function<std::string(const HungRun&)> call;  // the caller's error text
    std::string expected;
    std::string before = {};  // the helper's first lines: by default it hangs on every call
    std::chrono::milliseconds stall = 100ms;
  } rows[] = {
      {"beat detection", [](const HungRun& r) { return error_of(clip_tools::beat::track_beats(r.tools(), r.clip)); },
       "解码音频失败：" + stalled},
      {"erase, frame rate", [](const HungRun& r) { return error_of(clip_tools::erase::probe_frame_rate(r.tools(true), r.clip)); },
       still},
      {"erase, source probe",
       [](const HungRun& r) {
         const json req = {{"path", r.clip.string()}, {"start", 0}, {"end", 1}, {"out", (r.dir / "o.mp4").string()},
                           {"mask", {{"kind", "rect"}, {"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}}};
         // With ffprobe hung as well, the command ends at its first look at the source, so the
         // text has no prefix of a later step.
         return clip_command(r, "erase_clip", req, "migan", "migan.onnx", true);
       },
       still},
      {"erase, decoder",
       [](const HungRun& r) {
         const json req = {{"path", r.clip.string()}, {"start", 0}, {"end", 1}, {"out", (r.dir / "o.mp4").string()},
                           {"mask", {{"kind", "rect"}, {"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}}};
         // The same request as the row above, but with the real ffprobe: the probe succeeds and
         // the decoder is the first to hang.
         return clip_command(r, "erase_clip", req, "migan", "migan.onnx");
       },
       "拆帧失败：" + stalled},
      {"erase, encoder",
       [](const HungRun& r) {
         const json req = {{"path", r.clip.string()}, {"start", 0}, {"end", 1}, {"out", (r.dir / "o.mp4").string()},
                           {"mask", {{"kind", "rect"}, {"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}}};
         // The helper passes the decoder's call to the real ffmpeg, so frames do arrive and only
         // the encoder hangs. The 5 s apply to both, which leaves the real decoder time to start
         // on a loaded machine.
         return clip_command(r, "erase_clip", req, "migan", "migan.onnx");
       },
       "回编码失败：" + stalled_long, encoder_only, 5s},
      {"reframe, frames",
       [](const HungRun& r) {
         const json req = {{"path", r.clip.string()}, {"start", 0}, {"end", 1}, {"aspect", "9:16"}};
         return clip_command(r, "reframe_clip", req, "yolox", "yolox.onnx");
       },
       "重构图：拆帧失败：" + stalled},
      {"reframe, source probe",
       [](const HungRun& r) {
         const json req = {{"path", r.clip.string()}, {"start", 0}, {"end", 1}, {"aspect", "9:16"}};
         return clip_command(r, "reframe_clip", req, "yolox", "yolox.onnx", true);
       },
       still},
      {"reframe, no-picture check",
       [](const HungRun& r) { return clip_tools::reframe::no_picture_failure(r.tools(true)); },
       "hang timed out: still running after 100 ms"},
      {"preview proxy",
       [](const HungRun& r) {
         // preview_transcode takes no tools as an argument, so the hung ones must be the default
         // during the call.
         DefaultTools hung(r.tools());
         return error_of(exporter::preview_transcode(r.dirs(), r.clip.string()));
       },
       "Couldn't convert this video for playback: " + stalled},
      {"speech, sound probe",
       [](const HungRun& r) {
         // Takes the probe program and its limit directly, so the 100 ms are written here and must
         // agree with `still`.
         return error_of(speech::has_audio_stream(platform::system_process_runner(), r.hang.str(), r.clip.string(), 100ms));
       },
       still},
      {"speech, extraction",
       [](const HungRun& r) {
         auto ctx = transcribe_context(r);
         ctx.ffmpeg = r.hang.str();
         return transcribe(ctx, r);
       },
       stalled},
      {"speech, recognition",
       [](const HungRun& r) {
         auto ctx = transcribe_context(r);
         // Extraction runs first and has to succeed for the recognizer to start, so ffmpeg stays
         // the real one. The error still names the clip, not the extracted sound.
         ctx.whisper_cli = r.hang.str();
         ctx.extract_stall_limit = 30s;  // the real ffmpeg's
         return transcribe(ctx, r);
       },
       stalled},
      {"voice, reference", [](const HungRun& r) { return error_of(tts::transcode_reference(voice_context(r), r.clip)); },
       "参考音转码失败：" + stalled},
      {"voice, clone import", [](const HungRun& r) { return error_of(tts::tts_set_clone(voice_context(r), r.clip.string())); },
       "Could not convert the voice sample: " + stalled},
      {"places, location probe",
       [](const HungRun& r) {
         places::location::ProbeEnv env;
         env.tools = r.tools(true);
         const auto probed = places::location::probe_locations({{r.clip.string(), "clip", 1.0}}, env);
         // A failed probe is reported in the entry for its clip. at(0) throws if there is no
         // entry, where an index would read past the end.
         return probed.at(0).unread;
       },
       still},
      {"places, telemetry stream",
       [](const HungRun& r) {
         std::string unread;
         // The return value only says that nothing was extracted; the reason comes back through
         // `unread`.
         EXPECT_FALSE(places::extract_telemetry_stream(r.tools(), r.clip, 0, "srt", &unread));
         return unread;
       },
       stalled},
      {"shared clip cut",
       [](const HungRun& r) {
         return error_of(share::share_cut_clip(r.clip, r.dir / "cut.mp4", 0, 1, std::nullopt, {r.hang.str(), r.stall}));
       },
       stalled},
      {"update unpacking",
       [](const HungRun& r) {
         const fs::path package = r.clip;  // never read: the unpacker hangs
         return error_of(app::updater::install_package(package, r.dir / "install", "1.2.3", {r.hang.str(), r.stall}));
       },
       "the update package could not be unpacked: " + stalled},
      {"audio duration",
       [](const HungRun& r) {
         // audio_duration answers 0 on failure and gives no error, so the log line is the only
         // place for the reason. The capture has to stand before the call.
         test::LogCapture log("tolvane_lib::media");
         EXPECT_EQ(app::audio_duration(r.tools(true), r.clip.string()), 0);
         const auto lines = log.lines();
         if (lines.empty()) return std::string("(no log line)");
         std::string line = lines.back();
         while (!line.empty() && line.back() == '\n') line.pop_back();
         return line;
       },
       "warning audio_duration: " + still},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name is the folder's name, so names must be unique. Many contain spaces and
    // commas, which the helper's path then has too.
    const fs::path dir = tmp.path() / row.name;
    fs::create_directories(dir);
    const test::HungHelper hang(dir, "hang", row.before);
    EXPECT_EQ(row.call(HungRun{hang, clip, dir, row.stall}), row.expected);
    // Shows that the error came from a helper that was really started, not from a caller that
    // stopped before it.
    EXPECT_FALSE(hang.runs().empty()) << "the helper never ran";
    // Comparing with an empty list, instead of asking whether it is empty, prints the ids of the
    // processes left over.
    EXPECT_EQ(hang.survivors(), std::vector<pid_t>{});
  }
}

}  // namespace
}  // namespace tolvane
