#include "speech/transcribe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "helpers/speech_fixtures.hpp"
#include "helpers/temp_dir.hpp"

namespace tolvane::speech::transcribe {
namespace {

namespace fs = std::filesystem;
using platform::ProcessOptions;
using platform::ProcessOutput;
using test::arg_after;
using test::files_in;

TEST(TranscriptSegments, ReadsOffsetsAndTextAndDropsEmptyOrBackwardEntries) {
  struct Case {
    const char* transcript;
    std::vector<TranscriptSegment> want;
  };
  // Times are milliseconds divided by 1000, and fractions and negative values pass through: 1234.5
  // gives 1.2345. An entry needs an end after its start, so 1500 to 1500 is dropped and 1500 to
  // 1501 stays, and it needs text that isn't blank after trimming, U+3000 included. An entry of
  // the wrong type, such as the 7, is skipped without losing its neighbours. A transcription that
  // isn't an array gives an empty list, not an error.
  const Case cases[] = {
      {R"({"transcription":[{"offsets":{"from":1500,"to":1500},"text":"same"}]})", {}},
      {R"({"transcription":[{"offsets":{"from":1500,"to":1501},"text":"x"}]})", {{1.5, 1.501, "x"}}},
      {R"({"transcription":[{"offsets":{"from":1234.5,"to":2000},"text":"frac"}]})", {{1.2345, 2.0, "frac"}}},
      {R"({"transcription":[{"offsets":{"from":-500,"to":10},"text":"neg"}]})", {{-0.5, 0.01, "neg"}}},
      {R"({"transcription":[{"offsets":{"from":0,"to":900},"text":"   "}]})", {}},
      {R"({"transcription":[{"offsets":{"from":0,"to":900}}]})", {}},
      {R"({"transcription":[{"text":"no offsets"}]})", {}},
      {R"({"transcription":[{"offsets":{"from":"0","to":900},"text":"string from is 0"}]})",
       {{0, 0.9, "string from is 0"}}},
      {R"({"transcription":[{"offsets":{"from":0,"to":900},"text":"\u3000 hello there \n"}]})",
       {{0, 0.9, "hello there"}}},
      {R"({"transcription":[{"offsets":{"from":0,"to":1},"text":"a"},7,{"offsets":{"from":1,"to":2},"text":"b"}]})",
       {{0, 0.001, "a"}, {0.001, 0.002, "b"}}},
      {R"({"transcription":{"offsets":{"from":0,"to":1},"text":"object"}})", {}},
      {R"({"result":{"language":"en"}})", {}},
      {R"([1,2,3])", {}},
  };
  for (const auto& c : cases) {
    auto v = util::parse_json(c.transcript);
    ASSERT_TRUE(v) << c.transcript;
    EXPECT_EQ(transcript_segments(*v), c.want) << c.transcript;
  }
}

TEST(TranscribeCommandLines, FfmpegReadsOnlyLocalFilesAndWhisperGetsThreadsLast) {
  // The file: prefix keeps a name such as -rf.mp4 from being taken for an option, and the protocol
  // whitelist keeps the input from pulling in network sources. The output is mono 16-bit PCM at 16
  // kHz, the sample rate Whisper models work with.
  EXPECT_EQ(ffmpeg_extract_args("-rf.mp4", "/d/asr/a.wav"),
            (std::vector<std::string>{"-v", "error", "-y", "-protocol_whitelist", "file", "-i", "file:-rf.mp4", "-vn",
                                      "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "/d/asr/a.wav"}));
  // -of takes the output path without an ending. whisper-cli adds .json itself, so "/a" yields
  // /a.json.
  const std::vector<std::string> no_threads = {"-m", "/m.bin", "-f", "/a.wav", "-l", "auto", "-oj", "-nt", "-of", "/a"};
  EXPECT_EQ(whisper_args("/m.bin", "/a.wav", "/a", std::nullopt), no_threads);
  auto with = no_threads;
  with.insert(with.end(), {"-t", "4"});
  EXPECT_EQ(whisper_args("/m.bin", "/a.wav", "/a", 4u), with);

  EXPECT_EQ(whisper_search_path("/opt/t/whisper-win", "/usr/bin:/bin"), "/opt/t/whisper-win:/usr/bin:/bin");
  // An empty PATH adds no trailing colon, since on POSIX systems an empty entry means the current
  // folder.
  EXPECT_EQ(whisper_search_path("/opt/t/whisper-win", ""), "/opt/t/whisper-win");
}

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain, \xC3\xA9t\xC3\xA9, \xE4\xB8\xAD, \xF0\x9F\x8E\xB5"));
  // In turn: a cut-off sequence, an overlong form, a surrogate half, a value above U+10FFFF,
  // another cut-off sequence and a byte that UTF-8 doesn't use.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "a\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  // One replacement character per bad byte, so the two bytes of the cut-off sequence at the end
  // give two.
  EXPECT_EQ(utf8_lossy("ok\xFFok\xE4\xB8"), "ok\xEF\xBF\xBDok\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Transcription with a fake runner standing in for ffmpeg and whisper-cli.
class TranscribeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "media");
    input = (root.path() / "media" / "talk.mp4").string();
    (void)util::write_file(input, "not really a video");
    model = root.path() / "ggml-base.bin";
    (void)util::write_file(model, "model");
    ctx.dirs = platform::AppDirs::rooted(root.path() / "data");
    // Asks the disk when called, so a test can remove the model and put it back.
    ctx.model_file = [this]() -> std::optional<fs::path> {
      if (fs::exists(model)) return model;
      return std::nullopt;
    };
    ctx.runner = &runner;
    asr = *ctx.dirs.local_data() / "asr";
  }

  // ffmpeg writes its WAV file; whisper-cli answers `whisper` (and writes `transcript` when set).
  Result<ProcessOutput> handle(const ProcessOptions& o) {
    if (o.argv[0] == "ffmpeg") {
      if (ffmpeg_missing) return Error{"ffmpeg: program not found"};
      if (ffmpeg_exit == 0) (void)util::write_file(o.argv.back(), "RIFF....WAVE");
      ProcessOutput out;
      out.exit_code = ffmpeg_exit;
      return out;
    }
    // Written whatever exit code the answer holds, so a test can have a run that leaves a
    // transcript and still fails.
    if (transcript) (void)util::write_file(arg_after(o.argv, "-of") + ".json", *transcript);
    return whisper;
  }

  test::TempDir root;
  std::string input;
  fs::path model, asr;
  // The members from here to transcript are what a test sets between calls. By default both
  // programs start and exit with 0, but no transcript appears.
  int ffmpeg_exit = 0;
  bool ffmpeg_missing = false;
  ProcessOutput whisper{0, 0, "", ""};
  std::optional<std::string> transcript;
  test::FakeRunner runner{[this](const ProcessOptions& o) { return handle(o); }};
  TranscribeContext ctx;
};

TEST_F(TranscribeFake, ModelIsCheckedFirstThenTheInput) {
  fs::remove(model);
  EXPECT_FALSE(whisper_model_installed(ctx));
  // Starts as the opposite of the expected kind, so the later check shows that the call set it.
  FailureKind kind = FailureKind::File;
  // The input is missing as well, yet the error names the model, because that check comes first.
  auto r = transcribe_file(ctx, (root.path() / "missing.mp4").string(), std::nullopt, &kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Transcription model isn't downloaded. Download it in Settings first.");
  EXPECT_EQ(kind, FailureKind::Setup);

  (void)util::write_file(model, "model");
  EXPECT_TRUE(whisper_model_installed(ctx));
  const fs::path fifo = root.path() / "pipe.wav";  // opening it for reading would block
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A missing path, a folder, an empty string and a pipe get the same answer, so it isn't enough
  // for the path to exist.
  for (const std::string& p : {(root.path() / "missing.mp4").string(), (root.path() / "media").string(), std::string(),
                               fifo.string()}) {
    auto r2 = transcribe_file(ctx, p, std::nullopt, &kind);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "Audio file not found.") << p;
    EXPECT_EQ(kind, FailureKind::File);
  }
  // Both checks have to come before any process is started.
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(files_in(asr).empty());
}

TEST_F(TranscribeFake, SuccessLeavesNoFilesAndNamesEachCallApart) {
  transcript = R"({"transcription":[{"offsets":{"from":0,"to":1500},"text":" Hello. "}]})";
  auto a = transcribe_file(ctx, input, 3u);
  auto b = transcribe_file(ctx, input, std::nullopt);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, (std::vector<TranscriptSegment>{{0, 1.5, "Hello."}}));
  EXPECT_TRUE(files_in(asr).empty());

  const auto calls = runner.calls();
  // Two calls with two programs each: 0 and 2 are ffmpeg, 1 and 3 are whisper-cli.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(arg_after(calls[0].argv, "-i"), "file:" + input);
  const std::string wav_a = calls[0].argv.back(), wav_b = calls[2].argv.back();
  EXPECT_EQ(arg_after(calls[1].argv, "-f"), wav_a);
  EXPECT_EQ(arg_after(calls[1].argv, "-m"), model.string());
  // -of is the WAV path without its ending, so the transcript shares the WAV's unique stem.
  EXPECT_EQ(arg_after(calls[1].argv, "-of") + ".wav", wav_a);
  EXPECT_EQ(arg_after(calls[1].argv, "-t"), "3");
  EXPECT_EQ(calls[3].argv[calls[3].argv.size() - 2], "-of");  // no "-t" without a count

  // asr_<pid>_<n>.wav, with n one higher for the later call.
  const std::string prefix = (asr / ("asr_" + std::to_string(::getpid()) + "_")).string();
  ASSERT_EQ(wav_a.rfind(prefix, 0), 0u) << wav_a;
  ASSERT_EQ(wav_b.rfind(prefix, 0), 0u) << wav_b;
  const auto number = [&](const std::string& w) {
    // Cuts off the prefix and the four characters of .wav, which leaves 7 for a name ending in
    // _7.wav.
    return std::stoull(w.substr(prefix.size(), w.size() - prefix.size() - 4));
  };
  // The process id keeps two running programs apart and the counter two calls within one. A shared
  // name would let one call overwrite the other's files.
  EXPECT_EQ(number(wav_b), number(wav_a) + 1);

  // Without a resource folder whisper-cli inherits PATH and working folder.
  EXPECT_FALSE(calls[1].env.contains("PATH"));
  EXPECT_FALSE(calls[1].cwd);
}

TEST_F(TranscribeFake, WhisperWinGoesFirstOnPathAndIsTheWorkingFolder) {
  transcript = R"({"transcription":[]})";
  ctx.resource_dir = root.path() / "app";
  const fs::path win = root.path() / "app" / "whisper-win";

  ASSERT_TRUE(transcribe_file(ctx, input, std::nullopt));
  const char* own = std::getenv("PATH");
  // The folder goes on PATH even while it doesn't exist; a search passes over missing entries. An
  // unset PATH is treated as an empty one.
  EXPECT_EQ(runner.calls()[1].env.at("PATH"), whisper_search_path(win, own ? own : ""));
  EXPECT_FALSE(runner.calls()[1].cwd);  // the folder does not exist: keep ours

  // Once the folder exists, it also becomes the working folder. Index 3 is the second call's
  // whisper-cli run.
  fs::create_directories(win);
  ASSERT_TRUE(transcribe_file(ctx, input, std::nullopt));
  ASSERT_TRUE(runner.calls()[3].cwd);
  EXPECT_EQ(*runner.calls()[3].cwd, win);
}

TEST_F(TranscribeFake, FailuresGiveTheirTextsAndCleanUp) {
  FailureKind kind;
  // A program that can't start is a matter of setup and says nothing about the file, hence the
  // kind Setup.
  ffmpeg_missing = true;
  auto r = transcribe_file(ctx, input, std::nullopt, &kind);
  EXPECT_EQ(r.error(), "ffmpeg failed to start: ffmpeg: program not found");
  EXPECT_EQ(kind, FailureKind::Setup);

  ffmpeg_missing = false;
  ffmpeg_exit = 1;
  // Here ffmpeg ran and exited with 1, so the failure is put down to the file.
  r = transcribe_file(ctx, input, std::nullopt, &kind);
  EXPECT_EQ(r.error(), "Audio extraction failed.");
  EXPECT_EQ(kind, FailureKind::File);
  EXPECT_TRUE(files_in(asr).empty());

  ffmpeg_exit = 0;
  // Exit code 3 with no error output: the message stops right after the colon and space.
  whisper = {3, 0, "", ""};
  transcript = "{}";  // written before the failure: removed with it
  r = transcribe_file(ctx, input, std::nullopt, &kind);
  EXPECT_EQ(r.error(), "Transcription failed: ");
  EXPECT_EQ(kind, FailureKind::File);
  EXPECT_TRUE(files_in(asr).empty());

  whisper = {0, 0, "", ""};
  // whisper-cli now reports success without writing JSON, so the failure shows up when the
  // transcript is read.
  transcript.reset();
  r = transcribe_file(ctx, input, std::nullopt, &kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("read transcript json: ", 0), 0u) << r.error();

  // Text that isn't JSON is an error, unlike valid JSON of an unexpected shape, and its file is
  // removed too.
  transcript = R"({"transcription": [} trailing)";
  r = transcribe_file(ctx, input, std::nullopt, &kind);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("parse"), std::string::npos) << r.error();
  EXPECT_TRUE(files_in(asr).empty());

  // White space after the document is accepted, and an object without a transcription counts as
  // success with no segments.
  transcript = "{} \n\t ";
  EXPECT_TRUE(transcribe_file(ctx, input, std::nullopt));
}

TEST_F(TranscribeFake, CommandAnswersSegmentsAsJsonArray) {
  transcript = R"({"transcription":[{"offsets":{"from":0,"to":2000},"text":"one"},)"
               R"({"offsets":{"from":2000,"to":3250},"text":"two \"quoted\""}]})";
  // Seconds are written as floating-point numbers, so whole values keep a .0: 2000 ms becomes 2.0
  // and 3250 ms becomes 3.25.
  auto r = transcribe_audio(ctx, input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"([{"start":0.0,"end":2.0,"text":"one"},{"start":2.0,"end":3.25,"text":"two \"quoted\""}])");

  transcript = R"({"transcription":{}})";
  EXPECT_EQ(*transcribe_audio(ctx, input), "[]");

  // The error text comes through just as transcribe_file gives it.
  fs::remove(model);
  EXPECT_EQ(transcribe_audio(ctx, input).error(),
            "Transcription model isn't downloaded. Download it in Settings first.");
}

// Real ffmpeg and real or stand-in whisper-cli on a generated video.
class TranscribeProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space and the dash check that the path reaches ffmpeg as one argument.
    video = (root.path() / "clip -v.mp4").string();
    ASSERT_TRUE(test::make_video(video, true));
    model = root.path() / "ggml-base.bin";
    ctx.dirs = platform::AppDirs::rooted(root.path() / "data");
    // Names the model without looking at the disk, so a test has to write the file itself.
    ctx.model_file = [this]() -> std::optional<fs::path> { return model; };
    ctx.whisper_cli = test::whisper_stand_in();
    ctx.resource_dir = root.path() / "app";
    // Has to exist before it can serve as whisper-cli's working folder.
    fs::create_directories(root.path() / "app" / "whisper-win");
    asr = *ctx.dirs.local_data() / "asr";
  }

  test::TempDir root;
  std::string video;
  fs::path model, asr;
  TranscribeContext ctx;
};

TEST_F(TranscribeProcesses, StandInTranscriptsThroughRealFfmpeg) {
  // The second segment starts and ends at 480 ms and so is dropped.
  test::write_script(model, "transcript",
                     R"({"transcription":[{"offsets":{"from":0,"to":480},"text":" Guten Tag "},)"
                     R"({"offsets":{"from":480,"to":480},"text":"dropped"}]})");
  auto r = transcribe_file(ctx, video, 2u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<TranscriptSegment>{{0, 0.48, "Guten Tag"}}));
  EXPECT_TRUE(files_in(asr).empty());

  // The stand-in saw whisper-win as its folder and first on its PATH.
  auto calls = util::read_file(model.string() + ".calls");
  ASSERT_TRUE(calls);
  const std::string win = (root.path() / "app" / "whisper-win").string();
  EXPECT_NE(calls->find("cwd=" + win + "\n"), std::string::npos) << *calls;
  EXPECT_NE(calls->find("PATH=" + win), std::string::npos) << *calls;
  // Arguments are recorded one per line, so this finds -t followed directly by 2.
  EXPECT_NE(calls->find("\n-t\n2\n"), std::string::npos) << *calls;

  test::write_script(model, "transcript", R"({"transcription":[]})");
  EXPECT_EQ(*transcribe_audio(ctx, video), "[]");
}

TEST_F(TranscribeProcesses, StandInFailuresAndBrokenTranscripts) {
  struct Case {
    std::string mode, data, error_prefix;
    bool transcript_kept = false;
  };
  // In the first case a byte outside UTF-8 in the error output is replaced, which keeps the
  // message valid text. In the second the transcript is complete, but the run failed, so the file
  // goes. In the third the invalid byte sits in the JSON itself: reading it fails and the file
  // stays. In the last no transcript is written at all.
  const Case cases[] = {
      {"fail 3", "error: failed\xFF to initialize\n", "Transcription failed: error: failed\xEF\xBF\xBD to initialize\n"},
      {"crash", R"({"transcription":[{"offsets":{"from":0,"to":480},"text":"x"}]})",
       "Transcription failed: whisper_full: decoding segment 2\n"},
      {"transcript", "{\"transcription\":[{\"offsets\":{\"from\":0,\"to\":480},\"text\":\"caf\xC3\"}]}",
       "read transcript json: ", true},
      {"silent", "", "read transcript json: "},
  };
  for (const auto& c : cases) {
    test::write_script(model, c.mode, c.data);
    auto r = transcribe_file(ctx, video, std::nullopt);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.mode << ": " << r.error();
    const auto left = files_in(asr);
    EXPECT_EQ(left.size(), c.transcript_kept ? 1u : 0u) << c.mode;
    for (const auto& f : left) {
      // What remains is the transcript; the WAV is gone in this case too.
      EXPECT_TRUE(f.ends_with(".json")) << f;
      // Removed here so that the next case counts its own files.
      fs::remove(asr / f);
    }
  }
}

TEST_F(TranscribeProcesses, RealWhisperCliRefusesABrokenModel) {
  const fs::path real = fs::path(TOLVANE_BUILD_DIR) / "whisper-cli";
  // whisper-cli is an optional part of the build, so its absence skips the test instead of failing
  // it.
  if (!fs::exists(real)) GTEST_SKIP() << "whisper-cli not built (TOLVANE_BUILD_WHISPER=OFF)";
  ctx.whisper_cli = real.string();
  (void)util::write_file(model, "this is not a ggml model");
  FailureKind kind;
  auto r = transcribe_file(ctx, video, 2u, &kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Transcription failed: ", 0), 0u) << r.error();
  // whisper-cli prints this text itself, which shows that its error output reaches the caller.
  EXPECT_NE(r.error().find("failed to initialize whisper context"), std::string::npos) << r.error();
  EXPECT_EQ(kind, FailureKind::File);
  EXPECT_TRUE(files_in(asr).empty());

  // The real program looked up by bare name on whisper-win first, as when installed there.
  fs::copy_file(real, root.path() / "app" / "whisper-win" / "whisper-cli");
  ctx.whisper_cli = "whisper-cli";
  r = transcribe_file(ctx, video, std::nullopt);
  ASSERT_FALSE(r);
  // The program's own message proves that the lookup found it; otherwise the error would speak of
  // a failed start.
  EXPECT_NE(r.error().find("failed to initialize whisper context"), std::string::npos) << r.error();

  ctx.resource_dir.reset();
  // No program exists at this path, so the kind changes to Setup, where the refused model gave
  // File.
  ctx.whisper_cli = (root.path() / "nowhere" / "whisper-cli").string();
  r = transcribe_file(ctx, video, std::nullopt, &kind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("whisper-cli failed to start: ", 0), 0u) << r.error();
  EXPECT_EQ(kind, FailureKind::Setup);
  EXPECT_TRUE(files_in(asr).empty());
}

}  // namespace
}  // namespace tolvane::speech::transcribe
