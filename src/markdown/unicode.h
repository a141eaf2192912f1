// The few Unicode services that note parsing needs: UTF-8 decoding and
// encoding, the White_Space property and the full lower-case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorbel::markdown {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at s[pos] and advances pos past it. An ill-formed
// sequence decodes as U+FFFD and advances past its maximal valid prefix (at
// least one byte). pos must be below s.size().
char32_t decode_utf8(std::string_view s, size_t& pos);

// Appends the UTF-8 form of c (surrogates and values above U+10FFFF are
// written as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// s with every ill-formed sequence replaced by U+FFFD; s itself when it is
// well-formed.
std::string to_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Appends the full lower-case mapping of c (c itself when it has none).
void append_lower(std::string& out, char32_t c);

// s without White_Space characters at either end, or at the end only.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

}  // namespace zorbel::markdown
