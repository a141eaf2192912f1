#include "core/bytes.h"

#include <algorithm>

namespace zorbel {

Bytes::Bytes(std::string data) {
  auto owned = std::make_shared<const std::string>(std::move(data));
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

Bytes Bytes::slice(size_t offset, size_t length) const {
  Bytes out;
  offset = std::min(offset, size_);
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = std::min(length, size_ - offset);
  return out;
}

}  // namespace zorbel
