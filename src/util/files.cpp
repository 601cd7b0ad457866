/*
 * Reads, writes, renames and stamps files through direct POSIX calls, turning failures into a
 * result that carries the path and the system's text. Both writers first create the parent folder
 * and then share one write loop. The atomic writer depends on its order of steps: write, fsync,
 * close, rename, then fsync of the folder. A failure before the rename takes effect removes the
 * temporary file and leaves the target as it was.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tolvane::util {
namespace {

// write() may take only part of the data, so the loop advances by what was accepted and retries
// when a signal interrupts it. Empty data succeeds without a call.
Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status ensure_parent(const fs::path& path) {
  std::error_code ec;
  // A bare file name has no parent, and a folder that already exists is no error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(path.parent_path().string() + ": " + ec.message());
  return {};
}

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

Result<fs::path> move_aside_damaged(const fs::path& path) {
  // The time is read once, so all attempts share it and differ only in the counter:
  // `a.damaged-1000`, then `a.damaged-1000-1`, up to `-999`.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside;
  int err = 0;
  for (int n = 0; n < 1000; ++n) {
    aside = path;
    aside += ".damaged-" + std::to_string(secs) + (n ? "-" + std::to_string(n) : "");
    err = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    // Only a taken name is worth another try. If all 1000 are taken, EEXIST remains in err and is
    // reported below.
    if (err != EEXIST) break;
  }
  if (err) return fail(path.string() + ": " + errno_text(err));
  return aside;
}

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(path.string() + ": " + errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view data, const fs::path& tmp_path) {
  TOLVANE_TRY(ensure_parent(path));
  // A caller's own temporary path must be on the same filesystem as the target, since rename()
  // cannot cross filesystems.
  const fs::path tmp = tmp_path.empty() ? fs::path(path.string() + ".tmp") : tmp_path;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(tmp.string() + ": " + errno_text(errno));
  Status st = write_all(fd, data);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content. The st.ok() checks here and at close keep the first error.
  if (st.ok() && ::fsync(fd) != 0) st = fail(errno_text(errno));
  if (::close(fd) != 0 && st.ok()) st = fail(errno_text(errno));
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return fail(tmp.string() + ": " + st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(path.string() + ": " + errno_text(err));
  }
  // Make the rename itself durable.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new content is already in place, so a failure here is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status write_file(const fs::path& path, std::string_view data) {
  TOLVANE_TRY(ensure_parent(path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(path.string() + ": " + errno_text(errno));
  Status st = write_all(fd, data);
  ::close(fd);
  if (!st.ok()) return fail(path.string() + ": " + st.error());
  return {};
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  // Seconds are widened before scaling to nanoseconds: 2 s and 5 ns give 2000000005.
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  f.regular = S_ISREG(st.st_mode);
  return f;
}

}  // namespace tolvane::util
