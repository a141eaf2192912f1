// S3Store: an object store in an Amazon S3 bucket (or any service that
// speaks the S3 REST API), over signed HTTP requests.
//
// Create-only puts send "If-None-Match: *"; puts conditional on a version
// tag send "If-Match" with the entity tag. The version tag of an object is
// its entity tag alone.
#pragma once

#include <memory>
#include <string>

#include "storage/store/http/http_client.h"
#include "storage/store/object_store.h"
#include "storage/store/s3/s3_config.h"

namespace zorbel::s3 {

class S3Store final : public ObjectStore {
 public:
  explicit S3Store(Config config, http::ClientSettings settings = {});

  // "AmazonS3(<bucket>)".
  std::string display() const override;
  // Bucket, region and endpoint; never a credential.
  std::string debug() const override;

  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload,
                              const PutOptions& options) override;
  StoreResult<GetResult> get(const ObjectPath& location) override;
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset, uint64_t length) override;
  StoreResult<ObjectMeta> head(const ObjectPath& location) override;
  StoreStatus delete_object(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix,
                                            const std::optional<ObjectPath>& offset) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;

  // One signed request to the object's key (the bucket itself when the key
  // is empty). Used by the multipart upload too.
  struct Call {
    std::string method = "GET";
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    http::Headers headers;
    Bytes body;
    bool idempotent = true;
  };
  Result<http::Response, http::TransportError> send(const Call& call, bool once = false);
  const http::ClientSettings& settings() const { return http_.settings(); }

 private:
  StoreResult<ListResult> list_pages(const ObjectPath& prefix, bool delimited,
                                     const std::optional<ObjectPath>& offset);

  Config config_;
  http::Client http_;
};

}  // namespace zorbel::s3
