// Reads arbitrary bytes as a node file of a label with an integer, a text, a
// vector and a JSON property: open, point lookups, a pruned and projected
// scan whose cells are all decoded, and the footer through the ranged reader.
// Every input must end in a value or an error.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <arrow/api.h>

#include "storage/store/memory_store.h"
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
