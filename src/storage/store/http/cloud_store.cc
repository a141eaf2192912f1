/*
 * Runs the object-store operations in one way for every back end. Each operation gets a Call from
 * a virtual hook, sends it through exchange and judges the status, then leaves the reading of a
 * good answer to another hook. Conditional puts take their own path, since a lost answer leaves it
 * open whether the write happened. Both kinds of listing go through list_pages.
 */
#include "storage/store/http/cloud_store.h"

#include "storage/store/http/cloud_common.h"

namespace zorbel::http {

StoreResult<VersionTag> CloudStore::put(const ObjectPath& location, Bytes payload, const PutOptions& options) {
  // Options that the service cannot express as a condition fail here, before any request is made.
  // No condition means a plain overwrite, which may be repeated freely.
  ZORBEL_ASSIGN_OR_RETURN(
      std::optional<PutCondition> condition,
      put_condition(location, options, service_.condition_on, service_.unsupported_condition));
  Call call = put_call(location, payload, condition);
  if (!condition) {
    ZORBEL_ASSIGN_OR_RETURN(Response r, exchange(call, "put", location));
    if (!r.ok()) return Err(unexpected_response(place_, "put", location, r));
    return written_tag(location, r);
  }
  // A blind resend could collide with its own first try: the create succeeds, its answer is lost,
  // and the repeat gets a 412 as if another writer had made the object. So each attempt is sent
  // exactly once, and checked_conditional_put decides whether to make another.
  call.idempotent = false;
  // The second callback looks up the current tag with a head request. If that fails too, it gives
  // an empty tag, not an error.
  PutAnswers answers{place_, service_.conflict,
                     [&](const Response& r) { return written_tag(location, r); },
                     [&] {
                       auto found = head(location);
                       return found.ok() ? found->tag : VersionTag{};
                     }};
  auto attempt = [&] {
    return read_put_answer(answers, location, options, exchange(call, "put", location, /*once=*/true));
  };
  // put_call took the payload by reference, so it is still whole here and can be handed over along
  // with a way to read the object back.
  return checked_conditional_put(settings(), payload, attempt, [&] { return get(location); });
}

StoreResult<GetResult> CloudStore::get(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(Response r, exchange(object_call(Access::Read, location), "get", location));
  if (r.status == 404) return Err(store_not_found(location, "no such object"));
  if (!r.ok()) return Err(unexpected_response(place_, "get", location, r));
  GetResult out;
  // The size must be taken before the next line moves the body away.
  out.meta = ObjectMeta{location, r.body.size(), read_tag(r)};
  out.bytes = Bytes(std::move(r.body));
  return out;
}

StoreResult<Bytes> CloudStore::get_range(const ObjectPath& location, uint64_t offset, uint64_t length) {
  auto beyond = [&](uint64_t size) {
    return store_generic(service_.store, "range starts at " + std::to_string(offset) + " beyond the object's " +
                                             std::to_string(size) + " bytes");
  };
  // A Range header names its last byte, so it cannot express an empty range. A head request checks
  // the offset instead, and an offset equal to the size is still allowed.
  if (length == 0) {
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset > meta.size) return Err(beyond(meta.size));
    return Bytes();
  }
  Call call = object_call(Access::Read, location);
  // The end is inclusive: offset 100 with length 50 asks for bytes=100-149.
  call.headers.emplace_back(std::string(service_.range_header),
                            "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
  ZORBEL_ASSIGN_OR_RETURN(Response r, exchange(call, "ranged get", location));
  if (r.status == 404) return Err(store_not_found(location, "no such object"));
  // The status does not tell a start at the end from one past it, so the size is fetched. For a
  // 100-byte object, offset 100 gives no bytes and offset 101 an error.
  if (r.status == 416) {
    // Starting exactly at the end is an empty range, not an error.
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset == meta.size) return Bytes();
    return Err(beyond(meta.size));
  }
  // The whole object: the server ignored the range.
  if (r.status == 200) return Bytes(std::move(r.body)).slice(offset, length);
  // With 200 handled above, only 206 promises the requested part, so any other status is an error,
  // even another success code.
  if (r.status != 206) return Err(unexpected_response(place_, "ranged get", location, r));
  return Bytes(std::move(r.body));
}

StoreResult<ObjectMeta> CloudStore::head(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(Response r, exchange(object_call(Access::Head, location), "head", location));
  if (r.status == 404) return Err(store_not_found(location, "no such object"));
  if (!r.ok()) return Err(unexpected_response(place_, "head", location, r));
  return head_meta(location, r);
}

StoreStatus CloudStore::delete_object(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(Response r, exchange(object_call(Access::Delete, location), "delete", location));
  // A missing object counts as deleted. This also lets a retried delete succeed when the first try
  // worked but its answer was lost.
  if (!r.ok() && r.status != 404) return Err(unexpected_response(place_, "delete", location, r));
  return Ok();
}

StoreResult<std::vector<ObjectMeta>> CloudStore::list(const ObjectPath& prefix,
                                                      const std::optional<ObjectPath>& offset) {
  // Without a delimiter the whole subtree comes back as objects, so the rest of the result is not
  // needed.
  ZORBEL_ASSIGN_OR_RETURN(ListResult all, list_pages(ListQuery{prefix, false, offset}));
  return std::move(all.objects);
}

StoreResult<ListResult> CloudStore::list_with_delimiter(const ObjectPath& prefix) {
  return list_pages(ListQuery{prefix, true, std::nullopt});
}

StoreResult<ListResult> CloudStore::list_pages(const ListQuery& query) {
  // The callback fetches one page. It gets no token for the first page, and the token it returns
  // selects the one after. An error on any page is returned from the callback in place of a token.
  return list_in_pages(query.offset, [&](const std::optional<std::string>& token, Listing& out)
                                         -> StoreResult<std::optional<std::string>> {
    ZORBEL_ASSIGN_OR_RETURN(Response r, exchange(list_call(query, token), "list", query.prefix));
    if (!r.ok()) return Err(unexpected_response(place_, "list", query.prefix, r));
    return read_list_page(query, r, out);
  });
}

// These defaults use the plain key as the target, for back ends that address objects by key.
// GcsStore overrides them because its API needs a longer path and has no separate HEAD form here.
Call CloudStore::object_call(Access access, const ObjectPath& location) const {
  switch (access) {
    case Access::Read:
      return Call{"GET", location.text(), {}, {}, {}, true};
    case Access::Head:
      return Call{"HEAD", location.text(), {}, {}, {}, true};
    case Access::Delete:
      break;
  }
  return Call{"DELETE", location.text(), {}, {}, {}, true};
}

StoreResult<VersionTag> CloudStore::written_tag(const ObjectPath&, const Response& answer) const {
  return etag_version(answer);
}

VersionTag CloudStore::read_tag(const Response& answer) const { return etag_version(answer); }

StoreResult<ObjectMeta> CloudStore::head_meta(const ObjectPath& location, const Response& answer) const {
  // An answer to HEAD has no body to measure, so the size comes from Content-Length, and a missing
  // header gives 0.
  return ObjectMeta{location, parse_u64(answer.header("content-length").value_or("0")), etag_version(answer)};
}

}  // namespace zorbel::http
