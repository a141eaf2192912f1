// Shared Key authorization of Azure Blob Storage requests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "storage/store/http/http_client.h"

namespace zorbel::azure {

struct SharedKeyInput {
  std::string method;
  std::string account;
  std::string path;  // the request's URL path as sent, percent-encoded
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  http::Headers headers;  // every header sent, x-ms-date among them
  uint64_t content_length = 0;
};

std::string string_to_sign(const SharedKeyInput& in);
// "SharedKey <account>:<signature>" with the decoded account key.
std::string authorization(const SharedKeyInput& in, std::string_view key);

// "Mon, 14 Dec 2026 17:54:44 GMT" for the current time.
std::string http_date_now();

}  // namespace zorbel::azure
