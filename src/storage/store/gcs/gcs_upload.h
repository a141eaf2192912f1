// A multipart upload to Cloud Storage as a resumable upload: the session
// starts with the first full chunk, chunks are multiples of 256 KiB, and the
// last request states the total size. An upload that never fills a chunk
// becomes one plain put. The store must outlive the upload.
#pragma once

#include <optional>
#include <string>

#include "storage/store/object_store.h"

namespace zorbel::gcs {

class GcsStore;

class GcsUpload final : public MultipartUpload {
 public:
  static constexpr size_t kChunkBytes = 8 * 1024 * 1024;

  GcsUpload(GcsStore& store, ObjectPath location, std::string bucket)
      : store_(store), location_(std::move(location)), bucket_(std::move(bucket)) {}
  ~GcsUpload() override;

  StoreStatus put_part(Bytes part) override;
  StoreResult<VersionTag> complete() override;
  StoreStatus abort() override;

 private:
  StoreStatus start();
  // Sends `chunk` at the current offset; with `last`, as the final request.
  StoreResult<VersionTag> send_chunk(Bytes chunk, bool last);

  GcsStore& store_;
  ObjectPath location_;
  std::string bucket_;
  std::string buffer_;
  std::optional<std::string> session_;
  uint64_t sent_ = 0;
  bool done_ = false;
};

}  // namespace zorbel::gcs
