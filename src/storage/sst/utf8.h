// UTF-8 validation for names and texts read from sorted files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorbel::sst {

// Nothing when `s` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); otherwise a description of the first bad byte.
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace zorbel::sst
