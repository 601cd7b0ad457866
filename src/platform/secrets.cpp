#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <string>

#include "platform/dirs.hpp"

namespace tolvane::platform::secrets {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      kAppIdentifier,
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return "the system's credential store is not available: " + text;
}

}  // namespace

Result<std::optional<std::string>> lookup(std::string_view name) {
  const std::string n(name);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "name", n.c_str(), nullptr);
  if (error) return fail(take_error(error));
  if (!value) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

Status store(std::string_view name, std::string_view label, std::string_view value) {
  const std::string n(name), l(label), v(value);
  GError* error = nullptr;
  if (v.empty()) {
    secret_password_clear_sync(schema(), nullptr, &error, "name", n.c_str(), nullptr);
  } else {
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr, &error,
                               "name", n.c_str(), nullptr);
  }
  if (error) return fail(take_error(error));
  return {};
}

}  // namespace tolvane::platform::secrets
