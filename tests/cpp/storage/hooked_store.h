// A store that passes everything to another one and lets a test step in
// before each put: to run a competing writer at an exact moment, or to fail
// puts from some point on as if the process had died there.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/store/object_store.h"

namespace zorbel::testing {

class HookedStore final : public ObjectStore {
 public:
  explicit HookedStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // Called before every put with the put's index (from 0); runs once per put.
  std::function<void(int index, const ObjectPath&, const PutOptions&)> before_put;
  // Puts with an index at or above this fail without reaching the inner
  // store; -1: none fail.
  int fail_puts_from = -1;
  // With fail_puts_from: the failing put at exactly that index still
  // reaches the inner store (the reply is lost, not the write).
  bool apply_first_failing_put = false;
  // Deletes of the locations it holds for fail without reaching the inner
  // store. Called from any thread.
  std::function<bool(const ObjectPath&)> fail_delete;
  // Called before every get with its location.
  std::function<void(const ObjectPath&)> before_get;
  // Called after every get that succeeds, with what it read, which it may
  // replace.
  std::function<void(const ObjectPath&, GetResult&)> after_get;
  // Every location read through get, get_range or head, in order.
  std::vector<std::string> reads;
  int puts = 0;

  std::string display() const override { return "Hooked(" + inner_->display() + ")"; }
  std::string debug() const override { return display(); }

  StoreResult<VersionTag> put(const ObjectPath& location, Bytes payload, const PutOptions& options) override {
    int index = puts++;
    if (before_put) before_put(index, location, options);
    if (fail_puts_from >= 0 && index >= fail_puts_from) {
      if (index == fail_puts_from && apply_first_failing_put) (void)inner_->put(location, payload, options);
      return Err(store_generic("Hooked", "injected failure"));
    }
    return inner_->put(location, std::move(payload), options);
  }
  StoreResult<GetResult> get(const ObjectPath& location) override {
    note_read(location);
    if (before_get) before_get(location);
    StoreResult<GetResult> got = inner_->get(location);
    if (got.ok() && after_get) after_get(location, *got);
    return got;
  }
  StoreResult<Bytes> get_range(const ObjectPath& location, uint64_t offset, uint64_t length) override {
    note_read(location);
    return inner_->get_range(location, offset, length);
  }
  StoreResult<ObjectMeta> head(const ObjectPath& location) override {
    note_read(location);
    return inner_->head(location);
  }
  StoreStatus delete_object(const ObjectPath& location) override {
    if (fail_delete && fail_delete(location)) return Err(store_generic("hooked", "delete refused: " + location.text()));
    return inner_->delete_object(location);
  }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix, const std::optional<ObjectPath>& offset) override {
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
  // Reads may come from several threads at once.
  void note_read(const ObjectPath& location) {
    std::lock_guard<std::mutex> lock(reads_mu_);
    reads.push_back(location.text());
  }

  std::mutex reads_mu_;
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace zorbel::testing
