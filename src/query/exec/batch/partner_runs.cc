/*
 * Cuts each source's edges into ascending runs once, up front, so that later lookups can search a
 * run by halves.
 */
#include "query/exec/batch/partner_runs.h"

#include <algorithm>

namespace zorbel::batch {

PartnerRuns::PartnerRuns(const SourceEdges& edges) : edges_(edges) {
  const std::size_t sources = edges.begin.empty() ? 0 : edges.begin.size() - 1;
  source_runs_.reserve(sources + 1);
  source_runs_.push_back(0);
  for (std::size_t k = 0; k < sources; ++k) {
    for (uint32_t e = edges.begin[k]; e < edges.begin[k + 1]; ++e) {
      // An equal partner starts a new run too: 3, 7, 7, 9 splits into 3, 7 and 7, 9.
      if (e == edges.begin[k] || !(edges.partner[e - 1] < edges.partner[e])) run_start_.push_back(e);
    }
    source_runs_.push_back(static_cast<uint32_t>(run_start_.size()));
  }
}

uint32_t PartnerRuns::lower_bound(uint32_t first, uint32_t last, const NodeId& target) const {
  const auto begin = edges_.partner.begin();
  return static_cast<uint32_t>(std::lower_bound(begin + first, begin + last, target) - begin);
}

}  // namespace zorbel::batch
