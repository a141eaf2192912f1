// Pieces shared by the cloud object stores: turning HTTP answers into
// object-store errors, and the put whose outcome decides between writers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/store/http/http_client.h"
#include "storage/store/object_store.h"

namespace zorbel::http {

// The generic error for an unexpected answer: the store name, the
// operation, the object and the status, with the service's own error code
// and message when the body carries them. Never shows a header or a URL, so
// no credential can appear in it.
ObjectStoreError unexpected_response(std::string_view store, std::string_view operation,
                                     const ObjectPath& location, const Response& response);
ObjectStoreError transport_failure(std::string_view store, std::string_view operation,
                                   const ObjectPath& location, const TransportError& error);

// The outcome of one attempt of a conditional put.
struct PutAttempt {
  enum class Kind { Done, ConditionFailed, Retry, Failed };
  Kind kind = Kind::Failed;
  // Retry only: the request may have reached the object (a lost connection
  // or a server error rather than a refusal such as 429).
  bool may_have_applied = false;
  VersionTag tag;          // Done
  ObjectStoreError error;  // ConditionFailed, Failed, and the last Retry
};

// Runs a create-only or version-conditional put. Attempts that fail in a
// way that leaves the outcome open are repeated with backoff; when a repeat
// then meets a failed condition, the object is fetched and the put counts as
// done if the object now holds exactly `payload` (the earlier attempt wrote
// it). Otherwise the failed condition is returned.
StoreResult<VersionTag> checked_conditional_put(const ClientSettings& settings, const Bytes& payload,
                                                const std::function<PutAttempt()>& attempt,
                                                const std::function<StoreResult<GetResult>()>& fetch);

// The key prefix that lists the objects below `prefix`: "" at the root,
// else its text and a slash.
std::string list_prefix(const ObjectPath& prefix);

// The version tag of an answer: its ETag header, when present.
VersionTag etag_version(const Response& r);

// The leading decimal digits of a header or field value (0 when none).
uint64_t parse_u64(std::string_view s);

// Reads a boolean setting: true exactly for "1", "yes" and "true".
bool setting_is_true(const std::optional<std::string>& value);

}  // namespace zorbel::http
