// AzureStore: an object store in an Azure Blob Storage container, over the
// Blob REST API with Shared Key or SAS authorization. The version tag of a
// blob is its entity tag: create-only puts send "If-None-Match: *",
// conditional puts "If-Match". Multipart uploads are block uploads.
#pragma once

#include <memory>
#include <string>

#include "storage/store/azure/azure_config.h"
#include "storage/store/http/cloud_store.h"

namespace zorbel::azure {

class AzureStore final : public http::CloudStore {
 public:
  explicit AzureStore(Config config, http::ClientSettings settings = {});

  // "MicrosoftAzure(<account>/<container>)".
  std::string display() const override;
  std::string debug() const override;

  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;

  // An authorised request to the call's blob (the container when the
  // target is empty). Used by the multipart upload too.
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

}  // namespace zorbel::azure
