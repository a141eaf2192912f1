/*
 * Builds the object names and paths of flushed files and their side-cars. Each name function adds
 * its own suffix to the common stem, and name_part shortens a label, edge type or property that is
 * too long. The path functions then put a finished name under its level directory.
 */
#include "storage/sst/flushed_names.h"

#include "core/xxh3.h"

namespace zorbel {
namespace {

// Characters that a short form keeps from the start of a long text.
constexpr size_t kShortFormPrefix = 48;

// Spelled out as ASCII ranges, so the result does not depend on the locale.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string stem(std::string_view id_text, std::string_view kind_word, std::string_view raw_scope) {
  const std::string scope = name_part(raw_scope);
  std::string out;
  out.reserve(id_text.size() + kind_word.size() + scope.size() + 2);
  out += id_text;
  out += '-';
  out += kind_word;
  out += '-';
  out += scope;
  return out;
}
}  // namespace

std::string name_part(std::string_view part) {
  // The limit applies to the encoded length, so a text of fewer than 96 bytes can still be
  // shortened when encoding makes it longer.
  if (ObjectPath::encode_segment(part).size() <= kMaxNamePartBytes) return std::string(part);
  std::string out;
  for (char c : part) {
    // Stops at the first character that is not plain instead of skipping it; a text that starts
    // with one yields just "-x" and the hash.
    if (!plain(c) || out.size() == kShortFormPrefix) break;
    out += c;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t h = xxh3_64(part.data(), part.size());
  out += "-x";
  // Highest digit first with leading zeros kept, so there are 16 digits and a short form has at
  // most 48 + 2 + 16 = 66 characters.
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

std::string node_file_object_name(std::string_view id_text, std::string_view scope) {
  return stem(id_text, kNodesKindWord, scope) + ".parquet";
}

std::string edge_file_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope) {
  return stem(id_text, kind_word, scope) + ".csr";
}

std::string unique_index_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope,
                                     std::string_view property) {
  return stem(id_text, kind_word, scope) + ".idx_" + name_part(property) + ".bin";
}

std::string bloom_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope) {
  return stem(id_text, kind_word, scope) + ".bloom";
}

std::string level_directory(uint32_t level) { return "level" + std::to_string(level); }

std::string sst_descriptor_path(uint32_t level, std::string_view name) {
  return "sst/" + level_directory(level) + "/" + std::string(name);
}

// Uses the same level directory as sst_descriptor_path; the two must stay in step for a stored
// path to lead to the object.
ObjectPath sst_object_path(const NamespaceStore& ns, uint32_t level, std::string_view name) {
  const std::string dir = level_directory(level);
  return namespace_path(ns, {"sst", dir, name});
}

}  // namespace zorbel
