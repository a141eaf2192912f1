/*
 * Implements an object store over one sorted map guarded by one mutex. Puts, copies, renames and
 * finished multipart uploads all write through State::put_locked, which checks the put mode and
 * stamps the entry with a fresh generation; that number, as text, is the version tag reads report.
 * Each operation holds the mutex from lookup to result, so the data and metadata it returns belong
 * to the same put. Uploads share ownership of the state and gather their bytes privately, touching
 * the map only on completion.
 */
#include "storage/store/memory_store.h"

#include <map>
#include <mutex>
#include <set>

namespace zorbel {

namespace {

// The tag is the generation in decimal, so generation 7 gives "7"; the second field stays unset.
VersionTag tag_of_generation(uint64_t generation) { return {std::to_string(generation), std::nullopt}; }

struct Entry {
  Bytes data;
  uint64_t generation = 0;
};

ObjectMeta meta_of(const ObjectPath& location, const Entry& e) {
  return {location, e.data.size(), tag_of_generation(e.generation)};
}

}  // namespace

struct MemoryObjectStore::State {
  std::mutex mu;
  std::map<ObjectPath, Entry> objects;
  // Moves forward only and is shared by all keys. An object stored as generation 1, deleted and
  // stored again gets a higher number, so a tag from before the delete does not come back.
  uint64_t next_generation = 1;

  // Requires mu.
  StoreResult<VersionTag> put_locked(const ObjectPath& location, Bytes payload,
                                     const PutOptions& options) {
    auto it = objects.find(location);
    switch (options.mode) {
      case PutMode::Overwrite:
        break;
      case PutMode::Create:
        if (it != objects.end()) return Err(store_already_exists(location, "object exists"));
        break;
      case PutMode::Update: {
        // For a missing object this stays a default tag, and version_tag_matches alone decides
        // whether the expected tag accepts that.
        VersionTag found;
        if (it != objects.end()) found = tag_of_generation(it->second.generation);
        if (!version_tag_matches(options.expected, found)) {
          return Err(store_cas_failed(location, options.expected, found));
        }
        break;
      }
    }
    // Reached only once the mode check has passed, so a refused put changes neither the counter
    // nor the map.
    uint64_t generation = next_generation++;
    objects[location] = Entry{std::move(payload), generation};
    return tag_of_generation(generation);
  }
};

namespace {

// Readers see nothing of the parts until complete() stores the joined buffer as one ordinary
// overwrite. The mutex covers only that last step; buffer_ and done_ have no lock of their own.
class MemoryUpload final : public MultipartUpload {
 public:
  MemoryUpload(std::shared_ptr<MemoryObjectStore::State> state, ObjectPath location)
      : state_(std::move(state)), location_(std::move(location)) {}

  StoreStatus put_part(Bytes part) override {
    if (done_) return Err(store_generic("InMemory", "multipart upload already finished"));
    buffer_.append(part.view());
    return Ok();
  }
  StoreResult<VersionTag> complete() override {
    if (done_) return Err(store_generic("InMemory", "multipart upload already finished"));
    // Set before the buffer is moved out, so a second complete() is refused instead of storing a
    // moved-from string.
    done_ = true;
    std::lock_guard lock(state_->mu);
    return state_->put_locked(location_, Bytes(std::move(buffer_)), PutOptions::overwrite());
  }
  StoreStatus abort() override {
    // After a successful complete() this still returns Ok, but the stored object stays.
    done_ = true;
    buffer_.clear();
    return Ok();
  }

 private:
  std::shared_ptr<MemoryObjectStore::State> state_;
  ObjectPath location_;
  std::string buffer_;
  bool done_ = false;
};

}  // namespace

MemoryObjectStore::MemoryObjectStore() : state_(std::make_shared<State>()) {}

StoreResult<VersionTag> MemoryObjectStore::put(const ObjectPath& location, Bytes payload,
                                               const PutOptions& options) {
  std::lock_guard lock(state_->mu);
  return state_->put_locked(location, std::move(payload), options);
}

StoreResult<GetResult> MemoryObjectStore::get(const ObjectPath& location) {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(location);
  if (it == state_->objects.end()) return Err(store_not_found(location, "no such object"));
  return GetResult{it->second.data, meta_of(location, it->second)};
}

StoreResult<Bytes> MemoryObjectStore::get_range(const ObjectPath& location, uint64_t offset,
                                                uint64_t length) {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(location);
  if (it == state_->objects.end()) return Err(store_not_found(location, "no such object"));
  const Bytes& data = it->second.data;
  // An offset equal to the size passes: for a 10-byte object, 10 is accepted and 11 is an error.
  if (offset > data.size()) {
    return Err(store_generic("InMemory", "range starts at " + std::to_string(offset) +
                                             " beyond the object's " + std::to_string(data.size()) +
                                             " bytes"));
  }
  return data.slice(offset, length);
}

StoreResult<ObjectMeta> MemoryObjectStore::head(const ObjectPath& location) {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(location);
  if (it == state_->objects.end()) return Err(store_not_found(location, "no such object"));
  return meta_of(location, it->second);
}

StoreStatus MemoryObjectStore::delete_object(const ObjectPath& location) {
  std::lock_guard lock(state_->mu);
  // Erasing an absent key does nothing, so deleting a missing object also succeeds.
  state_->objects.erase(location);
  return Ok();
}

StoreResult<std::vector<ObjectMeta>> MemoryObjectStore::list(const ObjectPath& prefix,
                                                             const std::optional<ObjectPath>& offset) {
  std::lock_guard lock(state_->mu);
  std::vector<ObjectMeta> out;
  // Starting at the prefix and stopping at the first key whose text does not begin with it relies
  // on ObjectPath ordering by its text.
  for (auto it = state_->objects.lower_bound(prefix); it != state_->objects.end(); ++it) {
    if (!it->first.text().starts_with(prefix.text())) break;
    // Sharing leading text is not enough. With prefix "a", the key "a-b" sorts before "a/b"
    // because '-' is below '/', so it must be skipped rather than end the loop. The prefix itself
    // is not listed.
    if (!it->first.has_prefix(prefix) || it->first == prefix) continue;
    // The offset is exclusive: a key equal to it is left out.
    if (offset && !(it->first > *offset)) continue;
    out.push_back(meta_of(it->first, it->second));
  }
  return out;
}

StoreResult<ListResult> MemoryObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  std::lock_guard lock(state_->mu);
  ListResult out;
  std::set<ObjectPath> prefixes;
  // Index of the first character after the prefix and its slash. For prefix "a/b" it is 4, so key
  // "a/b/c" has no further slash and is an object, while "a/b/c/d" has one at 5 and yields the
  // common prefix "a/b/c".
  size_t skip = prefix.is_root() ? 0 : prefix.text().size() + 1;
  for (auto it = state_->objects.lower_bound(prefix); it != state_->objects.end(); ++it) {
    const std::string& text = it->first.text();
    if (!text.starts_with(prefix.text())) break;
    if (!it->first.has_prefix(prefix) || it->first == prefix) continue;
    size_t slash = text.find('/', skip);
    if (slash == std::string::npos) {
      out.objects.push_back(meta_of(it->first, it->second));
    } else {
      // The set folds the many keys below one directory into one entry. The cut falls just before
      // a slash, so only whole segments of the key are parsed.
      prefixes.insert(*ObjectPath::parse(std::string_view(text).substr(0, slash)));
    }
  }
  out.common_prefixes.assign(prefixes.begin(), prefixes.end());
  return out;
}

StoreStatus MemoryObjectStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic("InMemory", "copy does not take a version condition"));
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(from);
  if (it == state_->objects.end()) return Err(store_not_found(from, "no such object"));
  ZORBEL_TRY(state_->put_locked(to, it->second.data, mode == PutMode::Create ? PutOptions::create()
                                                                      : PutOptions::overwrite()));
  return Ok();
}

StoreStatus MemoryObjectStore::rename(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic("InMemory", "rename does not take a version condition"));
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(from);
  if (it == state_->objects.end()) return Err(store_not_found(from, "no such object"));
  // Without this return, the put would be followed by erasing the same key, losing the object. It
  // comes after the lookup, so a missing source is still reported, and it applies to Create as
  // well.
  if (from == to) return Ok();
  // Copied rather than moved out of the entry, because a Create may be refused and the source must
  // then still have its data. The source is erased only after the put succeeds; the target gets a
  // new tag.
  Bytes data = it->second.data;
  ZORBEL_TRY(state_->put_locked(to, std::move(data), mode == PutMode::Create ? PutOptions::create()
                                                                      : PutOptions::overwrite()));
  state_->objects.erase(from);
  return Ok();
}

StoreResult<std::unique_ptr<MultipartUpload>> MemoryObjectStore::put_multipart(const ObjectPath& location) {
  // The upload holds its own reference to the state, so it can outlive the store object.
  return std::unique_ptr<MultipartUpload>(std::make_unique<MemoryUpload>(state_, location));
}

}  // namespace zorbel
