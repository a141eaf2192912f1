// LocalFileObjectStore: the object store behind file:// URIs.
//
// It passes every operation to a LocalDirectoryStore and adds what that back
// end lacks: the put that is conditional on a version tag. A conditional put
// takes an exclusive lock on the file ".zorbel/cas.lock" below the root,
// compares the object's current tag with the expected one and overwrites the
// object only when they agree. The lock belongs to the open file, so it
// serialises conditional puts between threads, between several stores of one
// process and between processes. Listings hide the reserved directory.
#pragma once

#include <memory>
#include <string>

#include "storage/store/local_fs.h"
#include "storage/store/object_store.h"

namespace zorbel {

class LocalFileObjectStore final : public ObjectStore {
 public:
  // Creates `directory` (with missing parents) and its reserved directory,
  // resolves it to its absolute form once and opens the store there.
  // `display_root` is the directory as the caller wrote it; it is shown in
  // the display and debug texts and used for nothing else.
  static StoreResult<std::shared_ptr<LocalFileObjectStore>> open(const std::string& directory,
                                                                 std::string display_root);

  // The absolute directory every operation works in.
  const std::string& root() const { return inner_->root(); }
  const std::string& display_root() const { return display_root_; }

  // "LocalFileObjectStore(<root as written>)".
  std::string display() const override;
  // "LocalFileObjectStore { root: "<root as written>" }".
  std::string debug() const override;

  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload,
                              const PutOptions& options) override;
  StoreResult<GetResult> get(const ObjectPath& location) override { return inner_->get(location); }
  StoreResult<Bytes> get_immutable(const ObjectPath& location) override { return inner_->get_immutable(location); }
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset, uint64_t length) override {
    return inner_->get_range(location, offset, length);
  }
  StoreResult<Bytes> get_range_immutable(const ObjectPath& location, uint64_t offset, uint64_t length) override {
    return inner_->get_range_immutable(location, offset, length);
  }
  StoreResult<ObjectMeta> head(const ObjectPath& location) override { return inner_->head(location); }
  StoreStatus delete_object(const ObjectPath& location) override { return inner_->delete_object(location); }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix,
                                            const std::optional<ObjectPath>& offset) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override {
    return inner_->copy(from, to, mode);
  }
  StoreStatus rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) override {
    return inner_->rename(from, to, mode);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override {
    return inner_->put_multipart(location);
  }
  // The bytes are written and synced now; a conditional put compares the
  // tags, under the lock, only when it completes.
  StoreResult<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& location, Bytes payload,
                                                        const PutOptions& options) override;

 private:
  LocalFileObjectStore(std::shared_ptr<LocalDirectoryStore> inner, std::string display_root)
      : inner_(std::move(inner)), display_root_(std::move(display_root)) {}

  StoreResult<VersionTag> conditional_put(const ObjectPath& location, Bytes payload,
                                          const VersionTag& expected);
  // Under the lock: when the object's tag satisfies `expected`, `write()`.
  template <typename Write>
  StoreResult<VersionTag> when_tag_matches(const ObjectPath& location, const VersionTag& expected,
                                           Write&& write);

  std::shared_ptr<LocalDirectoryStore> inner_;
  std::string display_root_;
};

}  // namespace zorbel
