// A helper program that hangs, as ffmpeg on a stalled share or a stuck decoder: a shell script
// that starts a child of its own (as a wrapper around the real program does), notes both pids
// and waits for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/process_state.hpp"
#include "util/files.hpp"

namespace tolvane::test {

class HungHelper {
 public:
  // The script `dir`/`name`; `before` runs first (a case that hands some calls on to the real
  // program, say).
  explicit HungHelper(const std::filesystem::path& dir, const std::string& name = "hang", const std::string& before = "")
      : program_(dir / name), pids_(dir / (name + ".pids")) {
    (void)util::write_file(program_, "#!/bin/sh\n" + before + "\nsleep 1000 &\necho $$ $! >> '" + pids_.string() +
                                         "'\nwait\n");
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& program() const { return program_; }
  std::string str() const { return program_.string(); }

  // The runs it had: the script's pid and its child's.
  std::vector<std::pair<pid_t, pid_t>> runs() const {
    std::vector<std::pair<pid_t, pid_t>> out;
    std::ifstream in(pids_);
    for (pid_t shell, child; in >> shell >> child;) out.emplace_back(shell, child);
    return out;
  }

  // The processes of its runs that are still there. The script must have been reaped by its
  // run; its child, killed with it, is given a moment to end.
  std::vector<pid_t> survivors() const {
    std::vector<pid_t> alive;
    for (const auto& [shell, child] : runs()) {
      if (process_alive(shell)) alive.push_back(shell);
      if (!process_ends(child)) alive.push_back(child);
    }
    return alive;
  }

 private:
  std::filesystem::path program_, pids_;
};

}  // namespace tolvane::test
