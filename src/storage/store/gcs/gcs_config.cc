/*
 * Builds the settings of a Cloud Storage store from its URI and the environment. The endpoint is
 * settled first, because only an emulator may go on without credentials. Those come from a key
 * file or, when none is named, from a static token.
 */
#include "storage/store/gcs/gcs_config.h"

#include "storage/store/http/cloud_common.h"

namespace zorbel::gcs {

Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env) {
  Config c;
  c.bucket = uri.bucket;
  if (auto host = http::non_empty_env(env, "STORAGE_EMULATOR_HOST")) {
    // A value without a scheme, such as a bare host and port, is taken as plain http.
    std::string url = host->find("://") == std::string::npos ? "http://" + *host : *host;
    auto base = http::parse_endpoint(url);
    if (!base.ok()) return Err("invalid STORAGE_EMULATOR_HOST: " + base.error());
    c.base = std::move(*base);
    c.emulator = true;
  } else {
    c.base = http::Endpoint{"https", "storage.googleapis.com", ""};
  }
  // The URI's file wins over the variable. Once a path is set, a file that fails to load is an
  // error, and the token is not tried.
  c.service_account_path = uri.service_account ? uri.service_account
                                               : http::non_empty_env(env, "GOOGLE_APPLICATION_CREDENTIALS");
  if (c.service_account_path) {
    auto sa = read_service_account(*c.service_account_path);
    if (!sa.ok()) return Err(std::move(sa).error());
    c.account = std::move(*sa);
  } else if (auto token = http::non_empty_env(env, "GOOGLE_OAUTH_ACCESS_TOKEN")) {
    c.static_token = *token;
  } else if (!c.emulator) {
    return Err(std::string(
        "no Google Cloud credentials: give a service_account file, set GOOGLE_APPLICATION_CREDENTIALS or "
        "GOOGLE_OAUTH_ACCESS_TOKEN, or STORAGE_EMULATOR_HOST for a local server"));
  }
  return c;
}

}  // namespace zorbel::gcs
