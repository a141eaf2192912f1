// Unicode text operations of the scalar functions: default case mappings,
// White_Space trimming and code-point counting over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorbel {

// The default lower-case mapping of the whole text, with the final-sigma
// rule (a capital sigma that ends a word becomes the final small sigma).
std::string unicode_to_lower(std::string_view text);
// The default (full) upper-case mapping: one character may become several.
std::string unicode_to_upper(std::string_view text);
// The same mappings appended to `out`.
void append_lower(std::string& out, std::string_view text);
void append_upper(std::string& out, std::string_view text);
// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// The number of code points (bytes that do not continue a sequence).
std::size_t code_point_count(std::string_view text);

}  // namespace zorbel
