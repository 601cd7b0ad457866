#include "platform/trash.hpp"

#include <gio/gio.h>

#include <system_error>

namespace tolvane::platform::trash {

Status move_to_trash(const std::filesystem::path& path) {
  std::error_code ec;
  const auto full = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  GFile* file = g_file_new_for_path(full.c_str());
  GError* err = nullptr;
  // g_file_trash never falls back to deleting: without a usable trash folder it fails with
  // G_IO_ERROR_NOT_SUPPORTED.
  const gboolean ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (!ok) {
    std::string msg = err ? err->message : "the file could not be moved to the trash";
    if (err) g_error_free(err);
    return fail(std::move(msg));
  }
  return {};
}

}  // namespace tolvane::platform::trash
