/*
 * Turns a create-only or version-conditional put into a request condition, sorts the service's
 * answer into a PutAttempt, and repeats attempts that ended without a verdict. put_condition
 * chooses the condition and add_etag_condition writes it as a header; read_put_answer classifies
 * what comes back, and checked_conditional_put acts on that. The last two are tied by
 * may_have_applied: once an attempt sets it, a later failed condition may be the echo of this
 * caller's own write, so the stored bytes are compared before it is reported.
 */
#include "storage/store/http/conditional_put.h"

#include "storage/store/http/cloud_common.h"

namespace zorbel::http {

StoreResult<std::optional<PutCondition>> put_condition(const ObjectPath& location, const PutOptions& options,
                                                       ConditionOn on, std::string_view unsupported) {
  if (options.mode == PutMode::Create) return std::optional<PutCondition>(PutCondition{true, {}});
  if (options.mode == PutMode::Overwrite) return std::optional<PutCondition>();
  // The kind of version the service checks wins when both are named. An update that names only the
  // other kind must fail here, since sending it without a condition would overwrite blindly.
  const auto& checked = on == ConditionOn::EntityTag ? options.expected.e_tag : options.expected.version;
  const auto& other = on == ConditionOn::EntityTag ? options.expected.version : options.expected.e_tag;
  if (checked) return std::optional<PutCondition>(PutCondition{false, *checked});
  if (other) {
    return Err(ObjectStoreError{ObjectStoreError::Kind::NotSupported, location.text(), std::string(unsupported)});
  }
  // No condition at all: a plain overwrite.
  return std::optional<PutCondition>();
}

void add_etag_condition(Headers& headers, const std::optional<PutCondition>& condition) {
  if (!condition) return;
  if (condition->create) {
    headers.emplace_back("If-None-Match", "*");
  } else {
    headers.emplace_back("If-Match", condition->expected);
  }
}

PutAttempt read_put_answer(const PutAnswers& answers, const ObjectPath& location, const PutOptions& options,
                           StoreResult<Response> answer) {
  PutAttempt a;
  if (!answer.ok()) {
    a.kind = PutAttempt::Kind::Retry;
    a.may_have_applied = true;
    a.error = std::move(answer).error();
    return a;
  }
  const Response& r = *answer;
  if (r.ok()) {
    // A success whose version tag cannot be read ends as Failed rather than Retry, so an accepted
    // write is not sent again.
    auto tag = answers.done(r);
    if (tag.ok()) {
      a.kind = PutAttempt::Kind::Done;
      a.tag = std::move(*tag);
    } else {
      a.kind = PutAttempt::Kind::Failed;
      a.error = std::move(tag).error();
    }
    return a;
  }
  bool create = options.mode == PutMode::Create;
  bool conflict = r.status == 409;
  // A 404 on a create is no failed condition and falls through to the general error below.
  if (r.status == 412 || (!create && r.status == 404) ||
      (conflict && answers.conflict == PutAttempt::Kind::ConditionFailed)) {
    a.kind = PutAttempt::Kind::ConditionFailed;
    if (create) {
      a.error = store_already_exists(location, "the object exists");
    } else {
      // A 404 says the object is missing: no version to look up.
      a.error = store_cas_failed(location, options.expected, r.status == 404 ? VersionTag{} : answers.found());
    }
    return a;
  }
  a.error = unexpected_response(answers.place, "put", location, r);
  if ((conflict && answers.conflict == PutAttempt::Kind::Retry) || is_retryable_status(r.status)) {
    a.kind = PutAttempt::Kind::Retry;
    // With 503 the write may have happened; with 429 or a retried 409 it was refused, so the flag
    // stays false.
    a.may_have_applied = r.status >= 500;
  } else {
    a.kind = PutAttempt::Kind::Failed;
  }
  return a;
}

StoreResult<VersionTag> checked_conditional_put(const ClientSettings& settings, const Bytes& payload,
                                                const std::function<PutAttempt()>& attempt,
                                                const std::function<StoreResult<GetResult>()>& fetch) {
  bool outcome_open = false;
  for (int n = 0;; ++n) {
    PutAttempt a = attempt();
    switch (a.kind) {
      case PutAttempt::Kind::Done:
        return a.tag;
      case PutAttempt::Kind::ConditionFailed:
        if (outcome_open) {
          // If the fetch fails or the bytes differ, the failed condition itself is returned, not
          // the fetch's error.
          auto got = fetch();
          if (got.ok() && got->bytes == payload) return got->meta.tag;
        }
        return Err(std::move(a.error));
      case PutAttempt::Kind::Failed:
        return Err(std::move(a.error));
      case PutAttempt::Kind::Retry:
        // The flag must stay set across attempts: after 503, 429, 412 the write may still stem
        // from the 503.
        outcome_open = outcome_open || a.may_have_applied;
        // n starts at 0, so max_retries = 5 allows six attempts.
        if (n >= settings.max_retries) return Err(std::move(a.error));
        backoff_sleep(settings, n + 1);
        break;
    }
  }
}

}  // namespace zorbel::http
