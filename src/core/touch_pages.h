// First writes to large fresh buffers, spread over a few threads: the
// system clears each page it hands out on its first write, and on a busy
// machine that costs more than filling the buffer, so a buffer whose pages
// are touched in parallel first fills faster than one whose filler touches
// them one by one.
#pragma once

#include <cstddef>

namespace zorbel {

// Buffers from this size are worth touching first.
inline constexpr std::size_t kTouchPagesFrom = std::size_t{32} << 20;

// Writes a zero byte into each page of [data, data + bytes), the pages
// split among a few threads. The range must be allocated storage whose
// bytes nothing reads yet (a reserved buffer's room beyond its size, or a
// buffer about to be overwritten).
void touch_pages(void* data, std::size_t bytes);

}  // namespace zorbel
