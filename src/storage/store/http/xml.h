// Just enough XML reading for the answers of the S3 and Azure REST APIs:
// the contents of elements found by name, with entities decoded. Elements
// of one name are expected not to nest inside each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbel::http {

// The raw contents of every element named `name`, in document order.
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view name);
// The decoded text of the first element named `name`.
std::optional<std::string> xml_text(std::string_view doc, std::string_view name);
// Replaces the five named entities and numeric character references.
std::string xml_unescape(std::string_view text);
// Escapes &, <, >, " and ' for use in element text.
std::string xml_escape(std::string_view text);

}  // namespace zorbel::http
