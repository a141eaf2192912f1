// Helpers shared by the writer-session tests: ids, records, a store whose
// puts can be made to fail one by one, and opening sessions on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "core/write_record.h"
#include "storage/session/ingest.h"
#include "storage/store/memory_store.h"
#include "storage/store/object_store.h"

namespace zorbel::testing {

// An id whose first byte is `hi` and last byte `lo`.
inline NodeId id_of(uint8_t hi, uint8_t lo = 0) {
  NodeId::Bytes b{};
  b[0] = hi;
  b[15] = lo;
  return NodeId(b);
}

// An id whose first eight bytes are `high` and last eight `low`, big-endian.
inline NodeId id_from(uint64_t high, uint64_t low) {
  NodeId::Bytes bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return NodeId(bytes);
}

inline NodeWriteRecord node_record(int64_t n, uint64_t schema_version = 0) {
  NodeWriteRecord r;
  r.properties.emplace("n", PropertyValue::i64(n));
  r.schema_version = schema_version;
  return r;
}

inline EdgeWriteRecord edge_record(int64_t w) {
  EdgeWriteRecord r;
  r.properties.emplace("w", PropertyValue::i64(w));
  return r;
}

// Passes everything to another store; a test decides, put by put, whether a
// put fails (before reaching the store, or after it: a lost reply).
class FaultyStore final : public ObjectStore {
 public:
  enum class Fault { None, Fail, FailAfterWrite };

  explicit FaultyStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // Decides the fate of each put; guarded by the store's mutex (puts may
  // run on several threads).
  std::function<Fault(const ObjectPath&, const PutOptions&)> on_put;
  std::vector<std::string> puts;   // every put that reached the store
  std::vector<std::string> reads;  // every get
  std::vector<std::string> ranges;  // every ranged get
  uint64_t range_bytes = 0;         // the bytes ranged gets returned

  // Fails the next `times` puts whose location contains `part`.
  void fail_puts_containing(std::string part, int times = 1, Fault fault = Fault::Fail) {
    std::lock_guard<std::mutex> lock(mu_);
    auto left = std::make_shared<int>(times);
    on_put = [part, fault, left](const ObjectPath& p, const PutOptions&) {
      if (*left == 0 || p.text().find(part) == std::string::npos) return Fault::None;
      --*left;
      return fault;
    };
  }
  void clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    on_put = nullptr;
  }
  std::vector<std::string> put_log() {
    std::lock_guard<std::mutex> lock(mu_);
    return puts;
  }
  std::vector<std::string> read_log() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads;
  }
  // The bytes the ranged reads so far returned.
  uint64_t range_bytes_read() {
    std::lock_guard<std::mutex> lock(mu_);
    return range_bytes;
  }
  // The locations of the ranged reads so far, one entry per read.
  std::vector<std::string> range_log() {
    std::lock_guard<std::mutex> lock(mu_);
    return ranges;
  }

  std::string display() const override { return "Faulty(" + inner_->display() + ")"; }
  std::string debug() const override { return display(); }

  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload,
                              const PutOptions& options) override {
    Fault fault = Fault::None;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (on_put) fault = on_put(location, options);
      if (fault == Fault::Fail) return Err(store_generic("Faulty", "injected failure"));
      puts.push_back(location.text());
    }
    auto result = inner_->put(location, std::move(payload), options);
    if (fault == Fault::FailAfterWrite) return Err(store_generic("Faulty", "reply lost"));
    return result;
  }
  StoreResult<GetResult> get(const ObjectPath& location) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      reads.push_back(location.text());
    }
    return inner_->get(location);
  }
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset,
                               uint64_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ranges.push_back(location.text());
    }
    auto got = inner_->get_range(location, offset, length);
    if (got.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      range_bytes += got->size();
    }
    return got;
  }
  StoreResult<ObjectMeta> head(const ObjectPath& location) override {
    return inner_->head(location);
  }
  StoreStatus delete_object(const ObjectPath& location) override {
    return inner_->delete_object(location);
  }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix,
                                            const std::optional<ObjectPath>& offset) override {
    return inner_->list(prefix, offset);
  }
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  StoreStatus copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) override {
    return inner_->copy(from, to, mode);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override {
    return inner_->put_multipart(location);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ObjectStore> inner_;
};

// The value of `r`; an error fails the test (thrown, so gtest reports it).
template <typename T>
T expect_ok(StorageResult<T> r) {
  if (!r.ok()) throw std::runtime_error("unexpected error: " + r.error().to_string());
  return std::move(r).value();
}

// A namespace "acme" on one memory store, seen through a FaultyStore.
struct MemoryNamespace {
  std::shared_ptr<MemoryObjectStore> memory = std::make_shared<MemoryObjectStore>();
  std::shared_ptr<FaultyStore> faulty = std::make_shared<FaultyStore>(memory);
  NamespaceStore ns{faulty, "", "acme"};

  std::unique_ptr<WriterSession> open(const SessionSettings& settings = {}) {
    return expect_ok(WriterSession::open(ns, settings));
  }
};

// The node as the session's snapshot sees it; an error fails the test.
inline std::optional<NodeView> lookup(const WriterSession& s, const std::string& label, const NodeId& id) {
  return expect_ok(s.snapshot().lookup_node(label, id));
}

}  // namespace zorbel::testing
