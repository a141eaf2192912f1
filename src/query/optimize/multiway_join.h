// The multiway-join rewrite: a cyclic chain of plain expansions that starts
// at a labelled node scan becomes one MultiwayJoin, which the factorised
// executor runs as a worst-case-optimal join. Acyclic chains stay expansions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"

namespace zorbel::plan::multiway_join {

// The variables of one attempt: names in registration order, positions, labels.
struct Registry {
  std::vector<std::string> names;
  std::map<std::string, uint64_t> positions;
  std::map<std::string, std::string> labels;
};

// Registers `name` (with `label`, when given); false when the name already
// has a different label.
bool register_variable(const std::string& name, const std::optional<std::string>& label, Registry& registry);

// Union-find root of `i`, compressing the path.
uint64_t find_root(std::vector<uint64_t>& parent, uint64_t i);

// Whether the relations, as undirected edges between `n` variables, hold a
// cycle (a self-relation or a repeated pair counts).
bool has_cycle(size_t n, const std::vector<MultiwayRelation>& relations);

// The scan alias first; then, of the variables that share a relation with
// one already placed, the one of highest degree (then by name), so that each
// can be bound by intersecting its placed neighbours' partners. Variables no
// relation reaches are left out.
std::vector<uint64_t> variable_ordering(const std::vector<MultiwayVar>& vars,
                                        const std::vector<MultiwayRelation>& relations,
                                        const std::string& alias);

LogicalPlan rewrite(LogicalPlan plan);

}  // namespace zorbel::plan::multiway_join
