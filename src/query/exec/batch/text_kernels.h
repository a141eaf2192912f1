// Text functions over a column of texts: the one-argument functions of a
// text (case mappings, trimming, the length in characters) computed on the
// packed bytes, with the values the evaluator gives cell by cell.
#pragma once

#include <optional>
#include <string_view>

#include "query/exec/batch/table.h"

namespace zorbel::batch {

// Whether `name` (lower-cased) is one of the functions text_function
// computes. Each of them gives Null for any argument that is not a text.
bool is_text_function(std::string_view name);

// The function `name` on every cell of `texts` (Str kind); Null cells stay
// Null. Nothing when the texts made would not fit a column.
std::optional<Column> text_function(std::string_view name, const Column& texts);

}  // namespace zorbel::batch
