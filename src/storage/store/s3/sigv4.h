// AWS Signature Version 4 for requests to S3.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/store/http/http_client.h"

namespace zorbel::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when there is none
};

// What a signature covers. `path` is the canonical URI: already
// percent-encoded, starting with "/". Query parameters are raw (unencoded)
// names and values. `headers` are the headers to send and sign; the host
// header must not be among them (it comes from `host`).
struct SigningInput {
  std::string method;
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  http::Headers headers;
  std::string payload_sha256_hex;
  std::string region;
  std::string service = "s3";
  std::string amz_date;  // "20130524T000000Z"
};

// The canonical query string: names and values percent-encoded, sorted.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
std::string canonical_request(const SigningInput& in);
std::string string_to_sign(const SigningInput& in);
// Hexadecimal signature.
std::string signature(const SigningInput& in, const Credentials& creds);

// The headers to send: the input's headers plus x-amz-date,
// x-amz-content-sha256, x-amz-security-token (with a session token) and
// Authorization. Call with the input's headers not yet holding those.
http::Headers signed_headers(SigningInput in, const Credentials& creds);

// "YYYYMMDDTHHMMSSZ" for the current time.
std::string amz_date_now();

}  // namespace zorbel::s3
