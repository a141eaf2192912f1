/*
 * Default behaviour of the store interface, and the builders of its common errors. A back end that
 * overrides nothing more gets these methods, which are composed of its own put, get, get_range,
 * copy and delete_object. The only state they keep is what a deferred put holds between
 * prepare_put and complete().
 */
#include "storage/store/object_store.h"

#include <memory>
#include <utility>

namespace zorbel {

namespace {

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : "None";
}

bool part_matches(const std::optional<std::string>& expected, const std::optional<std::string>& found) {
  return !expected || (found && *expected == *found);
}

// Keeps the bytes and puts them when completed.
class DeferredPut final : public PreparedPut {
 public:
  DeferredPut(ObjectStore& store, ObjectPath location, Bytes payload, PutOptions options)
      : store_(store), location_(std::move(location)), payload_(std::move(payload)), options_(std::move(options)) {}
  // Meant for one call: the payload is moved into the put, so it is no longer held here for a
  // second one.
  StoreResult<VersionTag> complete() override { return store_.put(location_, std::move(payload_), options_); }

 private:
  // Only the store is borrowed. Location, payload and options are held by value, so the caller's
  // own arguments may be gone by the time of complete().
  ObjectStore& store_;
  ObjectPath location_;
  Bytes payload_;
  PutOptions options_;
};

}  // namespace

StoreResult<std::unique_ptr<PreparedPut>> ObjectStore::prepare_put(const ObjectPath& location, Bytes payload,
                                                                   const PutOptions& options) {
  // Nothing is checked at this point: a Create or Update condition is tested only when complete()
  // reaches put.
  return std::unique_ptr<PreparedPut>(std::make_unique<DeferredPut>(*this, location, std::move(payload), options));
}

StoreResult<Bytes> ObjectStore::get_immutable(const ObjectPath& location) {
  auto got = get(location);
  if (!got.ok()) return Err(std::move(got).error());
  return std::move(got).value().bytes;
}

StoreResult<Bytes> ObjectStore::get_range_immutable(const ObjectPath& location, uint64_t offset,
                                                    uint64_t length) {
  return get_range(location, offset, length);
}

StoreStatus ObjectStore::rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  // The copy has to come first: when it fails, the source is still there. The move is not atomic,
  // so both objects exist for a while, and they stay if the delete fails, whose error is then
  // returned.
  ZORBEL_TRY(copy(from, to, mode));
  return delete_object(from);
}

ObjectStoreError store_not_found(const ObjectPath& location, std::string message) {
  return {ObjectStoreError::Kind::NotFound, location.text(), std::move(message)};
}

ObjectStoreError store_already_exists(const ObjectPath& location, std::string message) {
  return {ObjectStoreError::Kind::AlreadyExists, location.text(), std::move(message)};
}

ObjectStoreError store_generic(std::string_view store, std::string message) {
  // The second field, where the other helpers put the location, stays empty here. Store "S3" with
  // message "x" reads "Generic S3 error: x".
  return {ObjectStoreError::Kind::Generic, "",
          "Generic " + std::string(store) + " error: " + std::move(message)};
}

ObjectStoreError store_cas_failed(const ObjectPath& location, const VersionTag& expected,
                                  const VersionTag& found) {
  return {ObjectStoreError::Kind::Precondition, location.text(),
          "CAS failed: expected e_tag=" + debug_optional(expected.e_tag) +
              " version=" + debug_optional(expected.version) +
              ", found e_tag=" + debug_optional(found.e_tag) +
              " version=" + debug_optional(found.version)};
}

// Both parts must hold. Expected e_tag "a" without a version matches found "a" with version "7",
// but not a found tag without an e_tag.
bool version_tag_matches(const VersionTag& expected, const VersionTag& found) {
  return part_matches(expected.e_tag, found.e_tag) && part_matches(expected.version, found.version);
}

}  // namespace zorbel
