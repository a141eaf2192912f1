// S3Store: an object store in an Amazon S3 bucket (or any service that
// speaks the S3 REST API), over signed HTTP requests.
//
// Create-only puts send "If-None-Match: *"; puts conditional on a version
// tag send "If-Match" with the entity tag. The version tag of an object is
// its entity tag alone.
#pragma once

#include <memory>
#include <string>

#include "storage/store/http/cloud_store.h"
#include "storage/store/s3/s3_config.h"

namespace zorbel::s3 {

class S3Store final : public http::CloudStore {
 public:
  explicit S3Store(Config config, http::ClientSettings settings = {});

  // "AmazonS3(<bucket>)".
  std::string display() const override;
  // Bucket, region and endpoint; never a credential.
  std::string debug() const override;

  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;

  // A signed request to the call's key (the bucket itself when the key is
  // empty). Used by the multipart upload too.
  StoreResult<http::Response> exchange(const http::Call& call, std::string_view operation,
                                       const ObjectPath& location, bool once = false) override;

 protected:
  http::Call put_call(const ObjectPath& location, const Bytes& payload,
                      const std::optional<http::PutCondition>& condition) const override;
  http::Call list_call(const http::ListQuery& query, const std::optional<std::string>& token) const override;
  StoreResult<std::optional<std::string>> read_list_page(const http::ListQuery& query, const http::Response& answer,
                                                         http::Listing& out) const override;

 private:
  Config config_;
};

}  // namespace zorbel::s3
