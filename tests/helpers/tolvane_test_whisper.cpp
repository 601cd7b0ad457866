// Test helper standing in for whisper-cli: same command line (-m MODEL -f WAV -l auto -oj -nt
// -of BASE [-t N]) and the same JSON output file BASE.json. The "model" file is a script whose
// first line picks the behaviour and whose remaining bytes are its data:
//   transcript   write the data as BASE.json and exit 0 (after a lot of output on both streams)
//   fail CODE    write the data to standard error and exit with CODE
//   crash        write half a transcript (the data) to BASE.json, then abort
//   silent       exit 0 without writing BASE.json
// Every run appends its arguments, working folder and PATH to MODEL.calls, one field a line and
// an empty line after each run. A WAV file that does not start with a RIFF/WAVE header fails
// like whisper-cli does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, wav, base;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-m") model = argv[++i];
    else if (a == "-f") wav = argv[++i];
    else if (a == "-of") base = argv[++i];
  }
  if (model.empty() || wav.empty() || base.empty()) {
    std::fprintf(stderr, "error: missing -m, -f or -of\n");
    return 2;
  }

  {
    std::ofstream calls(model + ".calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << argv[i] << '\n';
    char cwd[4096];
    calls << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
    const char* path = std::getenv("PATH");
    calls << "PATH=" << (path ? path : "") << "\n\n";
  }

  const std::string audio = slurp(wav);
  if (audio.size() < 12 || audio.compare(0, 4, "RIFF") != 0 || audio.compare(8, 4, "WAVE") != 0) {
    std::fprintf(stderr, "error: failed to read audio file '%s'\n", wav.c_str());
    return 4;
  }

  const std::string script = slurp(model);
  const std::size_t nl = script.find('\n');
  const std::string mode = script.substr(0, nl);
  const std::string data = nl == std::string::npos ? std::string() : script.substr(nl + 1);

  if (mode == "transcript") {
    // More than a pipe holds, on both streams, as whisper-cli's progress output can be.
    const std::string chunk(4096, '.');
    for (int i = 0; i < 64; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    spit(base + ".json", data);
    return 0;
  }
  if (mode.rfind("fail ", 0) == 0) {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return std::atoi(mode.c_str() + 5);
  }
  if (mode == "crash") {
    spit(base + ".json", data.substr(0, data.size() / 2));
    std::fprintf(stderr, "whisper_full: decoding segment 2\n");
    std::fflush(stderr);
    std::abort();
  }
  if (mode == "silent") return 0;
  std::fprintf(stderr, "error: unknown script mode '%s'\n", mode.c_str());
  return 2;
}
