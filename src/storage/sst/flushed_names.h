// Names and paths of the sorted files a flush writes and of their side-cars.
// Every name starts with the file's id text, the kind word and the label or
// edge type; a file and its side-cars share that stem. Descriptors store the
// path relative to the namespace ("sst/level0/<name>"); the object is written
// at the namespace path joined with "sst", the level directory and the name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/store/object_path.h"
#include "storage/store/paths.h"

namespace zorbel {

inline constexpr uint32_t kFlushLevel = 0;
inline constexpr std::string_view kNodesKindWord = "nodes";
inline constexpr std::string_view kEdgesFwdKindWord = "edges-fwd";
inline constexpr std::string_view kEdgesInvKindWord = "edges-inv";

// "{id}-{kind}-{scope}.parquet"
std::string node_file_object_name(std::string_view id_text, std::string_view scope);
// "{id}-{kind}-{scope}.csr"
std::string edge_file_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope);
// "{id}-{kind}-{scope}.idx_{property}.bin"
std::string unique_index_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope,
                                     std::string_view property);

// "level{level}"
std::string level_directory(uint32_t level);
// "sst/level{level}/{name}"
std::string sst_descriptor_path(uint32_t level, std::string_view name);
// namespace_path of "sst", the level directory and the name.
ObjectPath sst_object_path(const NamespaceStore& ns, uint32_t level, std::string_view name);

}  // namespace zorbel
