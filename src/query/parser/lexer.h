// The lexer: cuts the text of one query into tokens in a single left-to-right
// pass, or reports the first lexical fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "query/parser/diagnostics.h"
#include "query/parser/token.h"

namespace zorbel::lexer {

// The token list of `text` (no end-of-input token), or its first fault.
Result<std::vector<Token>, ParseError> tokenize(std::string_view text);

// One decoded UTF-8 scalar and its length in bytes.
struct Char {
  char32_t code;
  uint8_t len;
};

// Decodes the UTF-8 scalar that starts at `pos`: none at or past the end, at a
// continuation byte, when its bytes run past the end, or when they are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Char> peek_char(std::string_view text, std::size_t pos);

struct ScannedNumber {
  std::variant<int64_t, double> value;
  std::size_t end;  // position after the literal
};

// Reads one number literal starting at `start` (a digit, or a point followed
// by a digit).
Result<ScannedNumber, ParseError> scan_number(std::string_view text, std::size_t start);

}  // namespace zorbel::lexer
