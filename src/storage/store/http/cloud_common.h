// Pieces shared by the cloud object stores: turning HTTP answers into
// object-store errors, and reading their settings and headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "storage/store/http/http_client.h"
#include "storage/store/object_store.h"

namespace zorbel::http {

// A cloud store as its errors name it.
struct StorePlace {
  std::string_view store;  // the store's name, such as "S3"
  std::string where;       // its bucket: "bucket b", or "container c of account a"
};

// The generic error for an unexpected answer: the store name, the
// operation, the object and its bucket, and the status, with the service's
// own error code and message when the body carries them. Never shows a
// header or a URL, so no credential can appear in it.
ObjectStoreError unexpected_response(const StorePlace& place, std::string_view operation,
                                     const ObjectPath& location, const Response& response);
ObjectStoreError transport_failure(const StorePlace& place, std::string_view operation,
                                   const ObjectPath& location, const TransportError& error);

// The error of a multipart upload used after it completed or aborted.
ObjectStoreError upload_finished(std::string_view store);

// The key prefix that lists the objects below `prefix`: "" at the root,
// else its text and a slash.
std::string list_prefix(const ObjectPath& prefix);

// The version tag of an answer: its ETag header, when present.
VersionTag etag_version(const Response& r);

// The leading decimal digits of a header or field value (0 when none).
uint64_t parse_u64(std::string_view s);

// Reads a boolean setting: true exactly for "1", "yes" and "true".
bool setting_is_true(const std::optional<std::string>& value);

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> non_empty_env(const EnvLookup& env, const char* name);

}  // namespace zorbel::http
