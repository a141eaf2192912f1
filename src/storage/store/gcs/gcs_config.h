// Settings of the Cloud Storage back end: the environment first
// (GOOGLE_APPLICATION_CREDENTIALS, GOOGLE_OAUTH_ACCESS_TOKEN,
// STORAGE_EMULATOR_HOST), then the storage URI's service_account.
#pragma once

#include <optional>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "storage/store/gcs/gcs_auth.h"
#include "storage/store/http/http_client.h"
#include "storage/store/uri.h"

namespace zorbel::gcs {

struct Config {
  std::string bucket;
  http::Endpoint base;        // https://storage.googleapis.com or the emulator
  bool emulator = false;
  std::optional<std::string> service_account_path;  // for display
  std::optional<ServiceAccount> account;
  std::optional<std::string> static_token;
};

// Fails with a message naming the missing or bad setting.
Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env);

}  // namespace zorbel::gcs
