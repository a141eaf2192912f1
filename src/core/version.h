#pragma once

namespace zorbel {
inline constexpr const char* kVersion = "0.9.0";

// The version the engine library was built as.
const char* engine_version();
}  // namespace zorbel
