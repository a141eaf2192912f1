// Settings of the S3 back end: read from the environment, then overridden by
// what the storage URI says.
//
// Environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
// otherwise the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, or
// ~/.aws/credentials) under the profile AWS_PROFILE (default "default").
// AWS_REGION / AWS_DEFAULT_REGION (default us-east-1), AWS_ENDPOINT_URL_S3 /
// AWS_ENDPOINT_URL, AWS_ALLOW_HTTP, and ZORBEL_S3_ADDRESSING_STYLE ("path" or
// "virtual"; virtual-host addressing is the default on the AWS endpoint,
// path addressing on any other endpoint).
#pragma once

#include <optional>
#include <string>

#include "core/env.h"
#include "core/result.h"
#include "storage/store/http/http_client.h"
#include "storage/store/s3/sigv4.h"
#include "storage/store/uri.h"

namespace zorbel::s3 {

struct Config {
  std::string bucket;
  std::string region;
  std::optional<std::string> endpoint;  // as configured, for display
  http::Endpoint base;                  // where requests go (host without the bucket)
  bool virtual_host = true;
  Credentials credentials;
};

// Fails with a message that names the missing or bad setting; never shows a
// credential.
Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env);

// Credentials from a shared credentials file's text, for `profile`.
std::optional<Credentials> credentials_from_ini(std::string_view text, std::string_view profile);

}  // namespace zorbel::s3
