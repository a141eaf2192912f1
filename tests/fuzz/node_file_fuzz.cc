// Reads arbitrary bytes as a node file of a label with an integer, a text, a
// vector and a JSON property: open, point lookups (also one row read in
// place through the file's page index, as a label without the vector), a
// pruned and projected scan whose cells are all decoded, and the footer
// through the ranged reader.
// Every input must end in a value or an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <arrow/api.h>
#include <arrow/io/memory.h>

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "storage/store/memory_store.h"
#include "storage/sst/node_groups.h"
#include "storage/sst/node_row_lookup.h"
#include "storage/sst/nodes_reader.h"

namespace {

using namespace zorbel;

const LabelDef& label() {
  static const LabelDef def{"L",
                            {PropertyDef{"n", DataType::Kind::Int64, true, false},
                             PropertyDef{"s", DataType::Kind::Utf8, true, true},
                             PropertyDef{"v", DataType::float_vector(2), true, false},
                             PropertyDef{"j", DataType::Kind::Json, true, false}}};
  return def;
}

// Point lookups that read one row in place through the page index, keeping
// the pages read between them.
void lookup_in_place(const Bytes& bytes) {
  auto meta = node_file_metadata(bytes);
  if (!meta.ok()) return;
  arrow::io::BufferReader source(std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size())));
  auto index = index_node_file(*meta, "f", &source, static_cast<int64_t>(bytes.size()));
  if (!index.ok() || !(*index)->pages) return;
  auto fetch = [&](std::span<const std::pair<uint64_t, uint64_t>> ranges) -> StorageResult<std::vector<Bytes>> {
    std::vector<Bytes> out;
    for (const auto& [start, end] : ranges) {
      if (end < start || end > bytes.size()) return Err(StorageError::corrupted("f", "range outside the file"));
      out.push_back(bytes.slice(start, end - start));
    }
    return out;
  };
  std::map<std::pair<int, int>, std::shared_ptr<const NodeColumnPage>> kept;
  for (uint8_t k = 0; k < 4; ++k) {
    NodeId::Bytes b{};
    b[15] = k;
    const NodeId id(b);
    for (int g : (*index)->groups_holding(id)) {
      const int p = (*index)->pages->page_holding(g, id);
      if (p < 0) continue;
      NodeColumnPages pages;
      pages.get = [&](int c, int q) -> std::shared_ptr<const NodeColumnPage> {
        auto it = kept.find({c, q});
        return it == kept.end() ? nullptr : it->second;
      };
      pages.put = [&](int c, int q, std::shared_ptr<const NodeColumnPage> page) { kept[{c, q}] = std::move(page); };
      std::vector<PropertyDef> flat;
      for (const PropertyDef& d : label().properties) {
        if (d.data_type.kind != DataType::Kind::FloatVector) flat.push_back(d);
      }
      (void)lookup_node_row(fetch, **index, pages, g, p, id, flat, "L");
    }
  }
}

NodeId id_of(uint8_t last) {
  NodeId::Bytes b{};
  b[15] = last;
  return NodeId(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes bytes = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));

  auto store = std::make_shared<MemoryObjectStore>();
  const ObjectPath path = ObjectPath::from_text("ns/f.parquet");
  if (store->put(path, bytes, PutOptions::create()).ok()) {
    NodeSstRangeReader ranged(store, path, size);
    if (ranged.load_metadata().ok()) (void)lookup_node_sst_ranged(ranged, label().properties, id_of(1), "L");
  }

  lookup_in_place(bytes);

  auto reader = open_node_sst(bytes, label());
  if (!reader.ok()) return 0;
  for (uint8_t k = 0; k < 4; ++k) (void)lookup_node_sst(*reader, label().properties, id_of(k), "L");

  const PropertyPredicate predicates[] = {PropertyPredicate::ge("n", StatScalar::int64(0)),
                                          PropertyPredicate::is_null("s")};
  auto batches = scan_node_sst(*reader, predicates, std::vector<std::string>{"n", "s", "v", "j"});
  if (!batches.ok()) return 0;
  for (const auto& batch : *batches) {
    for (const PropertyDef& p : label().properties) {
      auto column = batch->GetColumnByName("prop_" + p.name);
      if (!column) continue;
      for (int64_t row = 0; row < batch->num_rows(); ++row) (void)decode_column_value(*column, row, p.data_type);
    }
    auto ids = batch->GetColumnByName("node_id");
    if (ids && ids->type_id() == arrow::Type::FIXED_SIZE_BINARY && batch->num_rows() > 0) {
      const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
      if (fixed.byte_width() == 16) {
        (void)decode_node_rows(*batches, label().properties, NodeId::from_bytes(fixed.GetValue(0)), "L");
      }
    }
  }
  return 0;
}
