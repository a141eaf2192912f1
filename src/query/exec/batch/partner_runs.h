// A bound destination found among its source's partners: each source's
// edges split into runs of strictly ascending partners (one run per edge
// type and direction read), and the target looked up in each run by binary
// search instead of being compared with every partner.
#pragma once

#include <cstdint>
#include <vector>

#include "query/exec/batch/expand_edges.h"

namespace zorbel::batch {

class PartnerRuns {
 public:
  // The runs of every source of `edges`, whose partner ids it must hold.
  explicit PartnerRuns(const SourceEdges& edges);

  // Calls found(e), in edge order, for each edge e of source k whose
  // partner is `target`: at most one per run.
  template <typename Found>
  void each_match(std::size_t k, const NodeId& target, Found&& found) const {
    for (uint32_t run = source_runs_[k]; run < source_runs_[k + 1]; ++run) {
      const uint32_t end = run + 1 < source_runs_[k + 1] ? run_start_[run + 1] : edges_.begin[k + 1];
      const uint32_t e = lower_bound(run_start_[run], end, target);
      if (e < end && edges_.partner[e] == target) found(e);
    }
  }

 private:
  // The first edge of [first, last) whose partner is not below `target`.
  uint32_t lower_bound(uint32_t first, uint32_t last, const NodeId& target) const;

  const SourceEdges& edges_;
  // The first edge of each run, over every source in order.
  std::vector<uint32_t> run_start_;
  // Runs of source k: [source_runs_[k], source_runs_[k + 1]).
  std::vector<uint32_t> source_runs_;
};

}  // namespace zorbel::batch
