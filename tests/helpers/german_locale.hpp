// Runs a test under a German locale, the way the desktop program runs once GTK has set the
// user's locale: printf writes "12,50" and strtod stops at a ".". The locale is generated with
// localedef into a temporary folder (LOCPATH), so the machine needs only the locale sources.
#pragma once

#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>

#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"

namespace tolvane::test {

class GermanLocale {
 public:
  // Generates the locale and makes it the process locale; `active()` tells whether that worked.
  GermanLocale() {
    const std::filesystem::path out = dir_.path() / "de_DE.UTF-8";
    auto made = platform::run_process(
        platform::ProcessOptions{{"localedef", "-i", "de_DE", "-f", "UTF-8", out.string()}, {}, {}, {}});
    if (!made || !std::filesystem::exists(out / "LC_NUMERIC")) {
      error_ = made ? made->err : made.error();
      return;
    }
    const char* old_locpath = ::getenv("LOCPATH");
    if (old_locpath) old_locpath_ = old_locpath;
    had_locpath_ = old_locpath != nullptr;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    if (const char* old = std::setlocale(LC_ALL, nullptr)) old_locale_ = old;
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
      error_ = "setlocale refused de_DE.UTF-8";
      return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", 12.5);
    active_ = std::string(buf) == "12,50";
    if (!active_) error_ = std::string("printf still writes ") + buf;
  }
  ~GermanLocale() {
    std::setlocale(LC_ALL, old_locale_.c_str());
    if (had_locpath_) ::setenv("LOCPATH", old_locpath_.c_str(), 1);
    else ::unsetenv("LOCPATH");
  }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;

  bool active() const { return active_; }
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  std::string old_locale_ = "C";
  std::string old_locpath_;
  bool had_locpath_ = false;
  bool active_ = false;
  std::string error_;
};

}  // namespace tolvane::test
