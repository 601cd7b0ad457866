// Test helper: writes a lot to stdout and stderr interleaved, optionally echoes stdin, and
// exits with a chosen code. Usage: tolvane_test_chatter MEGABYTES EXIT_CODE [echo]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 0;
  const int code = argc > 2 ? std::atoi(argv[2]) : 0;
  const bool echo = argc > 3 && std::strcmp(argv[3], "echo") == 0;
  if (echo) {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF) std::putchar(c);
    std::fflush(stdout);
  }
  const std::string chunk(1024, 'x');
  for (long i = 0; i < mb * 1024; ++i) {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
  }
  return code;
}
