/*
 * Sets up the pointer, size and shared owner behind each buffer; the owner's reference count keeps
 * the memory alive while copies and slices point into it.
 */
#include "core/bytes.h"

#include <algorithm>
#include <cstring>

namespace zorbel {

Bytes::Bytes(std::string data) {
  auto owned = std::make_shared<const std::string>(std::move(data));
  // The pointer is taken only after the move, since a short string may keep its characters inside
  // the object, and moving it would change their address.
  data_ = reinterpret_cast<const uint8_t*>(owned->data());
  size_ = owned->size();
  owner_ = std::move(owned);
}

Bytes::Bytes(std::vector<uint8_t> data) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(data));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

Bytes Bytes::copy_of(std::string_view data) {
  Bytes out;
  if (data.empty()) return out;
  std::shared_ptr<uint8_t[]> owned = std::make_shared_for_overwrite<uint8_t[]>(data.size());
  std::memcpy(owned.get(), data.data(), data.size());
  out.data_ = owned.get();
  out.size_ = data.size();
  out.owner_ = std::move(owned);
  return out;
}

Bytes Bytes::borrowed(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  Bytes out;
  out.owner_ = std::move(owner);
  out.data_ = data;
  out.size_ = size;
  return out;
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  Bytes out;
  // Clamping the offset first keeps size_ - offset from wrapping: with 10 bytes, slice(12, 5) gets
  // offset 10 and length 0.
  offset = std::min(offset, size_);
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

}  // namespace zorbel
