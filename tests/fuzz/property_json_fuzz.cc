// Feeds arbitrary bytes to the property-value JSON reader, the write-record
// reader and the WalEntry decoder. Each must fail cleanly or give a value
// that encodes to text or bytes that read back to the same value. The
// one-pass object reader must give what the tagged-value reader gives: the
// same map or the same error text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/compact_json.h"
#include "core/property_value.h"
#include "core/wal_entry.h"
#include "core/write_record.h"

namespace {

using namespace zorbel;

void check_property_value(std::string_view text) {
  auto value = decode_property_value_json(text);
  if (!value.ok()) return;
  if (!check_storable(PropertyMap{{"v", *value}}, 0).ok()) return;
  std::string once;
  encode_property_value_json(*value, once);
  auto back = decode_property_value_json(once);
  if (!back.ok() || !(*back == *value)) std::abort();
  std::string twice;
  encode_property_value_json(*back, twice);
  if (twice != once) std::abort();
}

void check_property_map(std::string_view text) {
  PropertyMap fast;
  auto status = merge_property_map_json(text, nullptr, fast);
  JsonReader r(text, JsonReader::kDefaultBudget);
  auto slow = read_property_map_json(r);
  std::string slow_error = slow.ok() ? "" : slow.error().to_string();
  if (slow.ok()) {
    auto end = r.finish();
    if (!end.ok()) slow_error = end.error().to_string();
  }
  if (status.ok() != slow_error.empty()) std::abort();
  if (!status.ok()) {
    if (status.error().to_string() != slow_error) std::abort();
    return;
  }
  if (fast.size() != slow->size()) std::abort();
  for (auto a = fast.begin(), b = slow->begin(); a != fast.end(); ++a, ++b) {
    if (a->first != b->first || !(a->second == b->second)) std::abort();
  }
}

void check_write_record(std::string_view text) {
  auto record = decode_node_write_record(text);
  if (!record.ok()) return;
  auto encoded = encode_write_record(*record);
  if (!encoded.ok()) return;  // holds a value that cannot be stored again
  auto back = decode_node_write_record(encoded->view());
  if (!back.ok() || !(*back == *record)) std::abort();
}

void check_wal_entry(const uint8_t* data, size_t size) {
  Bytes input = Bytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  auto entry = decode_wal_entry(input);
  if (!entry.ok()) return;
  Bytes encoded = encode_wal_entry(*entry);
  // Everything up to the lsn is the entry; later bytes are ignored.
  if (encoded.size() > size || encoded.view() != input.view().substr(0, encoded.size())) std::abort();
  auto again = decode_wal_entry(encoded);
  if (!again.ok() || !(*again == *entry)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_property_value(text);
  check_property_map(text);
  check_write_record(text);
  check_wal_entry(data, size);
  return 0;
}
