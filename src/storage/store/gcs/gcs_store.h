// GcsStore: an object store in a Google Cloud Storage bucket, over the JSON
// API. The version tag of an object is its generation: create-only puts
// send ifGenerationMatch=0, conditional puts ifGenerationMatch=<generation>.
// Multipart uploads are resumable uploads.
#pragma once

#include <memory>
#include <string>

#include "storage/store/gcs/gcs_auth.h"
#include "storage/store/gcs/gcs_config.h"
#include "storage/store/http/cloud_store.h"

namespace zorbel::gcs {

class GcsStore final : public http::CloudStore {
 public:
  explicit GcsStore(Config config, http::ClientSettings settings = {});

  // "GoogleCloudStorage(<bucket>)".
  std::string display() const override;
  std::string debug() const override;

  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;

  // An authorised request to the call's target, a path below the API root.
  StoreResult<http::Response> exchange(const http::Call& call, std::string_view operation,
                                       const ObjectPath& location, bool once = false) override;
  // An authorised request to a URL of the service (a resumable session).
  StoreResult<http::Response> call(http::Request request, std::string_view operation, const ObjectPath& location,
                                   bool once = false);
  // The URL of a path below the API root.
  std::string url(std::string_view path) const;

 protected:
  http::Call object_call(Access access, const ObjectPath& location) const override;
  http::Call put_call(const ObjectPath& location, const Bytes& payload,
                      const std::optional<http::PutCondition>& condition) const override;
  http::Call list_call(const http::ListQuery& query, const std::optional<std::string>& token) const override;
  StoreResult<std::optional<std::string>> read_list_page(const http::ListQuery& query, const http::Response& answer,
                                                         http::Listing& out) const override;
  StoreResult<VersionTag> written_tag(const ObjectPath& location, const http::Response& answer) const override;
  VersionTag read_tag(const http::Response& answer) const override;
  StoreResult<ObjectMeta> head_meta(const ObjectPath& location, const http::Response& answer) const override;

 private:
  // "/storage/v1/b/<bucket>/o", and that of one object below it.
  std::string objects_path() const;
  std::string object_path(const ObjectPath& location) const;

  Config config_;
  TokenSource tokens_;
};

// The metadata of an object resource (its JSON form).
StoreResult<ObjectMeta> parse_object_resource(std::string_view json, const ObjectPath& fallback);

}  // namespace zorbel::gcs
