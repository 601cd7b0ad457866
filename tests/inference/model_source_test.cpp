/*
 * Checks how the base URL for model downloads is chosen and turned into file URLs. An override
 * comes from TOLVANE_MODELS_URL; otherwise a probe asks the primary host for its trace and,
 * depending on the country found there, sends the mirror a HEAD request. Two loopback servers play
 * the hosts, and their request logs show which of them was contacted.
 */
#include "inference/model_source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "inference/http_server.hpp"

namespace tolvane::inference::models::source {
namespace {

using test::HttpServer;

TEST(FileUrl, JoinsBaseIdAndFileWithSingleSlashes) {
  EXPECT_EQ(file_url("https://models.example", "text-e5-small", "model.onnx"),
            "https://models.example/text-e5-small/model.onnx");
  EXPECT_EQ(file_url("https://models.example//", "migan", "migan.onnx"), "https://models.example/migan/migan.onnx");
}

TEST(ModelsUrlOverride, TakenExactlyWhenSetAndValidUtf8) {
  ::unsetenv("TOLVANE_MODELS_URL");
  EXPECT_EQ(models_url_override(), std::nullopt);
  ::setenv("TOLVANE_MODELS_URL", " http://mirror.local/ ", 1);
  // The surrounding spaces and the final slash survive: the value is not trimmed. Removing
  // trailing slashes is left to file_url.
  EXPECT_EQ(models_url_override(), " http://mirror.local/ ");
  ::setenv("TOLVANE_MODELS_URL", "http://bad\xff/", 1);
  // A 0xFF byte cannot occur in UTF-8, so the value is treated as if it were unset.
  EXPECT_EQ(models_url_override(), std::nullopt);
  ::unsetenv("TOLVANE_MODELS_URL");
}

TEST(StatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HostProbe, ThePrimaryUnlessTheTraceSaysCnAndTheMirrorAnswers) {
  struct Case {
    const char* name;
    int trace_status;
    std::string trace;
    int mirror_status;  // 0: the mirror is not listening
    bool expect_mirror;
    bool expect_head;
  };
  // The mirror is tried for CN and also when no country can be read, whether the loc line is
  // missing or the trace fails. It is chosen only if it answers: 200 and 204 count, 503 does not.
  // Spaces around the code are ignored.
  const std::vector<Case> cases = {
      {"elsewhere", 200, "fl=1\nip=1.2.3.4\nloc=SE\ntls=TLSv1.3\n", 200, false, false},
      {"padded country code", 200, "loc=  DE \r\n", 200, false, false},
      {"CN with a working mirror", 200, "h=x\nloc=CN\n", 200, true, true},
      {"CN with a failing mirror", 200, "loc=CN\n", 503, false, true},
      {"CN with an unreachable mirror", 200, "loc=CN\n", 0, false, false},
      {"no loc line", 200, "fl=1\n", 200, true, true},
      {"trace refused", 404, "", 204, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer primary([&](const HttpServer::Request& r) {
      EXPECT_EQ(r.target, "/cdn-cgi/trace");
      return HttpServer::Reply{c.trace_status, c.trace};
    });
    std::optional<HttpServer> mirror;
    std::string mirror_url = "http://127.0.0.1:1";  // nothing listens on port 1
    if (c.mirror_status) {
      mirror.emplace([&](const HttpServer::Request& r) {
        EXPECT_EQ(r.method, "HEAD");
        EXPECT_EQ(r.target, "/mobileclip-s2/config.json");
        return HttpServer::Reply{c.mirror_status, "{}"};
      });
      // The extra slash checks two things: the HEAD target has no double slash, and the chosen URL
      // comes back exactly as configured.
      mirror_url = mirror->url() + "/";
    }
    const std::string chosen = probe_base_url(primary.url(), mirror_url);
    EXPECT_EQ(chosen, c.expect_mirror ? mirror_url : primary.url());
    EXPECT_EQ(primary.requests().size(), 1u);
    if (mirror) {
      EXPECT_EQ(mirror->requests().size(), c.expect_head ? 1u : 0u);
    }
  }
}

TEST(HostProbe, OneConfiguredHostIsUsedWithoutARequest) {
  // Its trace would point to the mirror, so the empty request log shows that a lone host is not
  // probed at all.
  HttpServer host([](const HttpServer::Request&) { return HttpServer::Reply{200, "loc=CN\n"}; });
  EXPECT_EQ(probe_base_url(host.url(), ""), host.url());
  EXPECT_EQ(probe_base_url("", host.url()), host.url());
  EXPECT_EQ(probe_base_url("", ""), "");
  EXPECT_TRUE(host.requests().empty());
}

}  // namespace
}  // namespace tolvane::inference::models::source
