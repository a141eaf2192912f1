// Edge files read by ranges for lookups of a few keys: large files laid out
// for it opened by ranges; others too large for the reader cache opened once
// per cache from the whole file, then kept without their bytes.
#include <utility>

#include "core/profile.h"
#include "storage/read/read.h"

namespace zorbel {
namespace {

// Ranges of one stored file through the snapshot's store.
class StoreRanges final : public EdgeFileSource {
 public:
  StoreRanges(std::shared_ptr<ObjectStore> store, ObjectPath path) : store_(std::move(store)), path_(std::move(path)) {}

  StorageResult<Bytes> read(uint64_t offset, uint64_t length) const override {
    if (length == 0) return Bytes();
    auto got = store_->get_range_immutable(path_, offset, length);
    if (!got.ok()) return Err(StorageError::object_store(std::move(got).error()));
    if (got->size() != length) {
      return Err(StorageError::corrupted(path_.text(), "sorted file ends before byte " +
                                                           std::to_string(offset + length)));
    }
    return std::move(got).value();
  }

 private:
  std::shared_ptr<ObjectStore> store_;
  ObjectPath path_;
};

}  // namespace

StorageResult<std::shared_ptr<const EdgeSstReader>> Snapshot::fetch_edge_point_reader(const SstDescriptor& d) const {
  const ObjectPath path = object_path(d.path);
  if (sst_cache) {
    if (auto whole = sst_cache->get_edge_reader(path.text())) return whole;
    if (auto ranged = sst_cache->get_edge_ranged_reader(path.text())) return ranged;
  }
  // A large file laid out for it is opened by ranges: its footer, fence
  // and frame indexes, no more.
  if (d.size_bytes >= ranged_read_threshold) {
    profile::ProfileSpan span("Snapshot::fetch_edge_point_reader.open_by_ranges");
    ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeSstReader> opened,
                            EdgeSstReader::open_by_ranges(std::make_shared<StoreRanges>(store, path), d.size_bytes));
    if (opened) {
      auto ranged = std::make_shared<const EdgeSstReader>(std::move(*opened));
      if (sst_cache) sst_cache->insert_edge_ranged_reader(path.text(), ranged);
      return ranged;
    }
  }
  if (!sst_cache) return fetch_edge_reader(d);
  ZORBEL_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> opened, fetch_edge_reader(d));
  // A file whose ranged reader the cache could not keep either is read as
  // it is: opening it again for every read would cost more.
  if (sst_cache->can_keep_edge_reader(path.text(), opened) ||
      !sst_cache->can_keep_edge_reader(path.text(), opened, /*by_ranges=*/true)) {
    return opened;
  }
  profile::ProfileSpan span("Snapshot::fetch_edge_point_reader.by_ranges");
  // A reader by ranges holds no sections to tell whether the file's pairs
  // ascend strictly, so that is found now, while the file is at hand (a
  // failure is left to the reads that meet it).
  if (!sst_cache->get_edge_order(path.text())) {
    StorageResult<bool> ordered = opened->strictly_ordered();
    if (ordered.ok()) sst_cache->insert_edge_order(path.text(), *ordered);
  }
  auto ranged = std::make_shared<const EdgeSstReader>(
      EdgeSstReader::by_ranges(*opened, std::make_shared<StoreRanges>(store, path)));
  sst_cache->insert_edge_ranged_reader(path.text(), ranged);
  return ranged;
}

}  // namespace zorbel
