// A point lookup that reads one row of a node file in place: the node_id
// page that can hold the id is searched (binary search over its ids, plain
// or through the dictionary), and of every other column only the page
// holding that row is read, its one value taken without decoding the rest
// of the page. Pages are decompressed once and kept by the caller (see
// NodeColumnPages), so later lookups in the same pages cost a search and a
// few reads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/sst/node_column_page.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/node_pages.h"

namespace zorbel {

// Where decompressed pages of one row group are kept between lookups: by
// leaf column and page position within the column's chunk (-1 for its
// dictionary page). Either function may be empty.
struct NodeColumnPages {
  std::function<std::shared_ptr<const NodeColumnPage>(int column, int page)> get;
  std::function<void(int column, int page, std::shared_ptr<const NodeColumnPage>)> put;
  // Takes a page that decompresses as far as reads reach to its end, off
  // the lookup's thread (may be empty).
  std::function<void(std::shared_ptr<const NodeColumnPage>)> finish;
  // True when the fetch hands each range over in a buffer of its own (not a
  // view into the whole file): a page then keeps the compressed bytes it
  // still decompresses from instead of copying them.
  bool sole_buffers = false;
};

// What a lookup reads of a row besides its id, tombstone flag and overflow
// cell: the declared properties named in `names` (ascending) alone, the
// others reading as absent, and its lsn and schema version only with
// `versions` (they read as 0 without).
struct NodeRowProjection {
  const std::vector<std::string>* names = nullptr;
  bool versions = true;
};

// The row of `id` in node_id page `page` of row group `group` (as the
// file's page index tells) read as above, with the same result as decoding
// that page whole (of the values `projection` asks for, when given). When the node_id page is read for the first time, the
// pages of byte-array columns over the same rows are fetched with it and,
// through `pages.finish`, decompressed while the ids are searched: the row
// found is then read from them with little or nothing left to decompress.
// Nothing (no error) when the file's pages are not ones this reads (an
// encoding or layout it does not handle, ids not ascending, damaged
// bytes): the caller then decodes the page whole. Errors are those
// of `fetch` and of the row's values.
StorageResult<std::optional<NodeLookupOutcome>> lookup_node_row(const NodeRangeFetch& fetch,
                                                                const NodeFileIndex& index,
                                                                const NodeColumnPages& pages, int group, int page,
                                                                const NodeId& id,
                                                                std::span<const PropertyDef> properties,
                                                                const std::string& label,
                                                                const NodeRowProjection* projection = nullptr);

// What a node file's row of an id says of the node's presence.
struct NodeRowKeys {
  uint64_t lsn = 0;  // 0 when not asked for
  bool tombstone = false;
};

// The lsn and tombstone flag of the row of `id` in node_id page `page` of
// row group `group`, read as lookup_node_row reads its row but from the
// node_id, tombstone and lsn pages alone: an absent inner value when the
// page does not hold the id, nothing (no error) when the pages cannot be
// read this way (the caller then decodes those columns of the row group).
// The lsn page is read only with `with_lsn`, the tombstone page only when
// the row group's statistics allow a tombstone in it.
StorageResult<std::optional<std::optional<NodeRowKeys>>> lookup_node_row_keys(const NodeRangeFetch& fetch,
                                                                             const NodeFileIndex& index,
                                                                             const NodeColumnPages& pages, int group,
                                                                             int page, const NodeId& id,
                                                                             bool with_lsn = true);

}  // namespace zorbel
