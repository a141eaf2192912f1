#include "storage/sst/flushed_names.h"

namespace zorbel {
namespace {
std::string stem(std::string_view id_text, std::string_view kind_word, std::string_view scope) {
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

std::string node_file_object_name(std::string_view id_text, std::string_view scope) {
  return stem(id_text, kNodesKindWord, scope) + ".parquet";
}

std::string edge_file_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope) {
  return stem(id_text, kind_word, scope) + ".csr";
}

std::string unique_index_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope,
                                     std::string_view property) {
  return stem(id_text, kind_word, scope) + ".idx_" + std::string(property) + ".bin";
}

std::string level_directory(uint32_t level) { return "level" + std::to_string(level); }

std::string sst_descriptor_path(uint32_t level, std::string_view name) {
  return "sst/" + level_directory(level) + "/" + std::string(name);
}

ObjectPath sst_object_path(const NamespaceStore& ns, uint32_t level, std::string_view name) {
  const std::string dir = level_directory(level);
  return namespace_path(ns, {"sst", dir, name});
}

}  // namespace zorbel
