/*
 * Builds hash joins from filtered cross products and settles which input goes left. Each equality
 * of the filter that spans both inputs becomes a key pair, and the other terms stay as the
 * residual. A pair's first expression must read the left input and its second the right, so
 * exchanging the inputs means mirroring the pairs as well.
 */
#include "query/optimize/hash_join.h"

#include <utility>

#include "query/cost/cardinality.h"
#include "query/optimize/plan_walk.h"
#include "query/optimize/predicates.h"

namespace zorbel::plan {

namespace {

double estimated_rows(const LogicalPlan& plan, const StatisticsCatalog& catalog) {
  return cardinality::estimate(plan, catalog).rows;
}

// An empty set is refused: in `a.x = 5` the constant reads neither input, so the term is no join
// key.
bool non_empty_subset(const VarSet& vars, const VarSet& side) { return !vars.empty() && is_subset(vars, side); }

}  // namespace

LogicalPlan introduce_hash_joins(LogicalPlan plan, const StatisticsCatalog& catalog) {
  plan = rewrite_inputs(std::move(plan), Subplans::kNone,
                        [&](LogicalPlan p) { return introduce_hash_joins(std::move(p), catalog); });
  return extract_hash_join(std::move(plan), catalog);
}

LogicalPlan extract_hash_join(LogicalPlan op, const StatisticsCatalog& catalog) {
  Filter* f = op.as<Filter>();
  if (f == nullptr) return op;
  CrossProduct* cross = f->input->as<CrossProduct>();
  if (cross == nullptr) return op;
  const VarSet left = bound_variables(*cross->left);
  const VarSet right = bound_variables(*cross->right);

  std::vector<Expr> terms;
  collect_conjuncts(f->predicate, terms);
  std::vector<KeyPair> keys;
  std::vector<Expr> residual;
  for (Expr& term : terms) {
    const auto* eq = term.as<expr::Binary>();
    if (eq == nullptr || eq->op != BinaryOp::Eq) {
      residual.push_back(std::move(term));
      continue;
    }
    const VarSet a = expression_variables(*eq->lhs);
    const VarSet b = expression_variables(*eq->rhs);
    if (non_empty_subset(a, left) && non_empty_subset(b, right)) {
      keys.push_back(KeyPair{*eq->lhs, *eq->rhs});
    } else if (non_empty_subset(a, right) && non_empty_subset(b, left)) {
      // Written the other way round, as in `b.y = a.x` with a on the left, so the pair is stored
      // as a.x, b.y.
      keys.push_back(KeyPair{*eq->rhs, *eq->lhs});
    } else {
      residual.push_back(std::move(term));
    }
  }
  // `op` is still whole here, as the loop moved terms only out of the copies in `terms`.
  if (keys.empty()) return op;

  const double el = estimated_rows(*cross->left, catalog);
  const double er = estimated_rows(*cross->right, catalog);
  // On equal estimates the inputs keep their sides; with 1000 rows left and 10 right they are
  // exchanged below.
  if (er >= el) {
    return HashJoin{std::move(cross->left), std::move(cross->right), std::move(keys),
                    conjoin_terms(std::move(residual))};
  }
  return HashJoin{std::move(cross->right), std::move(cross->left), mirror_key_pairs(std::move(keys)),
                  conjoin_terms(std::move(residual))};
}

LogicalPlan order_hash_join_inputs(LogicalPlan plan, const StatisticsCatalog& catalog) {
  plan = rewrite_inputs(std::move(plan), Subplans::kAll,
                        [&](LogicalPlan p) { return order_hash_join_inputs(std::move(p), catalog); });
  if (HashJoin* j = plan.as<HashJoin>()) {
    // The inputs have been ordered by now, so the estimates are taken on their final form.
    if (estimated_rows(*j->left, catalog) > estimated_rows(*j->right, catalog)) {
      std::swap(j->left, j->right);
      j->keys = mirror_key_pairs(std::move(j->keys));
    }
  }
  return plan;
}

}  // namespace zorbel::plan
