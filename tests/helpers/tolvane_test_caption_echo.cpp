// Test helper standing in for tolvane-caption without a model: prints the ready line, then
// answers every non-empty input line at once with {"path":<line>,"text":"echo"}. Arguments are
// ignored. Used to measure what the client costs around the child.
#include <cstdio>
#include <string>

int main() {
  std::fputs("{\"ready\":true}\n", stdout);
  std::fflush(stdout);
  char buf[4096];
  std::string line;
  while (std::fgets(buf, sizeof buf, stdin)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    if (!line.empty()) {
      std::string out = "{\"path\":\"";
      for (char c : line) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += "\",\"text\":\"echo\"}\n";
      std::fputs(out.c_str(), stdout);
      std::fflush(stdout);
    }
    line.clear();
  }
  return 0;
}
