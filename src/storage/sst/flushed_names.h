// Names and paths of the sorted files a flush writes and of their side-cars.
// Every name starts with the file's id text, the kind word and the label or
// edge type; a file and its side-cars share that stem. Descriptors store the
// path relative to the namespace ("sst/level0/<name>"); the object is written
// at the namespace path joined with "sst", the level directory and the name.
//
// A label, edge type or property name goes into a name as it is, unless its
// encoded form in an object path would be longer than kMaxNamePartBytes:
// then the name holds a short form of it (its leading plain characters, "-x"
// and the hexadecimal XXH3-64 of the whole text), so that every name fits
// the file systems' 255 bytes per name. Readers find files through the
// descriptors' paths only, so the form of a name never matters to them.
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

// Longest encoded label, edge type or property name kept whole in a name.
inline constexpr size_t kMaxNamePartBytes = 96;

// `part` as names hold it: unchanged, or its short form when too long.
std::string name_part(std::string_view part);

// "{id}-{kind}-{scope}.parquet"
std::string node_file_object_name(std::string_view id_text, std::string_view scope);
// "{id}-{kind}-{scope}.csr"
std::string edge_file_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope);
// "{id}-{kind}-{scope}.bloom"
std::string bloom_object_name(std::string_view id_text, std::string_view kind_word, std::string_view scope);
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
