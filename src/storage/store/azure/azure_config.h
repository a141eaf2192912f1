// Settings of the Azure Blob Storage back end: the environment first, then
// the storage URI.
//
// Environment: AZURE_STORAGE_ACCOUNT_KEY (or AZURE_STORAGE_KEY) for Shared
// Key signing, or AZURE_STORAGE_SAS_TOKEN for a shared access signature;
// AZURE_STORAGE_ENDPOINT; AZURE_ALLOW_HTTP; AZURE_STORAGE_USE_EMULATOR.
//
// Emulator mode talks to http://127.0.0.1:10000 (or the endpoint given),
// addressing the account in the path. The local emulator accepts one
// published development key; it is the default of AZURE_STORAGE_ACCOUNT_KEY
// in emulator mode only (see kEmulatorDefaultKey), and a key set in the
// environment replaces it.
#pragma once

#include <optional>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "storage/store/http/http_client.h"
#include "storage/store/uri.h"

namespace zorbel::azure {

// The local storage emulator's published development account key, used
// only in emulator mode when no key is set.
inline constexpr std::string_view kEmulatorDefaultKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct Config {
  std::string account;
  std::string container;
  http::Endpoint base;   // requests go to base + "/" + container + "/" + blob
  std::optional<std::string> endpoint;  // as configured, for display
  bool emulator = false;
  std::string key;       // decoded account key; empty with a SAS or no credentials
  std::string sas;       // query text without a leading "?"
};

// Fails with a message naming the bad setting; never shows a credential.
Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env);

}  // namespace zorbel::azure
