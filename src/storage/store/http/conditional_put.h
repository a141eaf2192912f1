// The put whose outcome decides between writers: create-only, or
// conditional on the version an object must still have. A request that is
// not answered, or answered with a server error, leaves open whether it
// applied; repeating it may then meet its own earlier write.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/http_client.h"
#include "storage/store/object_store.h"

namespace zorbel::http {

// The condition a put sends to the service.
struct PutCondition {
  // Create only: the object must not exist yet.
  bool create = false;
  // Otherwise the version the object must have: its entity tag or its
  // generation, whichever the service conditions on.
  std::string expected;
};

// What a service's puts can be conditional on.
enum class ConditionOn { EntityTag, Generation };

// The condition that `options` asks of a service conditioning on `on`:
// none for a plain overwrite (also an update that names no version at all),
// NotSupported when the update names only the kind of version the service
// cannot check (`unsupported` is the message).
StoreResult<std::optional<PutCondition>> put_condition(const ObjectPath& location, const PutOptions& options,
                                                       ConditionOn on, std::string_view unsupported);

// Adds the headers of a condition on the entity tag: "If-None-Match: *" to
// create only, "If-Match" with the expected tag to update.
void add_etag_condition(Headers& headers, const std::optional<PutCondition>& condition);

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

// How one answer to a conditional put reads: 412 (and 404 for an update)
// is a failed condition, as is 409 where `conflict` says so; 409 may also
// mean a concurrent write to retry, or an error. 5xx and 429 are retried,
// and a 5xx may have applied. `done` reads the version tag of a success.
// `found` is asked for the object's current version when an update met a
// version other than the expected one.
struct PutAnswers {
  StorePlace place;
  PutAttempt::Kind conflict = PutAttempt::Kind::Failed;
  std::function<StoreResult<VersionTag>(const Response&)> done;
  std::function<VersionTag()> found;
};
PutAttempt read_put_answer(const PutAnswers& answers, const ObjectPath& location, const PutOptions& options,
                           StoreResult<Response> answer);

// Runs a create-only or version-conditional put. Attempts that fail in a
// way that leaves the outcome open are repeated with backoff; when a repeat
// then meets a failed condition, the object is fetched and the put counts as
// done if the object now holds exactly `payload` (the earlier attempt wrote
// it). Otherwise the failed condition is returned.
StoreResult<VersionTag> checked_conditional_put(const ClientSettings& settings, const Bytes& payload,
                                                const std::function<PutAttempt()>& attempt,
                                                const std::function<StoreResult<GetResult>()>& fetch);

}  // namespace zorbel::http
