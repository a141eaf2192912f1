// Listings that a service gives in pages, each ending with the token of the
// next one: the loop over the pages, what gathers their entries, and the
// reading of a page in XML.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store/object_store.h"

namespace zorbel::http {

// What a listing asks for: the objects below `prefix`, only those after
// `offset` when one is given; with `delimited`, only the direct children,
// the deeper ones standing as common prefixes.
struct ListQuery {
  ObjectPath prefix;
  bool delimited = false;
  std::optional<ObjectPath> offset;
};

// Gathers the entries of a listing's pages. A name that is not an object
// path is passed over (it is not a key this engine writes), and so is an
// object that is not after the offset.
class Listing {
 public:
  explicit Listing(std::optional<ObjectPath> offset) : offset_(std::move(offset)) {}

  void add_object(std::string_view name, uint64_t size, VersionTag tag);
  // A common prefix as the service gives it, with or without its final "/".
  void add_prefix(std::string_view name);
  // The entries gathered, the objects and the prefixes each in order.
  ListResult finish() &&;

 private:
  std::optional<ObjectPath> offset_;
  ListResult out_;
};

// Reads the page that `token` points at (the first one when there is none)
// into `out`, and returns the token of the next page: none, or an empty
// one, after the last.
using ListPage =
    std::function<StoreResult<std::optional<std::string>>(const std::optional<std::string>& token, Listing& out)>;

// Gathers every page of a listing.
StoreResult<ListResult> list_in_pages(const std::optional<ObjectPath>& offset, const ListPage& page);

// The element names of a listing answer in XML.
struct XmlListing {
  std::string_view object;       // the element of one object
  std::string_view name;         // within it: the object's name
  std::string_view size;         //   its size in bytes
  std::string_view etag;         //   its entity tag
  std::string_view prefix;       // the element of one common prefix
  std::string_view prefix_name;  // within it: the prefix
};

// Adds the objects and common prefixes of one XML page to `out`.
void read_xml_listing(std::string_view doc, const XmlListing& names, Listing& out);

}  // namespace zorbel::http
