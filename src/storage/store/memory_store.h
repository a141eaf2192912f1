// MemoryObjectStore: objects kept in process memory. Each instance is its
// own store; its data lives as long as the instance. Version tags are drawn
// from a counter, so no two puts ever report the same tag.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/store/object_store.h"

namespace zorbel {

class MemoryObjectStore final : public ObjectStore {
 public:
  MemoryObjectStore();

  std::string display() const override { return "InMemory"; }
  std::string debug() const override { return "InMemory"; }

  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload,
                              const PutOptions& options) override;
  StoreResult<GetResult> get(const ObjectPath& location) override;
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset,
                               uint64_t length) override;
  StoreResult<ObjectMeta> head(const ObjectPath& location) override;
  StoreStatus delete_object(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix,
                                            const std::optional<ObjectPath>& offset) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreStatus rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;

  struct State;  // the objects; shared with unfinished multipart uploads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorbel
