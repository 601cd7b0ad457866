/*
 * Runs models_download end to end against a loopback HTTP server and checks what it leaves on
 * disk, which requests it sends and which events it reports. Fixture supplies two files of
 * pseudo-random bytes, a one-entry catalogue that describes them and callbacks that record events
 * and started passes; a test passes its options() together with a server handler that may drop,
 * stall or damage replies. The closing tests take the cancel registry, the digest list parser and
 * the event payload on their own. Digest list and base URL overrides travel through process-wide
 * environment variables, so the tests that set them also unset them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "inference/models.hpp"
#include "inference/http_server.hpp"

namespace tolvane::inference::models {
namespace {

using test::HttpServer;

// The generator is seeded by the caller, so equal arguments give equal bytes on every run. Tests
// rely on this when they place one fixture's body in another fixture's folder.
std::string bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Hashes in one call and writes two lowercase hex digits per byte, high half first: 0xAF gives
// k[10] and k[15], "af". SHA-256 yields 32 bytes, hence 64 characters.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    static const char* k = "0123456789abcdef";
    hex += k[md[i] >> 4];
    hex += k[md[i] & 15];
  }
  return hex;
}

// A missing file reads as an empty string, so a comparison with a non-empty body fails the test
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of its statement, so the data is in the file before
// the caller goes on to start a download or load a list.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A two-file model served by a loopback server, with its own one-entry catalogue. Its id is
// the text-recognition model's, so a successful download starts that pass.
struct Fixture {
  std::string id = "ocr-ppocrv6-tiny";
  std::string det = bytes(1 << 20, 1);  // 64 chunks of 16 KiB at least
  std::string rec = bytes(300000, 2);
  // Default member initialisers run in declaration order. The bodies must stay above the digests,
  // the digests above files, and files above table, or a later member would be built from one that
  // does not exist yet.
  std::string det_sha = sha256(det), rec_sha = sha256(rec);
  std::vector<ModelFileSpec> files{{"det.onnx", det_sha, det.size()}, {"rec.onnx", rec_sha, rec.size()}};
  std::vector<ModelSpec> table{{id, files}};
  test::TempDir app;
  DownloadCancels cancels;
  std::vector<util::json> events;
  std::vector<BackgroundPass> passes;
  // Raised once per base_url callback. The cancelling test also raises it from its own emit
  // callback.
  int base_url_calls = 0;
  std::mutex mu;  // the callbacks of downloads on several threads at once

  fs::path dir() const { return app.path() / "models" / id; }

  // The handler owns copies of both bodies, so it does not depend on the fixture afterwards. Tests
  // that need a special reply call it and then alter the Reply it returns.
  HttpServer::Handler serve() const { return HttpServer::files({{"/" + id + "/det.onnx", det}, {"/" + id + "/rec.onnx", rec}}); }

  // The callbacks capture this, so the fixture must outlive the downloads that use these options.
  // They append under mu, while the tests read events and passes without it, which is sound only
  // after models_download has returned.
  DownloadOptions options(const std::string& base) {
    DownloadOptions o;
    o.locations = {app.path(), {}};
    o.table = table;
    o.base_url = [this, base] {
      std::lock_guard l(mu);
      ++base_url_calls;
      return base;
    };
    o.emit = [this](std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, "model-download");
      std::lock_guard l(mu);
      events.push_back(util::json::parse(payload));
    };
    o.start_pass = [this](BackgroundPass p) {
      std::lock_guard l(mu);
      passes.push_back(p);
    };
    return o;
  }

  // Merges neighbouring events with the same file and stage, since the number of chunks per file
  // is not fixed. Many progress events for det.onnx become one "det.onnx:downloading", and the
  // last event, whose file is empty, becomes ":done". A stage that came back later would show up
  // again.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string s = e["file"].get<std::string>() + ":" + e["stage"].get<std::string>();
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
};

TEST(ModelDownload, DownloadsVerifiesAndStartsThePass) {
  Fixture fx;
  HttpServer server(fx.serve());
  Status st = models_download(fx.options(server.url()), fx.cancels, fx.id);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read(fx.dir() / "det.onnx"), fx.det);
  EXPECT_EQ(read(fx.dir() / "rec.onnx"), fx.rec);
  EXPECT_FALSE(fs::exists(fx.dir() / "det.onnx.part"));
  EXPECT_EQ(fx.stages(), (std::vector<std::string>{"det.onnx:downloading", "det.onnx:verifying",
                                                   "rec.onnx:downloading", "rec.onnx:verifying", ":done"}));
  // Progress counts the whole model, not the current file: 1048576 + 300000 = 1348576 bytes,
  // reached exactly by the "done" event.
  const std::uint64_t total = fx.det.size() + fx.rec.size();
  EXPECT_EQ(fx.events.back(), (util::json{{"id", fx.id}, {"file", ""}, {"downloaded", total}, {"total", total},
                                          {"stage", "done"}}));
  for (const auto& e : fx.events) EXPECT_LE(e["downloaded"].get<std::uint64_t>(), total);
  EXPECT_EQ(fx.passes, std::vector<BackgroundPass>{BackgroundPass::TextRecognition});
  EXPECT_FALSE(fx.cancels.contains(fx.id));
  // No part file existed, so neither request may carry a Range header.
  for (const auto& r : server.requests()) EXPECT_EQ(r.range, "");

  // Everything present with the right size: no request, one event per file, then "done".
  fx.events.clear();
  ASSERT_TRUE(models_download(fx.options(server.url()), fx.cancels, fx.id).ok());
  // The server still holds the two requests of the first run, so a count of two means the second
  // run added none.
  EXPECT_EQ(server.requests().size(), 2u);
  // No "verifying" stage appears: a file already in place is accepted by its size, without hashing
  // it again.
  EXPECT_EQ(fx.stages(), (std::vector<std::string>{"det.onnx:downloading", "rec.onnx:downloading", ":done"}));
}

TEST(ModelDownload, ResumesAPartFileWithARangeOrRestartsWhenTheServerIgnoresIt) {
  for (bool honour : {true, false}) {
    SCOPED_TRACE(honour ? "range honoured" : "range ignored");
    Fixture fx;
    write(fx.dir() / "det.onnx", fx.det);  // the first file is done
    write(fx.dir() / "rec.onnx.part", fx.rec.substr(0, 1000));
    // The handler runs on the server's thread and uses fx and honour by reference. The server is
    // declared after fx, so its destructor joins that thread before fx goes away.
    HttpServer server([&](const HttpServer::Request& r) {
      HttpServer::Reply reply = fx.serve()(r);
      reply.honour_range = honour;
      return reply;
    });
    Status st = models_download(fx.options(server.url()), fx.cancels, fx.id);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read(fx.dir() / "rec.onnx"), fx.rec);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/ocr-ppocrv6-tiny/rec.onnx");
    // The 1000 bytes kept have offsets 0 to 999, so the request asks for offset 1000 onwards.
    EXPECT_EQ(server.requests()[0].range, "bytes=1000-");
    // Events: det present, then the first chunk of rec counted on top of what was kept.
    ASSERT_GE(fx.events.size(), 2u);
    // events[0] reports det.onnx and events[1] is the first for rec.onnx. Subtracting the finished
    // file's size leaves the progress within rec.onnx, which exceeds 1000 when the kept bytes
    // count.
    const std::uint64_t first = fx.events[1]["downloaded"].get<std::uint64_t>() - fx.det.size();
    if (honour) {
      EXPECT_GT(first, 1000u);
    } else {
      EXPECT_LE(first, fx.rec.size());
    }
  }
}

TEST(ModelDownload, AnInterruptedDownloadResumesAndVerifies) {
  Fixture fx;
  bool drop = true;
  HttpServer server([&](const HttpServer::Request& r) {
    HttpServer::Reply reply = fx.serve()(r);
    // Half the body is 524288 bytes, while Content-Length still announces 1048576, so the client
    // can tell that the transfer was cut short.
    if (drop && r.target.ends_with("det.onnx")) reply.stop_after = fx.det.size() / 2;
    return reply;
  });
  Status first = models_download(fx.options(server.url()), fx.cancels, fx.id);
  ASSERT_FALSE(first.ok());
  // A lost connection must not look like a cancel by the user, so its text has to differ from
  // kCancelled.
  EXPECT_NE(first.error(), kCancelled);
  EXPECT_EQ(fs::file_size(fx.dir() / "det.onnx.part"), fx.det.size() / 2);
  EXPECT_FALSE(fs::exists(fx.dir() / "det.onnx"));
  EXPECT_TRUE(fx.passes.empty());

  // The handler reads drop by reference, so this switches the running server to full replies. It
  // is changed between the downloads, when no request is being answered.
  drop = false;
  Status second = models_download(fx.options(server.url()), fx.cancels, fx.id);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(server.requests().back().range, "");  // rec.onnx, from the start
  // Three requests in total: the dropped one for det.onnx, this one with "bytes=524288-", then
  // rec.onnx. The failure of det.onnx therefore ended the first download before rec.onnx was asked
  // for.
  EXPECT_EQ(server.requests()[1].range, "bytes=" + std::to_string(fx.det.size() / 2) + "-");
  EXPECT_EQ(read(fx.dir() / "det.onnx"), fx.det);
}

TEST(ModelDownload, AWrongDigestLeavesNoFileAndTheNextAttemptStartsOver) {
  Fixture fx;
  std::string served = fx.rec;
  // Flipping one bit keeps the length at 300000, so the size cannot reveal the damage and the
  // digest has to.
  served[12345] ^= 1;
  HttpServer server(HttpServer::files({{"/ocr-ppocrv6-tiny/det.onnx", fx.det}, {"/ocr-ppocrv6-tiny/rec.onnx", served}}));
  Status st = models_download(fx.options(server.url()), fx.cancels, fx.id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "rec.onnx 校验失败（文件损坏，请重试）");
  EXPECT_FALSE(fs::exists(fx.dir() / "rec.onnx"));
  EXPECT_FALSE(fs::exists(fx.dir() / "rec.onnx.part"));
  EXPECT_EQ(read(fx.dir() / "det.onnx"), fx.det);  // completed files stay
  // The last event is the verification itself: a digest mismatch ends the download without a
  // "done" event.
  EXPECT_EQ(fx.stages().back(), "rec.onnx:verifying");

  // A server that sends more than the catalogue size is cut off and treated the same way.
  served = fx.rec + "trailing";
  EXPECT_EQ(models_download(fx.options(server.url()), fx.cancels, fx.id).error(), "rec.onnx 校验失败（文件损坏，请重试）");
  EXPECT_FALSE(fs::exists(fx.dir() / "rec.onnx.part"));
}

TEST(ModelDownload, APartFileAtOrPastTheCatalogueSizeIsNotResumed) {
  struct Case {
    const char* name;
    std::string part;
    // How many requests the download may send; rec.onnx is put in place beforehand, so they can
    // concern det.onnx alone.
    std::size_t requests;
  };
  Fixture proto;
  // The part files are 1048576, 1048576 and 1048581 bytes long against a catalogue size of
  // 1048576. The first passes the digest check, the second fails it, and the third is too long to
  // be a prefix of the file. proto can supply them because fixtures have identical bodies.
  const std::vector<Case> cases = {
      {"complete and correct: verified without a request", proto.det, 0},
      {"complete but damaged: downloaded again", std::string(proto.det.size(), 'x'), 1},
      {"longer than the file: downloaded again", proto.det + "extra", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    write(fx.dir() / "rec.onnx", fx.rec);
    write(fx.dir() / "det.onnx.part", c.part);
    HttpServer server(fx.serve());
    Status st = models_download(fx.options(server.url()), fx.cancels, fx.id);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read(fx.dir() / "det.onnx"), fx.det);
    ASSERT_EQ(server.requests().size(), c.requests);
    if (c.requests) {
      // The unusable part file is dropped, so the request covers the whole file and has no range.
      EXPECT_EQ(server.requests()[0].range, "");
    }
  }

  // A server whose copy is shorter than the ".part" file refuses the range: one more request
  // for the whole file instead of failing on every attempt.
  Fixture fx;
  write(fx.dir() / "rec.onnx", fx.rec);
  write(fx.dir() / "det.onnx.part", fx.det.substr(0, 5000));
  // Offset 5000 lies beyond this 4000-byte copy, so the server answers 416. The second request,
  // without a range, receives all 4000 bytes, and their digest does not match the catalogue's,
  // hence the verification error rather than an HTTP one.
  const std::string shorter = fx.det.substr(0, 4000);
  HttpServer server(HttpServer::files({{"/ocr-ppocrv6-tiny/det.onnx", shorter}}));
  Status st = models_download(fx.options(server.url()), fx.cancels, fx.id);
  EXPECT_EQ(st.error(), "det.onnx 校验失败（文件损坏，请重试）");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].range, "bytes=5000-");
  EXPECT_EQ(server.requests()[1].range, "");
}

TEST(ModelDownload, CancellingStopsAtTheNextChunkAndKeepsThePartFile) {
  Fixture fx;
  HttpServer server(fx.serve());
  DownloadOptions o = fx.options(server.url());
  std::uint64_t last = 0;
  // Replaces the recording callback, so fx.events stays empty in this test.
  o.emit = [&](std::string_view, const std::string& payload) {
    auto e = util::json::parse(payload);
    last = e["downloaded"].get<std::uint64_t>();
    // The base_url callback has already raised the counter to 1 before the first event, so it
    // reaches 4 at the third event.
    if (++fx.base_url_calls == 4) cancel_download(fx.cancels, fx.id);  // during the third chunk
  };
  Status st = models_download(o, fx.cancels, fx.id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "__cancelled__");
  // det.onnx is the first file, so the model-wide progress in last equals the bytes written to its
  // part file.
  EXPECT_EQ(fs::file_size(fx.dir() / "det.onnx.part"), last);  // the chunk after the cancel is not written
  EXPECT_LT(last, fx.det.size());
  EXPECT_FALSE(fx.cancels.contains(fx.id));
  EXPECT_TRUE(fx.passes.empty());
  cancel_download(fx.cancels, fx.id);  // nothing running: no effect
}

TEST(ModelDownload, AStalledServerTimesOutOrIsCancelled) {
  Fixture fx;
  // Builds a handler that sends the headers and the given number of body bytes, then holds the
  // connection until the server stops. sent is captured by value because the parameter is gone by
  // the time a request arrives.
  const auto stalling = [&](std::size_t sent) {
    return [&fx, sent](const HttpServer::Request& r) {
      HttpServer::Reply reply = fx.serve()(r);
      reply.stop_after = sent;
      reply.stall = true;
      return reply;
    };
  };
  {
    // No body byte is sent, so the read timeout has to end the download. Leaving the block
    // destroys the server, which releases its waiting reply.
    HttpServer server(stalling(0));
    DownloadOptions o = fx.options(server.url());
    // One second keeps the test short; the case after this block leaves the timeouts at their
    // defaults.
    o.timeouts.read = std::chrono::seconds(1);
    Status timed_out = models_download(o, fx.cancels, fx.id);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_NE(timed_out.error(), kCancelled);
    EXPECT_FALSE(timed_out.error().empty());
  }
  // With the long default wait, a cancel still ends the stalled transfer.
  HttpServer server(stalling(100));
  DownloadOptions waiting = fx.options(server.url());
  // Cancels from inside the event callback. The server sends nothing after its 100 bytes, so the
  // cancel has to take effect without another chunk arriving.
  waiting.emit = [&](std::string_view, const std::string&) { cancel_download(fx.cancels, fx.id); };
  EXPECT_EQ(models_download(waiting, fx.cancels, fx.id).error(), "__cancelled__");
}

TEST(ModelDownload, RefusalsUnknownIdsAndMissingHostsFailWithTheirTexts) {
  Fixture fx;
  // With no files to serve, the server answers 404 to whatever is requested.
  HttpServer server(HttpServer::files({}));
  EXPECT_EQ(models_download(fx.options(server.url()), fx.cancels, fx.id).error(), "下载失败 det.onnx (404 Not Found)");

  Status unknown = models_download(fx.options(server.url()), fx.cancels, "nope");
  EXPECT_EQ(unknown.error(), "未知模型: nope");
  // One call came from the refused download and one from the unknown id, so an id is looked up
  // only after the base URL was obtained.
  EXPECT_EQ(fx.base_url_calls, 2);  // the base URL was chosen first
  EXPECT_FALSE(fx.cancels.contains("nope"));

  // An empty base URL stands for no configured host. The message must tell the user which variable
  // to set and where to read about it.
  Status no_host = models_download(fx.options(""), fx.cancels, fx.id);
  ASSERT_FALSE(no_host.ok());
  EXPECT_NE(no_host.error().find("not configured"), std::string::npos) << no_host.error();
  EXPECT_NE(no_host.error().find("TOLVANE_MODELS_URL"), std::string::npos) << no_host.error();
  EXPECT_NE(no_host.error().find("README's Models section"), std::string::npos) << no_host.error();

  // A file without a digest in this build is never fetched.
  Fixture unverifiable;
  unverifiable.files[0].sha256 = {};
  // options() passes on table, not files, so the changed list has to be put into the table entry
  // as well.
  unverifiable.table[0].files = unverifiable.files;
  Status no_digest = models_download(unverifiable.options(server.url()), unverifiable.cancels, unverifiable.id);
  ASSERT_FALSE(no_digest.ok());
  EXPECT_TRUE(no_digest.error().starts_with("det.onnx: this build has no SHA-256 digest")) << no_digest.error();
  for (const std::string& part : {std::string("TOLVANE_MODELS_DIGESTS"), std::string("README's Models section"),
                                  unverifiable.dir().string()})
    EXPECT_NE(no_digest.error().find(part), std::string::npos) << part << " in " << no_digest.error();
  // The single request is the 404 at the top; the unknown id, the missing host and the missing
  // digest failed before sending one.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ModelDownload, TheEnvironmentOverrideBuildsFileUrlsWithoutDoubleSlashes) {
  Fixture fx;
  HttpServer server(fx.serve());
  ::setenv("TOLVANE_MODELS_URL", (server.url() + "/").c_str(), 1);
  DownloadOptions o = fx.options("");
  // With no callback the downloader picks the base URL itself and finds TOLVANE_MODELS_URL, set
  // above with a trailing slash. The slash must not show up doubled in the request target.
  o.base_url = nullptr;  // the application's own choice
  // The variable is unset before the assertions, because a failing ASSERT returns at once and
  // would leave it set for later tests.
  Status st = models_download(o, fx.cancels, fx.id);
  ::unsetenv("TOLVANE_MODELS_URL");
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/ocr-ppocrv6-tiny/det.onnx");
}

TEST(ModelDownload, TwoDownloadsOfOneModelDoNotShareTheirFiles) {
  Fixture fx;
  HttpServer server(fx.serve());
  // Each result is written by one thread and read after both joins, so neither needs a lock.
  Status a, b;
  std::thread first([&] { a = models_download(fx.options(server.url()), fx.cancels, fx.id); });
  std::thread second([&] { b = models_download(fx.options(server.url()), fx.cancels, fx.id); });
  first.join();
  second.join();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // One request per file for both downloads together: they take turns on the model instead of
  // writing the same part files at once.
  EXPECT_EQ(server.requests().size(), 2u);  // the later one found both files in place
  EXPECT_EQ(read(fx.dir() / "det.onnx"), fx.det);
  EXPECT_FALSE(fx.cancels.contains(fx.id));
}

// Two downloads register under one id and get a flag each. The first acquires the id, so the
// second has to wait; cancel sets both flags and wakes the waiter, whose acquire then returns
// false.
TEST(DownloadCancels, CancelReachesEveryDownloadOfTheIdAndWakesWaiters) {
  DownloadCancels cancels;
  auto running = cancels.add("m");
  auto waiting = cancels.add("m");
  ASSERT_TRUE(cancels.acquire("m", running));
  // Starts as true so that the later check can pass only if acquire really returned false.
  bool acquired = true;
  // The cancel may come before or after this thread begins to wait. Both orders must end the same
  // way, so acquire has to notice a flag that is already set.
  std::thread waiter([&] { acquired = cancels.acquire("m", waiting); });
  EXPECT_FALSE(cancels.cancel("other"));
  EXPECT_TRUE(cancels.cancel("m"));
  waiter.join();
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(running->load());
  cancels.remove("m", running);
  // The id stays registered until its last download is removed, so a cancel still reaches the one
  // that remains.
  EXPECT_TRUE(cancels.contains("m"));
  cancels.remove("m", waiting);
  EXPECT_FALSE(cancels.contains("m"));
}

TEST(DigestList, ReadsWhatSha256sumWritesAndRefusesAnyOtherLine) {
  const std::string a(64, 'a'), upper(64, 'B'), lower(64, 'b');
  // Covers the accepted variations: an uppercase digest, the "*" that marks binary mode, a leading
  // "./", a CRLF ending, blank lines, and a repeated line with the same digest. The result is
  // keyed by "model/file" and holds lowercase digests.
  auto list = parse_digest_list(a + "  siglip-b16/vision.onnx\n" + upper + " *./siglip-b16/text.onnx\r\n\n  \n" + a +
                                "  siglip-b16/vision.onnx\n");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (DigestList{{"siglip-b16/text.onnx", lower}, {"siglip-b16/vision.onnx", a}}));

  // A line needs 64 hex digits and a path of exactly one folder and one file. In turn the rows
  // break this with 63 digits, a non-hex letter, no folder, a leading slash, an empty file name, a
  // nested folder and no path at all; the last gives one file two digests. Errors count lines from
  // 1.
  const struct {
    std::string text, error;
  } refused[] = {
      {std::string(63, 'a') + "  m/f", "line 1 is not"},
      {a + "  m/f\n" + std::string(64, 'g') + "  m/g", "line 2 is not"},
      {a + "  vision.onnx", "line 1 is not"},
      {a + "  /m/f", "line 1 is not"},
      {a + "  m/", "line 1 is not"},
      {a + "  m/sub/f", "line 1 is not"},
      {a, "line 1 is not"},
      {a + "  m/f\n" + lower + "  m/f", "line 2 gives m/f a second, different digest"},
  };
  for (const auto& c : refused) {
    auto r = parse_digest_list(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

// The list named by TOLVANE_MODELS_DIGESTS at start verifies the files that have no digest
// built in; a digest built in wins over the list's.
TEST(ModelDownload, TheDigestListGivenAtStartVerifiesFilesWithoutABuiltInDigest) {
  test::TempDir lists;
  // Imitates an application start: writes the list, points the variable at it and loads it. The
  // loaded digests are not part of DownloadOptions, so they stay in force for later downloads
  // until the next load.
  auto start_with = [&](const std::string& name, const std::string& text) {
    write(lists.path() / name, text);
    ::setenv("TOLVANE_MODELS_DIGESTS", (lists.path() / name).c_str(), 1);
    return load_runtime_digests();
  };
  // Empties the digests in the catalogue entry but leaves det_sha and rec_sha, from which the
  // lists are written.
  auto without_built_in = [](Fixture& fx) {
    for (auto& f : fx.files) f.sha256 = {};
    fx.table[0].files = fx.files;
  };
  Fixture fx;
  HttpServer server(fx.serve());
  const std::string full = fx.det_sha + "  ocr-ppocrv6-tiny/det.onnx\n" + fx.rec_sha + "  ocr-ppocrv6-tiny/rec.onnx\n";

  ASSERT_TRUE(start_with("SHA256SUMS", full).ok());
  without_built_in(fx);
  Status st = models_download(fx.options(server.url()), fx.cancels, fx.id);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read(fx.dir() / "rec.onnx"), fx.rec);

  Fixture built_in_wins;
  // The list loaded above still has the right digest for det.onnx. Giving the catalogue a wrong
  // one makes verification fail, which shows that the list is not used as a fallback.
  built_in_wins.files[0].sha256 = fx.rec_sha;
  built_in_wins.table[0].files = built_in_wins.files;
  EXPECT_EQ(models_download(built_in_wins.options(server.url()), built_in_wins.cancels, built_in_wins.id).error(),
            "det.onnx 校验失败（文件损坏，请重试）");

  // Replaces the full list by one that covers det.onnx alone.
  ASSERT_TRUE(start_with("partial", fx.det_sha + "  ocr-ppocrv6-tiny/det.onnx\n").ok());
  Fixture partial;
  without_built_in(partial);
  Status no_line = models_download(partial.options(server.url()), partial.cancels, partial.id);
  ASSERT_FALSE(no_line.ok());
  EXPECT_TRUE(no_line.error().starts_with("rec.onnx: this build has no SHA-256 digest for this file and the digest list " +
                                          (lists.path() / "partial").string() + " has no line for it"))
      << no_line.error();
  // Digests are looked up file by file: det.onnx was fetched and verified before rec.onnx was
  // found to have none.
  EXPECT_TRUE(fs::exists(partial.dir() / "det.onnx"));

  Status broken = start_with("broken", "not a digest list\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find((lists.path() / "broken").string()), std::string::npos) << broken.error();
  Fixture refused;
  without_built_in(refused);
  // After a failed load, a download that needs the list fails with the reason from the load, and
  // the earlier, valid lists no longer apply.
  Status unusable = models_download(refused.options(server.url()), refused.cancels, refused.id);
  ASSERT_FALSE(unusable.ok());
  EXPECT_NE(unusable.error().find("cannot be used (line 1 is not"), std::string::npos) << unusable.error();
  EXPECT_FALSE(fs::exists(refused.dir() / "det.onnx"));

  ::unsetenv("TOLVANE_MODELS_DIGESTS");
  // Loading without the variable succeeds and clears the list, which also keeps it from leaking
  // into later tests.
  EXPECT_TRUE(load_runtime_digests().ok());
  Fixture none;
  without_built_in(none);
  EXPECT_NE(models_download(none.options(server.url()), none.cancels, none.id).error().find("TOLVANE_MODELS_DIGESTS names no digest list"),
            std::string::npos);
}

// Compares the text itself rather than parsed JSON, so a changed key order or added spacing fails
// too.
TEST(ModelDownloadEvent, PayloadKeepsItsKeyOrder) {
  EXPECT_EQ(model_download_payload("text-e5-small", "model.onnx", 10, 20, "downloading"),
            R"({"id":"text-e5-small","file":"model.onnx","downloaded":10,"total":20,"stage":"downloading"})");
}

}  // namespace
}  // namespace tolvane::inference::models
