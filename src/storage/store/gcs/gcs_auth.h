// Credentials of the Google Cloud Storage back end.
//
// A service-account key file (the `service_account` URI setting, else
// GOOGLE_APPLICATION_CREDENTIALS) is read when the store is built; its
// private key signs an RS256 token that is exchanged at the file's token URI
// for an access token, on first use and again shortly before it expires.
// Alternatively GOOGLE_OAUTH_ACCESS_TOKEN holds an access token to use as
// it is. With STORAGE_EMULATOR_HOST set and neither of them, requests go
// unauthenticated.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "storage/store/http/http_client.h"

namespace zorbel::gcs {

struct ServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
};

// Reads a service-account key file. The error names the file and the fault,
// never the key.
Result<ServiceAccount, std::string> read_service_account(const std::string& path);
Result<ServiceAccount, std::string> parse_service_account(std::string_view json);

// The signed token ("header.claims.signature") asking for `scope`.
Result<std::string, std::string> signed_assertion(const ServiceAccount& sa, std::string_view scope,
                                                  int64_t issued_at_unix);

class TokenSource {
 public:
  // One of the two, or neither (no authentication).
  TokenSource(std::optional<ServiceAccount> account, std::optional<std::string> static_token)
      : account_(std::move(account)), static_token_(std::move(static_token)) {}

  bool authenticates() const { return account_ || static_token_; }
  // The "Authorization" header value, fetching a fresh token when needed.
  Result<std::string, std::string> authorization(http::Client& client);

 private:
  std::optional<ServiceAccount> account_;
  std::optional<std::string> static_token_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point refresh_at_{};
};

}  // namespace zorbel::gcs
