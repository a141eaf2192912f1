/*
 * Builds the connection settings by settling the mode and endpoint first, then picking one
 * credential. The default URL, the plain-http rule and the default key all depend on emulator
 * mode, so that is decided before them. A failure returns a message and no Config.
 */
#include "storage/store/azure/azure_config.h"

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/crypto.h"

namespace zorbel::azure {

Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env) {
  Config c;
  c.account = uri.bucket;
  c.container = uri.container;
  // Either source can switch emulator mode on; neither can switch it off once the other asks for
  // it.
  c.emulator = uri.use_emulator || http::setting_is_true(env("AZURE_STORAGE_USE_EMULATOR"));
  bool allow_http = uri.allow_http || c.emulator || http::setting_is_true(env("AZURE_ALLOW_HTTP"));
  c.endpoint = uri.endpoint ? uri.endpoint : http::non_empty_env(env, "AZURE_STORAGE_ENDPOINT");
  std::string url = c.endpoint ? *c.endpoint
                    : c.emulator ? std::string("http://127.0.0.1:10000")
                                 : "https://" + c.account + ".blob.core.windows.net";
  auto base = http::parse_endpoint(url);
  if (!base.ok()) return Err("invalid Azure endpoint: " + base.error());
  c.base = std::move(*base);
  // The emulator serves every account below one host, in the path.
  if (c.emulator) c.base.path += "/" + http::percent_encode(c.account);
  // Checked on the parsed URL, so it covers a configured endpoint and the default alike.
  if (c.base.scheme == "http" && !allow_http) {
    return Err(std::string(
        "the Azure endpoint uses http but allow_http is not set: add allow_http=true to the URI or set "
        "AZURE_ALLOW_HTTP=true"));
  }

  auto key = http::non_empty_env(env, "AZURE_STORAGE_ACCOUNT_KEY");
  if (!key) key = http::non_empty_env(env, "AZURE_STORAGE_KEY");
  auto sas = http::non_empty_env(env, "AZURE_STORAGE_SAS_TOKEN");
  if (!key && !sas && c.emulator) key = std::string(kEmulatorDefaultKey);
  // A key wins over a SAS token when both are set, leaving sas empty.
  if (key) {
    auto decoded = http::base64_decode_text(*key);
    // An empty decoded key is refused because the store takes an empty key to mean unsigned
    // requests.
    if (!decoded.ok() || decoded->empty()) {
      return Err(std::string("the Azure storage account key is not valid base64"));
    }
    c.key = std::move(*decoded);
  } else if (sas) {
    c.sas = *sas;
    if (c.sas.starts_with('?')) c.sas.erase(0, 1);
  } else {
    return Err(std::string(
        "no Azure credentials: set AZURE_STORAGE_ACCOUNT_KEY or AZURE_STORAGE_SAS_TOKEN, or use_emulator"));
  }
  return c;
}

}  // namespace zorbel::azure
