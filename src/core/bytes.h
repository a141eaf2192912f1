// Bytes: an immutable, reference-counted byte buffer. Copies and slices share
// one allocation, so an object fetched from a store can be handed out in
// pieces (for example the records of a log segment) without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the buffer; nothing is copied.
  explicit Bytes(std::string data);
  explicit Bytes(std::vector<uint8_t> data);
  // A copy of `data` in one allocation of its own.
  static Bytes copy_of(std::string_view data);
  // The `size` bytes at `data`, which `owner` keeps alive; nothing is copied.
  static Bytes borrowed(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string to_string() const { return std::string(view()); }

  // The bytes [offset, offset + length) of this buffer, sharing it. The
  // range is clamped to the buffer.
  Bytes slice(size_t offset, size_t length) const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zorbel
