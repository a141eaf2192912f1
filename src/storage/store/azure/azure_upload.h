// A multipart upload to Azure as a block upload: every part becomes a block
// (uncommitted until the block list is put), and completion commits the
// list. Uncommitted blocks of an abandoned upload are discarded by the
// service. The store must outlive the upload.
#pragma once

#include <string>
#include <vector>

#include "storage/store/object_store.h"

namespace zorbel::azure {

class AzureStore;

class AzureUpload final : public MultipartUpload {
 public:
  AzureUpload(AzureStore& store, ObjectPath location) : store_(store), location_(std::move(location)) {}

  StoreStatus put_part(Bytes part) override;
  StoreResult<VersionTag> complete() override;
  StoreStatus abort() override;

 private:
  AzureStore& store_;
  ObjectPath location_;
  std::vector<std::string> block_ids_;
  bool done_ = false;
};

}  // namespace zorbel::azure
