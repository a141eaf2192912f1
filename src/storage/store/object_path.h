// ObjectPath: the location of an object in an object store.
//
// A path is a sequence of segments joined by "/". Every segment is non-empty,
// is neither "." nor "..", and is already encoded: bytes that are unsafe in a
// file or object name are written as "%" and two hexadecimal digits. A path
// with no segments is the root of the store. Because of these rules a path
// can never name anything above the root of a store, whatever its back end.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace zorbel {

class ObjectPath {
 public:
  ObjectPath() = default;  // the root

  // Turns free text into a path: splits at "/", drops empty pieces and
  // encodes each remaining piece as a segment. Cannot fail.
  static ObjectPath from_text(std::string_view text);

  // Takes text that is already the text form of a path: its segments are
  // used as they stand, without a second encoding. Fails with an InvalidPath
  // error when a segment is empty, "." or "..", or holds a byte that the
  // segment encoding never leaves unescaped.
  static Result<ObjectPath, ObjectStoreError> parse(std::string_view text);

  // The encoded form of one raw piece of text, as `from_text` encodes it.
  static std::string encode_segment(std::string_view piece);
  // True when `segment` is a well-formed encoded segment.
  static bool is_valid_segment(std::string_view segment);

  // This path with one more segment: `raw` encoded as one segment. An empty
  // `raw` leaves the path unchanged.
  ObjectPath child(std::string_view raw) const;

  const std::string& text() const { return text_; }
  bool is_root() const { return text_.empty(); }
  std::vector<std::string_view> segments() const;
  // The last segment, or an empty view for the root.
  std::string_view filename() const;
  // True when `prefix` is this path or one of its ancestors (segment-wise:
  // "a/b" is a prefix of "a/b/c" but not of "a/bc"). The root is a prefix of
  // every path.
  bool has_prefix(const ObjectPath& prefix) const;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  friend std::strong_ordering operator<=>(const ObjectPath& a, const ObjectPath& b) {
    return a.text_ <=> b.text_;
  }

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace zorbel
