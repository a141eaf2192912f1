/*
 * Turns a directory store into an object store that also supports puts conditional on a version
 * tag. Plain operations go straight to the directory store. An update goes through one routine
 * that takes the lock, reads the current tag, compares it and only then runs a write passed in as
 * a callable. An immediate put passes a whole overwrite, a prepared put just the final step of
 * one. Listings are filtered after the directory store returns them.
 */
#include "storage/store/local.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

namespace zorbel {

namespace {

constexpr std::string_view kStoreName = "LocalFileObjectStore";
// One file serves the whole store, so conditional puts to different objects also wait for each
// other.
constexpr std::string_view kLockFile = "cas.lock";

// Locations of the reserved directory: every one whose text begins with it.
bool hidden(const ObjectPath& location) { return location.text().starts_with(kLocalReservedDir); }

// A failure of the directory back end, reported as this store's own.
ObjectStoreError own_error(const ObjectStoreError& inner) {
  // The text is kept but the kind is not: the result is a generic error whatever `inner` was.
  // Cutting the prefix keeps the message from naming two stores.
  std::string message = inner.to_string();
  const std::string prefix = "Generic LocalFileSystem error: ";
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return store_generic(kStoreName, std::move(message));
}

}  // namespace

StoreResult<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(const std::string& directory,
                                                                               std::string display_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // This must come before the directory store is opened, since that resolves the path with
  // realpath, which fails on a missing directory.
  fs::create_directories(directory, ec);
  if (!ec) fs::create_directories(fs::path(directory) / kLocalReservedDir, ec);
  if (ec) return Err(store_generic(kStoreName, "create directory " + display_root + ": " + ec.message()));
  auto inner = LocalDirectoryStore::open(directory);
  if (!inner.ok()) return Err(own_error(inner.error()));
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<LocalFileObjectStore>(
      new LocalFileObjectStore(std::move(*inner), std::move(display_root)));
}

std::string LocalFileObjectStore::display() const { return "LocalFileObjectStore(" + display_root_ + ")"; }

std::string LocalFileObjectStore::debug() const {
  return "LocalFileObjectStore { root: " + debug_quote(display_root_) + " }";
}

StoreResult<VersionTag> LocalFileObjectStore::put(const ObjectPath& location, Bytes payload,
                                                  const PutOptions& options) {
  // The directory store answers Update with NotSupported, so this mode must not reach it.
  if (options.mode == PutMode::Update) return conditional_put(location, std::move(payload), options.expected);
  return inner_->put(location, std::move(payload), options);
}

template <typename Write>
StoreResult<VersionTag> LocalFileObjectStore::when_tag_matches(const ObjectPath& location,
                                                               const VersionTag& expected, Write&& write) {
  auto lock = inner_->lock_reserved_file(kLockFile);
  if (!lock.ok()) return Err(own_error(lock.error()));
  // The lock is held from here until the function returns.
  VersionTag found;
  // The directory store computes the tag by reading and hashing the whole object, so the lock is
  // held longer for larger objects.
  auto meta = inner_->head(location);
  if (meta.ok()) {
    // A missing object is no failure here: `found` stays default-constructed and the comparison
    // decides.
    found = meta->tag;
  } else if (meta.error().kind != ObjectStoreError::Kind::NotFound) {
    return Err(std::move(meta).error());
  }
  if (!version_tag_matches(expected, found)) return Err(store_cas_failed(location, expected, found));
  return write();
}

StoreResult<VersionTag> LocalFileObjectStore::conditional_put(const ObjectPath& location, Bytes payload,
                                                              const VersionTag& expected) {
  // The payload is moved out inside the callable, which is sound because it runs at most once.
  return when_tag_matches(location, expected,
                          [&] { return inner_->put(location, std::move(payload), PutOptions::overwrite()); });
}

namespace {

// A conditional put whose bytes the directory store holds ready; the tags
// are compared when it completes.
class ConditionalPreparedPut final : public PreparedPut {
 public:
  using Complete = std::function<StoreResult<VersionTag>(PreparedPut&)>;
  ConditionalPreparedPut(std::unique_ptr<PreparedPut> write, Complete complete)
      : write_(std::move(write)), complete_(std::move(complete)) {}
  // When the tags differ, `write_` is never completed, and destroying it discards its temporary
  // file.
  StoreResult<VersionTag> complete() override { return complete_(*write_); }

 private:
  std::unique_ptr<PreparedPut> write_;
  Complete complete_;
};

}  // namespace

StoreResult<std::unique_ptr<PreparedPut>> LocalFileObjectStore::prepare_put(const ObjectPath& location,
                                                                           Bytes payload,
                                                                           const PutOptions& options) {
  if (options.mode != PutMode::Update) return inner_->prepare_put(location, std::move(payload), options);
  ZORBEL_ASSIGN_OR_RETURN(std::unique_ptr<PreparedPut> write,
                          inner_->prepare_put(location, std::move(payload), PutOptions::overwrite()));
  // `location` and the expected tag are copied because completion may come after the caller's
  // references end. `this` is a plain pointer, so the store must outlive the prepared put.
  return std::unique_ptr<PreparedPut>(std::make_unique<ConditionalPreparedPut>(
      std::move(write), [this, location, expected = options.expected](PreparedPut& ready) {
        return when_tag_matches(location, expected, [&] { return ready.complete(); });
      }));
}

StoreResult<std::vector<ObjectMeta>> LocalFileObjectStore::list(const ObjectPath& prefix,
                                                                const std::optional<ObjectPath>& offset) {
  ZORBEL_ASSIGN_OR_RETURN(std::vector<ObjectMeta> out, inner_->list(prefix, offset));
  std::erase_if(out, [](const ObjectMeta& m) { return hidden(m.location); });
  return out;
}

StoreResult<ListResult> LocalFileObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  ZORBEL_ASSIGN_OR_RETURN(ListResult out, inner_->list_with_delimiter(prefix));
  std::erase_if(out.objects, [](const ObjectMeta& m) { return hidden(m.location); });
  // Listed from the root, a directory arrives as a common prefix, not an object, so both vectors
  // need the filter.
  std::erase_if(out.common_prefixes, [](const ObjectPath& p) { return hidden(p); });
  return out;
}

}  // namespace zorbel
