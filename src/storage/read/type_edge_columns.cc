#include "storage/read/type_edge_columns.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "core/parallel_chunks.h"
#include "storage/read/adjacency.h"
#include "storage/read/cache.h"
#include "storage/read/read.h"
#include "storage/read/read_memtable.h"

namespace zorbel {
namespace {

using EdgePair = std::pair<NodeId, NodeId>;

// One record of a pair: where it is (a file's edge index, or the memtable
// record's place among `memtable`), its sequence number and liveness.
struct Record {
  EdgePair key;
  uint64_t lsn = 0;
  int32_t source = -1;  // a file read, or -1 for the memtable
  uint32_t index = 0;
  bool live = false;
};

// One forward edge file of the type, opened, with its entries and, once
// read, the columns of the names.
struct FileRead {
  const SstDescriptor* descriptor = nullptr;
  std::shared_ptr<const EdgeSstReader> reader;
  std::optional<FileEdgeColumns> columns;  // nothing: decode edge by edge
  std::shared_ptr<const EdgeStreams> streams;
};

}  // namespace

StorageResult<TypeEdgeColumns> scan_type_edge_columns(const Snapshot& snapshot, const std::string& edge_type,
                                                      std::span<const std::string> names) {
  std::vector<Record> records;
  std::vector<PropertyMap> memtable;
  ZORBEL_TRY(read_detail::for_each_edge_of_type(
      snapshot.memtable, edge_type, [&](const EdgeKey& key, const MemValue& value) -> StorageStatus {
        Record record{EdgePair(key.src, key.dst), value.lsn, -1, 0, !value.is_tombstone()};
        if (record.live) {
          ZORBEL_ASSIGN_OR_RETURN(std::optional<EdgeView> view, read_detail::edge_candidate(key, value));
          record.index = static_cast<uint32_t>(memtable.size());
          memtable.push_back(std::move(view->properties));
        }
        records.push_back(std::move(record));
        return Ok();
      }));
  // Where each source's records begin: the memtable's, then each file's.
  std::vector<std::size_t> starts{0};
  std::vector<FileRead> files;
  for (std::size_t pos : snapshot.sst_index().lookup(SstKind::EdgesFwd, edge_type)) {
    FileRead& file = files.emplace_back();
    file.descriptor = &snapshot.ssts()[pos];
    ZORBEL_ASSIGN_OR_RETURN(file.reader, snapshot.fetch_edge_reader(*file.descriptor));
    ZORBEL_ASSIGN_OR_RETURN(std::vector<EdgeEntry> entries, file.reader->decode_edges());
    starts.push_back(records.size());
    const auto source = static_cast<int32_t>(files.size() - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const EdgeEntry& e = entries[i];
      records.push_back(
          Record{EdgePair(NodeId(e.key), NodeId(e.partner)), e.lsn, source, static_cast<uint32_t>(i), !e.tombstone});
    }
  }
  // The newest record of each pair first, the earlier source first among
  // equals: each source's records, in pair order already as a rule, are
  // sorted alone, then merged with the next.
  const auto before = [](const Record& a, const Record& b) { return a.key != b.key ? a.key < b.key : a.lsn > b.lsn; };
  starts.push_back(records.size());
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const auto first = records.begin() + static_cast<std::ptrdiff_t>(starts[s]);
    const auto last = records.begin() + static_cast<std::ptrdiff_t>(starts[s + 1]);
    if (!std::is_sorted(first, last, before)) std::stable_sort(first, last, before);
    if (s > 0) std::inplace_merge(records.begin(), first, last, before);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && records[i].key == records[i - 1].key) continue;
    if (records[i].live) records[kept++] = records[i];
  }
  records.resize(kept);

  TypeEdgeColumns out;
  out.pairs.reserve(records.size());
  for (const Record& r : records) out.pairs.push_back(r.key);
  out.columns.resize(names.size());
  for (EdgeColumn& c : out.columns) {
    c.tags.assign(records.size(), EdgeColumn::Tag::Absent);
    c.bits.resize(records.size());
  }
  if (names.empty()) return out;
  std::vector<bool> used(files.size(), false);
  for (const Record& r : records) {
    if (r.source >= 0) used[r.source] = true;
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!used[f]) continue;
    FileRead& file = files[f];
    ZORBEL_ASSIGN_OR_RETURN(file.columns,
                            file_edge_columns(snapshot, *file.descriptor, *file.reader, edge_type, names, true));
    if (!file.columns) {
      ZORBEL_ASSIGN_OR_RETURN(file.streams, snapshot.fetch_edge_streams(snapshot.object_path(file.descriptor->path),
                                                                        edge_type, *file.reader));
    }
  }
  const std::set<std::string, std::less<>> keep(names.begin(), names.end());
  for (std::size_t e = 0; e < records.size(); ++e) {
    const Record& r = records[e];
    if (r.source < 0) {
      const PropertyMap& props = memtable[r.index];
      for (std::size_t n = 0; n < names.size(); ++n) {
        auto it = props.find(names[n]);
        if (it != props.end()) put_edge_cell(out.columns[n], e, it->second, out.columns[n].others);
      }
      continue;
    }
    const FileRead& file = files[r.source];
    if (file.columns) {
      for (std::size_t n = 0; n < names.size(); ++n) {
        const EdgeColumn& column = *(*file.columns)[n];
        switch (column.tags[r.index]) {
          case EdgeColumn::Tag::Absent: break;
          case EdgeColumn::Tag::Int:
          case EdgeColumn::Tag::Float:
            out.columns[n].tags[e] = column.tags[r.index];
            out.columns[n].bits[e] = column.bits[r.index];
            break;
          case EdgeColumn::Tag::Other:
            put_edge_cell(out.columns[n], e, *column.at(r.index), out.columns[n].others);
            break;
        }
      }
      continue;
    }
    // The file's columns did not decode: this edge's properties, decoded
    // alone, report what it fails on.
    const PropertyTexts* overflow = file.streams->overflow ? &*file.streams->overflow : nullptr;
    const std::optional<std::string_view> text =
        overflow && r.index < overflow->size() ? (*overflow)[r.index] : std::nullopt;
    ZORBEL_ASSIGN_OR_RETURN(PropertyMap props, decode_edge_properties(text, file.streams->streams, r.index, &keep));
    for (std::size_t n = 0; n < names.size(); ++n) {
      auto it = props.find(names[n]);
      if (it != props.end()) put_edge_cell(out.columns[n], e, std::move(it->second), out.columns[n].others);
    }
  }
  return out;
}

StorageResult<std::optional<ImageEdgeColumns>> image_edge_columns(const Snapshot& snapshot,
                                                                  const std::string& edge_type,
                                                                  EdgeDirection direction,
                                                                  std::span<const std::string> names) {
  using Out = std::optional<ImageEdgeColumns>;
  if (!adjacency_enabled() || !snapshot.adjacency_cache) return Out();
  const SstKind kind = direction == EdgeDirection::Out ? SstKind::EdgesFwd : SstKind::EdgesInv;
  const std::span<const size_t> positions = snapshot.sst_index().lookup(kind, edge_type);
  if (positions.size() > 1) return Out();
  // Failures are left to the scan of the files, which reports its own.
  std::shared_ptr<const EdgeSstReader> reader;
  const SstDescriptor* d = nullptr;
  if (positions.size() == 1) {
    d = &snapshot.ssts()[positions[0]];
    StorageResult<std::shared_ptr<const EdgeSstReader>> fetched = snapshot.fetch_edge_point_reader(*d);
    if (!fetched.ok()) return Out();
    reader = std::move(fetched).value();
  }
  // The file's rows are the image's slots when its pairs ascend strictly.
  const auto in_order = [&] {
    StorageResult<bool> ordered = edge_file_strictly_ordered(snapshot, *d, *reader);
    return ordered.ok() && *ordered;
  };
  AdjacencyCache& cache = *snapshot.adjacency_cache;
  // An image built now comes with no column kept: the file's columns of
  // every name are read meanwhile, as they do not depend on it; its order
  // is checked once it is built (which tells the order of a file whose
  // pairs ascend strictly, and opens the file the check reads).
  StorageResult<std::optional<FileEdgeColumns>> early = std::optional<FileEdgeColumns>();
  const bool together = reader && !names.empty() && !cache.cached_overlaid(snapshot, edge_type, direction, true);
  if (reader && !together && !in_order()) return Out();
  const auto build = [&] { return cache.get_or_build_overlaid(snapshot, edge_type, direction, true); };
  StorageResult<std::shared_ptr<const CsrAdjacency>> image = std::shared_ptr<const CsrAdjacency>();
  if (together) {
    bool ordered = true;
    run_both(
        [&] {
          image = build();
          ordered = in_order();
        },
        [&] { early = file_edge_columns(snapshot, *d, *reader, edge_type, names, true); });
    if (!ordered) return Out();
  } else {
    image = build();
  }
  if (!image.ok() || *image == nullptr) return Out();
  const CsrAdjacency& laid = **image;
  if (!reader && !laid.overlaid) return Out();
  // The files' image's slots are the file's rows.
  const uint64_t file_edges = reader ? reader->edge_count() : 0;
  if ((laid.overlaid ? laid.base_edges : laid.partners.size()) != file_edges) return Out();
  ImageEdgeColumns out{std::move(image).value(), {}};
  if (names.empty()) return Out(std::move(out));
  // A merged image's columns are made once per image and kept with it;
  // only the names not kept are made here.
  std::vector<std::string> missing;
  if (laid.overlaid) {
    for (const std::string& name : names) {
      std::shared_ptr<const EdgeColumn> kept = cache.overlay_column(laid, name);
      if (!kept) missing.push_back(name);
      out.columns.push_back(std::move(kept));
    }
    if (missing.empty()) return Out(std::move(out));
  }
  const std::span<const std::string> made = laid.overlaid ? std::span<const std::string>(missing) : names;
  FileEdgeColumns file_columns;
  if (together) {
    // Read for every name; those the merged image keeps already are not
    // used.
    if (!early.ok() || !*early) return Out();
    for (size_t n = 0; n < names.size(); ++n) {
      if (std::find(made.begin(), made.end(), names[n]) != made.end()) file_columns.push_back((**early)[n]);
    }
  } else if (reader) {
    StorageResult<std::optional<FileEdgeColumns>> columns =
        file_edge_columns(snapshot, *d, *reader, edge_type, made, true);
    if (!columns.ok() || !*columns) return Out();
    file_columns = std::move(**columns);
  }
  if (!laid.overlaid) {
    out.columns = std::move(file_columns);
    return Out(std::move(out));
  }
  // The merged image's slots: the file's cells where it keeps a file's
  // edge, the memtable record's properties where it holds one.
  std::vector<EdgeColumn> columns(made.size());
  for (EdgeColumn& c : columns) {
    c.tags.assign(laid.partners.size(), EdgeColumn::Tag::Absent);
    c.bits.resize(laid.partners.size());
  }
  const bool outgoing = direction == EdgeDirection::Out;
  for (size_t k = 0; k < laid.keys.size(); ++k) {
    for (uint32_t e = laid.offsets[k]; e < laid.offsets[k + 1]; ++e) {
      const uint32_t slot = laid.base_slots[e];
      if (slot != CsrAdjacency::kFromMemtable) {
        for (size_t n = 0; n < made.size(); ++n) {
          const EdgeColumn& column = *file_columns[n];
          switch (column.tags[slot]) {
            case EdgeColumn::Tag::Absent: break;
            case EdgeColumn::Tag::Int:
            case EdgeColumn::Tag::Float:
              columns[n].tags[e] = column.tags[slot];
              columns[n].bits[e] = column.bits[slot];
              break;
            case EdgeColumn::Tag::Other:
              put_edge_cell(columns[n], e, *column.at(slot), columns[n].others);
              break;
          }
        }
        continue;
      }
      const NodeId& src = outgoing ? laid.keys[k] : laid.partners[e];
      const NodeId& dst = outgoing ? laid.partners[e] : laid.keys[k];
      auto c = snapshot.memtable.lower_bound(MemKey::edge(edge_type, src, dst));
      if (!c.valid() || !c.key().is_edge() || c.key().as_edge().edge_type != edge_type ||
          c.key().as_edge().src != src || c.key().as_edge().dst != dst) {
        return Out();
      }
      StorageResult<std::optional<EdgeView>> view = read_detail::edge_candidate(c.key().as_edge(), c.value());
      if (!view.ok() || !*view) return Out();
      for (size_t n = 0; n < made.size(); ++n) {
        auto it = (*view)->properties.find(made[n]);
        if (it != (*view)->properties.end()) put_edge_cell(columns[n], e, it->second, columns[n].others);
      }
    }
  }
  size_t n = 0;
  for (std::shared_ptr<const EdgeColumn>& column : out.columns) {
    if (column) continue;
    column = std::make_shared<const EdgeColumn>(std::move(columns[n]));
    cache.keep_overlay_column(laid, made[n++], column);
  }
  return Out(std::move(out));
}

}  // namespace zorbel
