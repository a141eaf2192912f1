// A multipart upload to S3. Parts handed in are gathered until they reach
// the service's smallest part size, then sent as numbered parts; an upload
// that never reaches it becomes one plain put when it completes. The store
// must outlive the upload.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/store/object_store.h"

namespace zorbel::s3 {

class S3Store;

class S3Upload final : public MultipartUpload {
 public:
  static constexpr size_t kMinPartBytes = 5 * 1024 * 1024;

  S3Upload(S3Store& store, ObjectPath location) : store_(store), location_(std::move(location)) {}
  ~S3Upload() override;

  StoreStatus put_part(Bytes part) override;
  StoreResult<VersionTag> complete() override;
  StoreStatus abort() override;

 private:
  StoreStatus start();
  StoreStatus send_part(Bytes part);

  S3Store& store_;
  ObjectPath location_;
  std::string buffer_;
  std::optional<std::string> upload_id_;
  std::vector<std::string> etags_;   // of the parts sent, in order
  std::string part_digests_;         // raw MD5 of every part sent
  bool done_ = false;
};

}  // namespace zorbel::s3
