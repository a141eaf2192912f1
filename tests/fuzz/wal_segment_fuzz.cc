// Decodes arbitrary bytes as a log segment: it must fail cleanly or give
// records that encode back to a segment with the same records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "storage/log/wal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorbel;
  Bytes input = Bytes::copy_of(std::string(reinterpret_cast<const char*>(data), size));
  auto decoded = decode_wal_segment_bytes(1, input);
  if (!decoded.ok()) return 0;
  auto encoded = encode_wal_segment(decoded->records);
  if (!encoded.ok() || encoded->size() != size) std::abort();
  auto again = decode_wal_segment_bytes(1, *encoded);
  if (!again.ok() || again->records.size() != decoded->records.size()) std::abort();
  for (size_t i = 0; i < again->records.size(); ++i) {
    if (again->records[i].lsn != decoded->records[i].lsn ||
        !(again->records[i].payload == decoded->records[i].payload)) {
      std::abort();
    }
  }
  return 0;
}
