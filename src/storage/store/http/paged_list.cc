/*
 * Collects a listing that arrives in pages into one sorted ListResult. list_in_pages calls the
 * page function with the token from the previous call, and that function adds entries to the
 * shared Listing, for XML answers through read_xml_listing. Filtering happens as entries are
 * added, sorting once at the end.
 */
#include "storage/store/http/paged_list.h"

#include <algorithm>

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/xml.h"

namespace zorbel::http {

void Listing::add_object(std::string_view name, uint64_t size, VersionTag tag) {
  auto path = ObjectPath::parse(name);
  if (!path.ok()) return;
  // Strictly after: an object equal to the offset is dropped too, even if the service includes it.
  if (offset_ && !(*path > *offset_)) return;
  out_.objects.push_back(ObjectMeta{std::move(*path), size, std::move(tag)});
}

void Listing::add_prefix(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  if (auto path = ObjectPath::parse(name); path.ok()) out_.common_prefixes.push_back(std::move(*path));
}

// Moves the result out, so the Listing is spent afterwards.
ListResult Listing::finish() && {
  std::sort(out_.objects.begin(), out_.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out_.common_prefixes.begin(), out_.common_prefixes.end());
  return std::move(out_);
}

StoreResult<ListResult> list_in_pages(const std::optional<ObjectPath>& offset, const ListPage& page) {
  Listing out(offset);
  std::optional<std::string> token;
  // The first call has no token, so the test comes after the page is read.
  do {
    ZORBEL_ASSIGN_OR_RETURN(token, page(token, out));
  } while (token && !token->empty());
  return std::move(out).finish();
}

void read_xml_listing(std::string_view doc, const XmlListing& names, Listing& out) {
  for (std::string_view item : xml_elements(doc, names.object)) {
    auto name = xml_text(item, names.name);
    // An entry without a name is skipped, while a missing size counts as 0 and a missing entity
    // tag stays unset.
    if (!name) continue;
    VersionTag tag;
    if (auto etag = xml_text(item, names.etag)) tag.e_tag = std::move(*etag);
    out.add_object(*name, parse_u64(xml_text(item, names.size).value_or("0")), std::move(tag));
  }
  for (std::string_view item : xml_elements(doc, names.prefix)) {
    if (auto name = xml_text(item, names.prefix_name)) out.add_prefix(*name);
  }
}

}  // namespace zorbel::http
