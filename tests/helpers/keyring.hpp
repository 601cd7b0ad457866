// Locks the default keyring of the Secret Service the test runs against (a private one, see
// tests/e2e/with_keyring.sh).
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace tolvane::test {

inline void lock_default_keyring() {
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(svc, nullptr);
  SecretCollection* login =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  ASSERT_EQ(secret_service_lock_sync(svc, objects, nullptr, nullptr, nullptr), 1);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(svc);
}

}  // namespace tolvane::test
