// AzureStore: an object store in an Azure Blob Storage container, over the
// Blob REST API with Shared Key or SAS authorization. The version tag of a
// blob is its entity tag: create-only puts send "If-None-Match: *",
// conditional puts "If-Match". Multipart uploads are block uploads.
#pragma once

#include <memory>
#include <string>

#include "storage/store/azure/azure_config.h"
#include "storage/store/http/http_client.h"
#include "storage/store/object_store.h"

namespace zorbel::azure {

class AzureStore final : public ObjectStore {
 public:
  explicit AzureStore(Config config, http::ClientSettings settings = {});

  // "MicrosoftAzure(<account>/<container>)".
  std::string display() const override;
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

  // One authorised request to the blob (the container when `blob` is empty).
  struct Call {
    std::string method = "GET";
    std::string blob;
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

}  // namespace zorbel::azure
