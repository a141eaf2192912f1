/*
 * Builds and checks slash-separated object paths whose text is held in encoded form. from_text and
 * child escape raw input, while parse accepts only text that is already encoded and keeps it
 * unchanged. The root is the empty text; other paths have no leading, trailing or doubled slash,
 * which segments, filename and has_prefix count on.
 */
#include "storage/store/object_path.h"

namespace zorbel {

namespace {

// Bytes that the segment encoding replaces by a percent escape.
bool needs_escape(unsigned char c) {
  // Bytes from 0x80 up are escaped too, so encoded text is printable ASCII: "é" in UTF-8 becomes
  // "%C3%A9".
  if (c < 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '#': case '%': case '*': case '/': case '<': case '>': case '?':
    case '[': case '\\': case ']': case '^': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Dots are escaped only when they are the whole segment; "a.b" stays as it is. Since '%' is
// escaped too, encoding twice changes the text: "%41" becomes "%2541".
std::string ObjectPath::encode_segment(std::string_view piece) {
  if (piece == ".") return "%2E";
  if (piece == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(piece.size());
  for (unsigned char c : piece) {
    if (needs_escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ObjectPath::is_valid_segment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: "%4" fails here. Escapes are not normalized, so "%2e" and "%2E"
      // are both valid but differ as paths.
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (needs_escape(c)) return false;
  }
  return true;
}

ObjectPath ObjectPath::from_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  // Empty pieces are dropped, so "/a//b/" becomes "a/b" and "/" becomes the root.
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty()) {
      if (!out.empty()) out += '/';
      out += encode_segment(piece);
    }
    pos = end + 1;
  }
  return ObjectPath(std::move(out));
}

Result<ObjectPath, ObjectStoreError> ObjectPath::parse(std::string_view text) {
  if (text.empty()) return ObjectPath();
  size_t pos = 0;
  // Here an empty piece is an error: "/a", "a//b" and "a/" are refused. For "a/" the last round
  // starts at the end of the text and finds an empty segment.
  while (true) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view seg = text.substr(pos, end - pos);
    if (!is_valid_segment(seg)) {
      return Err(ObjectStoreError{ObjectStoreError::Kind::InvalidPath, std::string(text),
                                  "bad path segment '" + std::string(seg) + "'"});
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return ObjectPath(std::string(text));
}

// Adds at most one segment, as a slash in raw is escaped: "a" with "x/y" gives "a/x%2Fy".
ObjectPath ObjectPath::child(std::string_view raw) const {
  if (raw.empty()) return *this;
  if (text_.empty()) return ObjectPath(encode_segment(raw));
  return ObjectPath(text_ + "/" + encode_segment(raw));
}

// The views point into text_, so they must not outlive this path. The root has no segments.
std::vector<std::string_view> ObjectPath::segments() const {
  std::vector<std::string_view> out;
  std::string_view t = text_;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = t.find('/', pos);
    if (end == std::string_view::npos) end = t.size();
    out.push_back(t.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string_view ObjectPath::filename() const {
  std::string_view t = text_;
  size_t slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

bool ObjectPath::has_prefix(const ObjectPath& prefix) const {
  if (prefix.text_.empty()) return true;
  if (text_.size() < prefix.text_.size()) return false;
  if (text_.compare(0, prefix.text_.size(), prefix.text_) != 0) return false;
  // The match must end at a segment boundary: "a/b" is a prefix of "a/b" and "a/b/c" but not of
  // "a/bc".
  return text_.size() == prefix.text_.size() || text_[prefix.text_.size()] == '/';
}

}  // namespace zorbel
