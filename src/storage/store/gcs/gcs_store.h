// GcsStore: an object store in a Google Cloud Storage bucket, over the JSON
// API. The version tag of an object is its generation: create-only puts
// send ifGenerationMatch=0, conditional puts ifGenerationMatch=<generation>.
// Multipart uploads are resumable uploads.
#pragma once

#include <memory>
#include <string>

#include "core/env.h"
#include "storage/store/gcs/gcs_auth.h"
#include "storage/store/http/http_client.h"
#include "storage/store/object_store.h"
#include "storage/store/uri.h"

namespace zorbel::gcs {

struct Config {
  std::string bucket;
  http::Endpoint base;        // https://storage.googleapis.com or the emulator
  bool emulator = false;
  std::optional<std::string> service_account_path;  // for display
  std::optional<ServiceAccount> account;
  std::optional<std::string> static_token;
};

// Environment first (GOOGLE_APPLICATION_CREDENTIALS, GOOGLE_OAUTH_ACCESS_TOKEN,
// STORAGE_EMULATOR_HOST), then the URI's service_account.
Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env);

class GcsStore final : public ObjectStore {
 public:
  explicit GcsStore(Config config, http::ClientSettings settings = {});

  // "GoogleCloudStorage(<bucket>)".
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

  // An authorised request; `path_and_query` follows the endpoint's base.
  Result<http::Response, ObjectStoreError> call(http::Request request, std::string_view operation,
                                                const ObjectPath& location, bool once = false);
  std::string url(std::string_view path_and_query) const;
  std::string object_url(const ObjectPath& location) const;
  const http::ClientSettings& settings() const { return http_.settings(); }

 private:
  StoreResult<ListResult> list_pages(const ObjectPath& prefix, bool delimited,
                                     const std::optional<ObjectPath>& offset);

  Config config_;
  http::Client http_;
  TokenSource tokens_;
};

// The metadata of an object resource (its JSON form).
StoreResult<ObjectMeta> parse_object_resource(std::string_view json, const ObjectPath& fallback);

}  // namespace zorbel::gcs
