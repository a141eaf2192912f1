/*
 * Plain value structs that carry a node or an edge by itself, plus a two-way direction.
 */
#pragma once
#include "core/node_id.h"
#include "core/property_value.h"
namespace zorbel {
struct NodeView { std::string label; NodeId id; PropertyMap properties; uint64_t lsn; uint64_t schema_version; };
struct EdgeView { std::string edge_type; NodeId src; NodeId dst; PropertyMap properties; uint64_t lsn; };
enum class Direction { Out, In };
}
