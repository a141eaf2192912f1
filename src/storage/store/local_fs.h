// LocalDirectoryStore: objects kept as files below one directory.
//
// The directory is resolved to its absolute, canonical form once, when the
// store opens, and held open; every later operation works relative to that
// handle, so neither a change of the working directory nor a symbolic link
// inside the tree can make the store touch a file outside it (links are never
// followed; they are not objects). Keys are object paths, whose segments are
// never empty, "." or "..".
//
// Puts are durable and atomic: the bytes go to a temporary file in the
// reserved directory, which is synced and then renamed into place, and the
// object's directory is synced before the put returns. Readers see the old
// object or the new one, never a part of it, and a returned put survives a
// crash of the machine. A create-only put is one atomic no-replace rename.
//
// The entity tag of an object is a 128-bit hash of its content, so two
// different contents never share a tag. Head and whole-object gets report
// it; listings do not (they would have to read every file).
//
// The reserved directory ".zorbel" below the root holds the temporary files
// and the lock files of the layers above; it is not part of the key space:
// keys whose first segment is ".zorbel" are refused. Listings from the root
// do show it; LocalFileObjectStore hides it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/store/object_store.h"

namespace zorbel {

inline constexpr std::string_view kLocalReservedDir = ".zorbel";

// An exclusive lock on a file of the reserved directory, held until the
// object is destroyed. It is an flock lock, which belongs to one open file:
// two holders exclude each other whether they are threads of one process,
// two stores of one process or two processes.
class LocalFileLock {
 public:
  LocalFileLock(LocalFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LocalFileLock& operator=(LocalFileLock&&) = delete;
  LocalFileLock(const LocalFileLock&) = delete;
  ~LocalFileLock();

 private:
  friend class LocalDirectoryStore;
  explicit LocalFileLock(int fd) : fd_(fd) {}
  int fd_;
};

class LocalDirectoryStore final : public ObjectStore {
 public:
  // Opens the store on an existing directory and creates the reserved
  // directory in it if it is missing.
  static StoreResult<std::shared_ptr<LocalDirectoryStore>> open(const std::string& directory);
  ~LocalDirectoryStore() override;

  // The canonical absolute directory.
  const std::string& root() const { return root_; }

  // Opens `name` in the reserved directory (creating it, never truncating
  // it) and waits for an exclusive lock on it. Fails when the reserved
  // directory no longer exists.
  StoreResult<LocalFileLock> lock_reserved_file(std::string_view name);

  std::string display() const override;
  std::string debug() const override;

  // Overwrite and Create; Update is NotSupported (see LocalFileObjectStore).
  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload,
                              const PutOptions& options) override;
  StoreResult<GetResult> get(const ObjectPath& location) override;
  // Objects from kMapBytes up are mapped read-only rather than copied: the
  // store only ever replaces a file whole (a new file renamed over it), and
  // a mapping keeps the file it was made from.
  StoreResult<Bytes> get_immutable(const ObjectPath& location) override;
  static constexpr uint64_t kMapBytes = uint64_t{1} << 20;
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset,
                               uint64_t length) override;
  // Keeps the file open, among at most kReadHandles files, for the next
  // ranged read; a delete or a put of the object through this store closes
  // it.
  StoreResult<Bytes> get_range_immutable(const ObjectPath& location, uint64_t offset,
                                         uint64_t length) override;
  static constexpr std::size_t kReadHandles = 32;
  // Files kept open for get_range_immutable now.
  std::size_t open_read_handles() const;
  StoreResult<ObjectMeta> head(const ObjectPath& location) override;
  StoreStatus delete_object(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix,
                                            const std::optional<ObjectPath>& offset) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  // An atomic rename of the file.
  StoreStatus rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  // Overwrite and Create: the bytes go to a temporary file, which is synced
  // before this returns; complete() renames it into place and syncs the
  // object's directory, as put does after its own write.
  StoreResult<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& location, Bytes payload,
                                                        const PutOptions& options) override;

  struct Dirs;  // the open directory handles; shared with unfinished uploads

 private:
  LocalDirectoryStore(std::string root, std::shared_ptr<Dirs> dirs)
      : root_(std::move(root)), dirs_(std::move(dirs)) {}

  std::string root_;
  std::shared_ptr<Dirs> dirs_;
};

}  // namespace zorbel
