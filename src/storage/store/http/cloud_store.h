// CloudStore: the request handling that the cloud object stores share.
//
// It answers the object-store operations by the same rules for every
// service: a missing object is 404, a failed condition 412, a range that
// starts past the end 416; a conditional put is sent once per attempt and
// repeated only where its outcome can be checked (conditional_put.h); a
// listing gathers every page (paged_list.h). Each back end keeps what is its
// own: how a request is addressed, signed and given the service's headers,
// and how its answers carry version tags and listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/conditional_put.h"
#include "storage/store/http/http_client.h"
#include "storage/store/http/paged_list.h"
#include "storage/store/object_store.h"

namespace zorbel::http {

// A request as the shared operations put it; the back end addresses it,
// adds its own headers and signs it.
struct Call {
  std::string method = "GET";
  // What the back end addresses: an object's key (empty for the bucket or
  // container itself), or a path below the service's API root.
  std::string target;
  Query query;
  Headers headers;
  Bytes body;
  bool idempotent = true;
};

// What sets one service apart in the shared handling.
struct Service {
  std::string_view store;  // the name its errors carry, such as "S3"
  ConditionOn condition_on = ConditionOn::EntityTag;
  // The message for a put conditional on the other kind of version.
  std::string_view unsupported_condition;
  // What a 409 answer to a conditional put means.
  PutAttempt::Kind conflict = PutAttempt::Kind::Failed;
  // The header that asks for a byte range.
  std::string_view range_header = "Range";
};

class CloudStore : public ObjectStore {
 public:
  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload, const PutOptions& options) final;
  StoreResult<GetResult> get(const ObjectPath& location) final;
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset, uint64_t length) final;
  StoreResult<ObjectMeta> head(const ObjectPath& location) final;
  StoreStatus delete_object(const ObjectPath& location) final;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix,
                                            const std::optional<ObjectPath>& offset) final;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) final;

  // Sends `call` addressed and signed: exactly once with `once`, else with
  // the client's retries when it is idempotent. A request that gets no
  // answer fails with an error naming `operation` and `location`.
  virtual StoreResult<Response> exchange(const Call& call, std::string_view operation, const ObjectPath& location,
                                         bool once = false) = 0;
  const ClientSettings& settings() const { return http_.settings(); }
  // The store's name and bucket, as its errors give them.
  const StorePlace& place() const { return place_; }

 protected:
  // `where` names the bucket: "bucket b", or "container c of account a".
  CloudStore(Service service, std::string where, ClientSettings settings)
      : http_(settings), service_(service), place_{service.store, std::move(where)} {}

  enum class Access { Read, Head, Delete };
  // The request that reads, heads or deletes an object: by default the
  // method of that name ("GET", "HEAD", "DELETE") on the object's key.
  virtual Call object_call(Access access, const ObjectPath& location) const;
  // The put of `payload`, carrying `condition` when there is one.
  virtual Call put_call(const ObjectPath& location, const Bytes& payload,
                        const std::optional<PutCondition>& condition) const = 0;
  // The request for the page of a listing that `token` points at, and the
  // reading of its answer, which gives the token of the next page.
  virtual Call list_call(const ListQuery& query, const std::optional<std::string>& token) const = 0;
  virtual StoreResult<std::optional<std::string>> read_list_page(const ListQuery& query, const Response& answer,
                                                                 Listing& out) const = 0;

  // The version tag of a successful put's answer; by default its entity tag.
  virtual StoreResult<VersionTag> written_tag(const ObjectPath& location, const Response& answer) const;
  // The version tag of a whole-object read; by default its entity tag.
  virtual VersionTag read_tag(const Response& answer) const;
  // What a head tells; by default Content-Length and the entity tag.
  virtual StoreResult<ObjectMeta> head_meta(const ObjectPath& location, const Response& answer) const;

  Client& client() { return http_; }

 private:
  StoreResult<ListResult> list_pages(const ListQuery& query);

  Client http_;
  const Service service_;
  const StorePlace place_;
};

}  // namespace zorbel::http
