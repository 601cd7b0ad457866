// The scenes of a written script: the rule that cuts it into lines, one scene per line kept as
// written, and the words each scene's shots are searched with. The window's page applies the
// same rule to the same cases (tests/data/script_scenes.json), so a script gives the same
// scenes through the local API and in the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::cuts {

// The script cut at every run of line breaks, ";" and "；", and after every "。", "．", ".", "!",
// "?", "！" and "？" (with the blanks that follow on the same line); each piece trimmed, a
// leading run of list bullets and numbering ("-", "•", digits, ".", "、", ")", "）" and blanks)
// removed, and pieces of one UTF-16 unit or less dropped.
std::vector<std::string> script_lines(std::string_view script);

struct SceneLine {
  std::string line;   // as written: the scene's text, narration and subtitle
  std::string query;  // what its shots are searched with
};

// One scene per line. A line's search words are the expansion's phrases found in it (in order,
// compared in lower case), joined with ", ". A line in which none is found is searched with its
// own words in lower case, except when no phrase is found anywhere and there are exactly as
// many phrases as lines (a chat service's own wording): then the lines take them one to one.
std::vector<SceneLine> scene_lines(const std::vector<std::string>& lines, const std::vector<std::string>& phrases);

}  // namespace tolvane::cuts
