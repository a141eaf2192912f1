/*
 * Reads and writes the little XML that the stores exchange by searching text, without building a
 * tree. xml_elements finds elements by name at whatever depth and returns views into the document,
 * which must outlive them; xml_text copies the first match and unescapes it. xml_escape prepares
 * text for the opposite direction.
 */
#include "storage/store/http/xml.h"

#include <cstdint>
#include <cstdlib>

namespace zorbel::http {

namespace {

// Writes one code point in one to four bytes: U+00E9 becomes C3 A9. Values from 0x110000 up lie
// outside Unicode and add nothing.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Returns the inner text of each match in document order, still escaped. If a tag is cut off or
// never closed, the search ends and keeps what it has found.
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view name) {
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(name);
  std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  while (true) {
    size_t start = doc.find(open, pos);
    if (start == std::string_view::npos) break;
    size_t after = start + open.size();
    if (after >= doc.size()) break;
    char c = doc[after];
    // The name must end here: a search for "Key" passes over "<KeyCount>" but accepts "<Key>" and
    // "<Key a='1'>".
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\r' && c != '\n') {
      pos = after;  // a longer name that starts the same way
      continue;
    }
    size_t tag_end = doc.find('>', after);
    if (tag_end == std::string_view::npos) break;
    if (doc[tag_end - 1] == '/') {  // <name/>
      // The empty view still counts as a match, so xml_text returns "" for it and nullopt only
      // when no element is found.
      out.push_back(std::string_view());
      pos = tag_end + 1;
      continue;
    }
    size_t end = doc.find(close, tag_end + 1);
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(tag_end + 1, end - tag_end - 1));
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> xml_text(std::string_view doc, std::string_view name) {
  auto found = xml_elements(doc, name);
  if (found.empty()) return std::nullopt;
  return xml_unescape(found.front());
}

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    size_t semi = text.find(';', i);
    // No semicolon follows, so this is no entity and the ampersand stays as text.
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = text.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (ent.size() > 1 && ent[0] == '#') {
      // "&#x41;" skips two characters and reads "41" in base 16, "&#65;" skips one and reads "65"
      // in base 10; both give "A".
      std::string digits(ent.substr(ent[1] == 'x' || ent[1] == 'X' ? 2 : 1));
      uint32_t cp = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, (ent[1] == 'x' || ent[1] == 'X') ? 16 : 10));
      append_utf8(out, cp);
    } else {
      // An unknown entity is kept whole, from its ampersand to its semicolon.
      out.append(text.substr(i, semi - i + 1));
    }
    // Continues after the semicolon, so replaced text is not read again: "&amp;lt;" gives "&lt;",
    // not "<".
    i = semi;
  }
  return out;
}

// Works on one input character at a time, so the ampersands it adds are not escaped again. With
// both quote marks replaced, the result also fits inside an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace zorbel::http
