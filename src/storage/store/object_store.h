// ObjectStore: the one interface through which the engine reads and writes
// objects. Back ends (process memory, a local directory, cloud buckets)
// implement it; everything above the stores uses only this interface.
//
// Calls are synchronous and every implementation is safe to call from many
// threads at once. Failures are ObjectStoreError values whose kind tells the
// outcomes callers act on: NotFound, AlreadyExists (a create-only put met an
// existing object), Precondition (a conditional put met another version tag),
// NotSupported, InvalidPath, and Generic for everything else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/bytes.h"
#include "storage/store/object_path.h"

namespace zorbel {

template <typename T>
using StoreResult = Result<T, ObjectStoreError>;
using StoreStatus = Status<ObjectStoreError>;

// The version tag of an object: an entity tag, an object version, or both.
// Their content belongs to the back end; callers only hand them back as the
// condition of a later put. A back end never reports the same tag for two
// different contents of one object.
struct VersionTag {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const VersionTag&, const VersionTag&) = default;
};

struct ObjectMeta {
  ObjectPath location;
  uint64_t size = 0;
  // Reported by head and whole-object gets. Listings report it only where
  // the back end has it at no extra cost.
  VersionTag tag;
};

enum class PutMode : uint8_t {
  Overwrite,  // replace whatever is there
  Create,     // fail with AlreadyExists when the object exists
  Update,     // replace only when the current tag matches `expected`
};

struct PutOptions {
  PutMode mode = PutMode::Overwrite;
  // For Update: an absent e_tag (or version) accepts any current value,
  // including a missing object; a present one must equal the current value
  // byte for byte and never accepts a missing object.
  VersionTag expected;
  // A hint: the object is large, written once and rarely read back soon
  // (a log segment), so a store may write it past its own caches.
  bool write_through = false;

  static PutOptions overwrite() { return {}; }
  static PutOptions create() { return {PutMode::Create, {}}; }
  static PutOptions update(VersionTag expected) { return {PutMode::Update, std::move(expected)}; }
};

struct GetResult {
  Bytes bytes;
  ObjectMeta meta;
};

struct ListResult {
  std::vector<ObjectPath> common_prefixes;  // sorted
  std::vector<ObjectMeta> objects;          // sorted by location
};

// A multipart upload: parts are appended in order and the object appears,
// whole, only when complete() succeeds. An upload destroyed before
// complete() leaves no object behind.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual StoreStatus put_part(Bytes part) = 0;
  virtual StoreResult<VersionTag> complete() = 0;
  virtual StoreStatus abort() = 0;
};

// A put whose bytes are handed over ahead of the moment it takes effect.
// Nothing is visible before complete(), which carries the put out with the
// outcome put would have at that moment; a back end that can writes the
// bytes durably beforehand, so that complete() only installs them. One
// destroyed without complete() leaves no object behind.
class PreparedPut {
 public:
  virtual ~PreparedPut() = default;
  virtual StoreResult<VersionTag> complete() = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Short text naming the store, used in messages. Never shows a secret.
  virtual std::string display() const = 0;
  // Structure form of the store, for diagnostics. Never shows a secret.
  virtual std::string debug() const = 0;

  // Writes the whole object at once; readers see the old object or the new
  // one, never a part. Returns the new version tag.
  virtual StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload,
                                      const PutOptions& options) = 0;
  virtual StoreResult<GetResult> get(const ObjectPath& location) = 0;
  // The whole content of an object that is never rewritten in place (a
  // sorted file or one of its side-cars), without its metadata. A back end
  // may map such an object instead of copying it; the default gets it.
  virtual StoreResult<Bytes> get_immutable(const ObjectPath& location);
  // The bytes [offset, offset + length) of the object, clamped to its end.
  // An offset beyond the end is an error.
  virtual StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset,
                                       uint64_t length) = 0;
  // get_range of an object that is never rewritten in place, as for
  // get_immutable: a back end may keep the object open between such reads.
  // The default is get_range.
  virtual StoreResult<Bytes> get_range_immutable(const ObjectPath& location, uint64_t offset,
                                                 uint64_t length);
  // The object's metadata without its content.
  virtual StoreResult<ObjectMeta> head(const ObjectPath& location) = 0;
  // Removes the object; removing a missing object succeeds.
  virtual StoreStatus delete_object(const ObjectPath& location) = 0;
  // Every object below `prefix` (recursively), sorted by location. With an
  // offset, only locations greater than it.
  virtual StoreResult<std::vector<ObjectMeta>> list(
      const ObjectPath& prefix, const std::optional<ObjectPath>& offset = std::nullopt) = 0;
  // The objects directly below `prefix` and the common prefixes of the
  // deeper ones, one level like a directory listing.
  virtual StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) = 0;
  // Copies an object; with Create the copy fails when `to` exists.
  // Update is not accepted here.
  virtual StoreStatus copy(const ObjectPath& from, const ObjectPath& to,
                           PutMode mode = PutMode::Overwrite) = 0;
  // Moves an object. The default copies, then deletes the source.
  virtual StoreStatus rename(const ObjectPath& from, const ObjectPath& to,
                             PutMode mode = PutMode::Overwrite);
  virtual StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(
      const ObjectPath& location) = 0;
  // The put of `payload` at `location` with `options`, to be completed
  // later; the store must outlive it. The default keeps the bytes and puts
  // them at complete().
  virtual StoreResult<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& location,
                                                                Bytes payload,
                                                                const PutOptions& options);
};

// Helpers that build the common errors.
ObjectStoreError store_not_found(const ObjectPath& location, std::string message);
ObjectStoreError store_already_exists(const ObjectPath& location, std::string message);
ObjectStoreError store_generic(std::string_view store, std::string message);
// The precondition error of a failed Update: its message shows the expected
// and the found tags in their debug form.
ObjectStoreError store_cas_failed(const ObjectPath& location, const VersionTag& expected,
                                  const VersionTag& found);
// True when `found` satisfies the condition `expected` of an Update put.
bool version_tag_matches(const VersionTag& expected, const VersionTag& found);

}  // namespace zorbel
