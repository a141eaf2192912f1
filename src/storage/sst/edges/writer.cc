#include "storage/sst/edges/writer.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/xxh3.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/le.h"

namespace zorbel {

using namespace edges;

namespace {

constexpr size_t kBatchRows = 1024;
constexpr int kZstdLevel = 3;

StorageError invariant(std::string m) { return StorageError::invariant(std::move(m)); }

// One property stream: values are buffered 1024 at a time and written as
// record batches into an in-memory Arrow IPC stream.
class PropertyStreamBuilder {
 public:
  explicit PropertyStreamBuilder(std::string name)
      : name_(std::move(name)), schema_(arrow::schema({arrow::field(name_, arrow::utf8(), true)})) {
    pending_.reserve(kBatchRows);
  }

  const std::string& name() const { return name_; }

  StorageStatus push(const std::optional<std::string>& value) {
    if (value) has_value_ = true;
    pending_.push_back(value ? &*value : nullptr);
    if (pending_.size() == kBatchRows) return write_batch();
    return Ok();
  }

  // The stored section body (one zstd frame of the IPC stream), or nothing
  // when no record had a value for this stream.
  StorageResult<std::optional<std::string>> finish() {
    if (!has_value_) return std::optional<std::string>();
    if (!pending_.empty() || !writer_) ZORBEL_TRY(write_batch());
    if (!writer_) return Err(invariant("property stream " + name_ + " had records but no writer"));
    if (auto st = writer_->Close(); !st.ok()) return Err(invariant("ipc finish (" + name_ + "): " + st.ToString()));
    auto buf = sink_->Finish();
    if (!buf.ok()) return Err(invariant("ipc into_inner (" + name_ + "): " + buf.status().ToString()));
    const auto& ipc = *buf;
    std::string out(ZSTD_compressBound(ipc->size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), ipc->data(), ipc->size(), kZstdLevel);
    if (ZSTD_isError(n)) return Err(invariant("zstd encode (" + name_ + "): " + ZSTD_getErrorName(n)));
    out.resize(n);
    return std::optional<std::string>(std::move(out));
  }

 private:
  StorageStatus write_batch() {
    if (!writer_) {
      auto sink = arrow::io::BufferOutputStream::Create();
      if (!sink.ok()) return Err(invariant("ipc writer (" + name_ + "): " + sink.status().ToString()));
      sink_ = *sink;
      auto options = arrow::ipc::IpcWriteOptions::Defaults();
      options.metadata_version = arrow::ipc::MetadataVersion::V5;
      options.alignment = 64;
      auto writer = arrow::ipc::MakeStreamWriter(sink_, schema_, options);
      if (!writer.ok()) return Err(invariant("ipc writer (" + name_ + "): " + writer.status().ToString()));
      writer_ = *writer;
    }
    arrow::StringBuilder b;
    size_t bytes = 0;
    for (const std::string* v : pending_) bytes += v ? v->size() : 0;
    auto st = b.Reserve(static_cast<int64_t>(pending_.size()));
    if (st.ok()) st = b.ReserveData(static_cast<int64_t>(bytes));
    for (const std::string* v : pending_) {
      if (!st.ok()) break;
      st = v ? b.Append(*v) : b.AppendNull();
    }
    std::shared_ptr<arrow::Array> array;
    if (st.ok()) st = b.Finish(&array);
    if (!st.ok()) return Err(invariant("property batch (" + name_ + "): " + st.ToString()));
    auto batch = arrow::RecordBatch::Make(schema_, array->length(), {array});
    if (auto w = writer_->WriteRecordBatch(*batch); !w.ok()) {
      return Err(invariant("ipc write (" + name_ + "): " + w.ToString()));
    }
    pending_.clear();
    return Ok();
  }

  std::string name_;
  std::shared_ptr<arrow::Schema> schema_;
  // Pointers into the caller's records, which outlive the builder.
  std::vector<const std::string*> pending_;
  std::shared_ptr<arrow::io::BufferOutputStream> sink_;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> writer_;
  bool has_value_ = false;
};

class EdgeSstWriter {
 public:
  // `distinct` is the number of distinct keys the records bring (at least
  // 1), `count` the number of records.
  EdgeSstWriter(std::string_view edge_type, const EdgeFileShape& shape, uint64_t distinct, size_t count, bool inverse)
      : edge_type_(edge_type), shape_(shape), inverse_(inverse), bloom_(distinct, BloomFilter::kBitsPerKey) {
    split_limit_ =
        std::max<uint64_t>(kMinSplitLimit, 4 * static_cast<uint64_t>(std::sqrt(static_cast<double>(distinct))));
    streams_.emplace_back(std::string(kOverflowStreamName));
    for (const std::string& p : shape.properties) streams_.emplace_back(p);
    lsns_.reserve(8 * count);
  }

  StorageStatus add(const EdgeSstRecord& r) { return add(r, r.key, r.partner); }

  // `r` filed under `key` with the other end `partner` (the record's own
  // ends, or the two swapped).
  StorageStatus add(const EdgeSstRecord& r, const EdgeId& key, const EdgeId& partner) {
    if (r.declared_values.size() != shape_.properties.size()) {
      return Err(invariant("edge SST record carries " + std::to_string(r.declared_values.size()) +
                           " declared properties; writer expects " + std::to_string(shape_.properties.size()) +
                           " (edge_type " + std::string(edge_type_) + ")"));
    }
    if (current_) {
      if (key < *current_) return Err(invariant("edge SST records must be sorted by key_id ascending"));
      if (key == *current_) {
        if (!(partners_.back() < partner)) {
          return Err(invariant("edge SST partners within a key must be sorted ascending and unique"));
        }
      } else {
        ZORBEL_TRY(finish_key());
      }
    }
    if (!current_) {
      current_ = key;
      bloom_.insert(key);
    }
    partners_.push_back(partner);
    sst::append_u64(lsns_, r.lsn);
    if (edge_count_ % 8 == 0) tombstones_.push_back('\0');
    if (r.tombstone) {
      tombstones_.back() = static_cast<char>(tombstones_.back() | (1 << (edge_count_ % 8)));
      ++tombstone_count_;
    }
    min_lsn_ = std::min(min_lsn_, r.lsn);
    max_lsn_ = std::max(max_lsn_, r.lsn);
    ++edge_count_;
    ZORBEL_TRY(streams_[0].push(r.overflow_json));
    for (size_t i = 0; i < r.declared_values.size(); ++i) ZORBEL_TRY(streams_[i + 1].push(r.declared_values[i]));
    return Ok();
  }

  StorageResult<EdgeSstSummary> finish() {
    ZORBEL_TRY(finish_key());
    const uint64_t sentinel = partners_body_.size();
    ZORBEL_TRY(check_offset(sentinel));
    offsets_.push_back(sentinel);
    OffsetWidth width = OffsetWidth::W48;
    if (sentinel < (uint64_t{1} << 24)) {
      width = OffsetWidth::W24;
    } else if (sentinel < (uint64_t{1} << 32)) {
      width = OffsetWidth::W32;
    } else if (sentinel < (uint64_t{1} << 40)) {
      width = OffsetWidth::W40;
    }
    std::string offsets_body;
    offsets_body.reserve(offsets_.size() * width_bytes(width));
    for (uint64_t o : offsets_) sst::append_le(offsets_body, o, width_bytes(width));

    std::vector<std::pair<std::string, std::string>> stream_bodies;
    for (PropertyStreamBuilder& s : streams_) {
      ZORBEL_ASSIGN_OR_RETURN(std::optional<std::string> body, s.finish());
      if (body) stream_bodies.emplace_back(s.name(), std::move(*body));
    }

    uint32_t flags = 0;
    if (!stream_bodies.empty()) flags |= kFlagProperties;
    if (tombstone_count_ != 0) flags |= kFlagTombstones;
    if (split_limit_exceeded_) flags |= kFlagSplitLimitExceeded;
    if (inverse_) flags |= kFlagInverse;

    std::string file;
    size_t total = kHeaderSize + keys_.size() + offsets_body.size() + partners_body_.size() + lsns_.size() +
                   tombstones_.size() + 256 + kFixedTailSize + kFooterTrailerSize;
    for (const auto& [name, body] : stream_bodies) total += body.size() + kSectionEntryFixedSize + name.size();
    file.reserve(total);

    file.append(kHeaderMagic, 8);
    file.push_back(static_cast<char>(kFormatMajor));
    file.push_back(static_cast<char>(kFormatMinor));
    sst::append_u16(file, kHeaderSize);
    sst::append_u32(file, flags);
    for (std::string_view name : {std::string_view(edge_type_), std::string_view(shape_.src_label),
                                  std::string_view(shape_.dst_label)}) {
      const EdgeId d = name_digest(name);
      file.append(reinterpret_cast<const char*>(d.data()), d.size());
    }

    std::vector<SectionEntry> table;
    auto section = [&](SectionKind kind, std::string name, SectionCodec codec, std::string_view body) {
      SectionEntry e;
      e.kind = kind;
      e.offset = file.size();
      e.length = body.size();
      e.codec = static_cast<uint8_t>(codec);
      e.xxhash = xxh3_64(body);
      e.name = std::move(name);
      file.append(body);
      table.push_back(std::move(e));
    };
    section(SectionKind::Keys, "", SectionCodec::Raw, keys_);
    section(SectionKind::Offsets, "", SectionCodec::Raw, offsets_body);
    section(SectionKind::Partners, "", SectionCodec::Raw, partners_body_);
    section(SectionKind::Lsns, "", SectionCodec::Raw, lsns_);
    if (tombstone_count_ != 0) section(SectionKind::Tombstones, "", SectionCodec::Raw, tombstones_);
    const auto keys_span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(keys_.data()), keys_.size());
    if (auto fence = build_fence_index(keys_span, key_count_)) {
      section(SectionKind::FenceIndex, "", SectionCodec::Raw, *fence);
    }
    for (auto& [name, body] : stream_bodies) section(SectionKind::PropertyStream, name, SectionCodec::Zstd, body);

    const size_t table_start = file.size();
    for (const SectionEntry& e : table) {
      if (e.name.size() > 255) return Err(invariant("section name '" + e.name + "' exceeds 255 bytes"));
      append_section_entry(file, e);
    }
    FixedTail tail;
    tail.section_count = static_cast<uint32_t>(table.size());
    tail.key_count = key_count_;
    tail.edge_count = edge_count_;
    tail.offsets_bits = static_cast<uint8_t>(8 * width_bytes(width));
    tail.min_key = first_key_.value_or(EdgeId{});
    tail.max_key = last_key_.value_or(EdgeId{});
    tail.min_lsn = edge_count_ == 0 ? 0 : min_lsn_;
    tail.max_lsn = max_lsn_;
    append_fixed_tail(file, tail);
    sst::append_u64(file, xxh3_64(file.data() + table_start, file.size() - table_start));
    sst::append_u32(file, static_cast<uint32_t>(file.size() + 12 - table_start));
    file.append(kFooterMagic, 8);

    EdgeSstSummary s;
    s.key_count = key_count_;
    s.edge_count = edge_count_;
    s.tombstone_count = tombstone_count_;
    s.min_key = tail.min_key;
    s.max_key = tail.max_key;
    s.min_lsn = tail.min_lsn;
    s.max_lsn = tail.max_lsn;
    s.degree_histogram = histogram_;
    s.inverse = inverse_;
    if (file.size() >= kEdgeBloomMinFileBytes) s.bloom = std::move(bloom_);
    s.bytes = zorbel::Bytes(std::move(file));
    return s;
  }

 private:
  static StorageStatus check_offset(uint64_t v) {
    if (v >= (uint64_t{1} << 48)) {
      return Err(invariant("offset value " + std::to_string(v) + " exceeds 2^48; format v1 only supports W48"));
    }
    return Ok();
  }

  StorageStatus finish_key() {
    if (!current_) return Ok();
    ZORBEL_TRY(check_offset(partners_body_.size()));
    offsets_.push_back(partners_body_.size());
    const uint64_t n = partners_.size();
    const bool split = n <= split_limit_ && split_body_size(partners_) < 16 * n;
    append_partner_block(partners_body_, partners_, split);
    if (n > split_limit_) split_limit_exceeded_ = true;
    uint32_t& bucket = histogram_.counts[std::bit_width(n | 1) - 1];  // n >= 1 here
    if (bucket != std::numeric_limits<uint32_t>::max()) ++bucket;
    histogram_.max_degree = std::max(histogram_.max_degree, n);
    histogram_.sum_degree = histogram_.sum_degree > std::numeric_limits<uint64_t>::max() - n
                                ? std::numeric_limits<uint64_t>::max()
                                : histogram_.sum_degree + n;
    keys_.append(reinterpret_cast<const char*>(current_->data()), 16);
    ++key_count_;
    if (!first_key_) first_key_ = current_;
    last_key_ = current_;
    current_.reset();
    partners_.clear();
    return Ok();
  }

  std::string_view edge_type_;
  const EdgeFileShape& shape_;
  bool inverse_;
  BloomFilter bloom_;
  uint64_t split_limit_ = kMinSplitLimit;
  bool split_limit_exceeded_ = false;

  std::optional<EdgeId> current_;
  std::vector<EdgeId> partners_;

  std::string keys_;
  std::vector<uint64_t> offsets_;
  std::string partners_body_;
  std::string lsns_;
  std::string tombstones_;
  uint64_t tombstone_count_ = 0;
  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t min_lsn_ = std::numeric_limits<uint64_t>::max();
  uint64_t max_lsn_ = 0;
  std::optional<EdgeId> first_key_;
  std::optional<EdgeId> last_key_;
  DegreeHistogram histogram_;
  std::vector<PropertyStreamBuilder> streams_;
};

}  // namespace

EdgeFileShape EdgeFileShape::of(const EdgeTypeDef* def) {
  EdgeFileShape s;
  if (!def) return s;
  s.src_label = def->src_label;
  s.dst_label = def->dst_label;
  for (const PropertyDef& p : def->properties) s.properties.push_back(p.name);
  return s;
}

StorageResult<EdgeSstSummary> write_edge_sst(std::string_view edge_type, const EdgeTypeDef* def,
                                             std::span<const EdgeSstRecord> records, bool inverse) {
  return write_edge_sst(edge_type, EdgeFileShape::of(def), records, inverse);
}

StorageResult<EdgeSstSummary> write_edge_sst(std::string_view edge_type, const EdgeFileShape& shape,
                                             std::span<const EdgeSstRecord> records, bool inverse) {
  // For sorted input this is the number of distinct keys; at least 1.
  uint64_t distinct = 1;
  for (size_t i = 1; i < records.size(); ++i) distinct += records[i].key != records[i - 1].key ? 1 : 0;
  EdgeSstWriter w(edge_type, shape, distinct, records.size(), inverse);
  for (const EdgeSstRecord& r : records) ZORBEL_TRY(w.add(r));
  return w.finish();
}

StorageResult<EdgeSstSummary> write_inverse_edge_sst(std::string_view edge_type, const EdgeTypeDef* def,
                                                     std::span<const EdgeSstRecord> forward,
                                                     std::span<const size_t> order) {
  if (order.size() != forward.size()) return Err(invariant("inverse edge order does not cover the records"));
  for (size_t i : order) {
    if (i >= forward.size()) return Err(invariant("inverse edge order names a record past the end"));
  }
  // The inverse file's keys are the records' partners.
  uint64_t distinct = 1;
  for (size_t i = 1; i < order.size(); ++i) distinct += forward[order[i]].partner != forward[order[i - 1]].partner ? 1 : 0;
  const EdgeFileShape shape = EdgeFileShape::of(def);
  EdgeSstWriter w(edge_type, shape, distinct, order.size(), true);
  for (size_t i : order) ZORBEL_TRY(w.add(forward[i], forward[i].partner, forward[i].key));
  return w.finish();
}

}  // namespace zorbel
