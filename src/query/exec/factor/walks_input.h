// The rows the walks start from: the leaves of a factorised result, or the
// nodes of a label scan, each giving the nodes that a row binds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "query/exec/factor/factor.h"
#include "query/exec/factor/graph.h"
#include "query/exec/row/plan_analysis.h"
#include "query/exec/values/value.h"

namespace zorbel::walker::walks_detail {

// A node bound in the walk, or a null one.
struct Slot {
  NodeId id;
  bool null = false;
  // The node's number in the walk's numbering (set for every bound node).
  uint32_t number = IdIndex::kAbsent;
};

class WalkInput {
 public:
  virtual ~WalkInput() = default;
  virtual std::size_t size() const = 0;
  // Sets `slot` to the node bound to `name` in row `i` (or to null where
  // `may_be_null`); false when the binding is anything else.
  virtual bool bind(std::size_t i, const std::string& name, bool may_be_null, Slot& slot) const = 0;
  virtual Row row(std::size_t i, const VariableSet& names) const = 0;
  // The walk's number of the node row `i` binds, when the input knows it.
  virtual uint32_t number(std::size_t) const { return IdIndex::kAbsent; }
};

// The leaves of a factorised result.
class FactorInput final : public WalkInput {
 public:
  explicit FactorInput(const FactorisedResult& in) : in_(in) {}
  std::size_t size() const override { return in_.leaves.size(); }
  bool bind(std::size_t i, const std::string& name, bool may_be_null, Slot& slot) const override;
  Row row(std::size_t i, const VariableSet& names) const override;

 private:
  const FactorisedResult& in_;
};

// Nodes of a scan bound to one name; the node values are built only for
// rows whose keys or arguments read them.
class ScanInput final : public WalkInput {
 public:
  ScanInput(std::string alias, std::vector<NodeView> nodes) : alias_(std::move(alias)), nodes_(std::move(nodes)) {}
  std::size_t size() const override { return nodes_.size(); }
  // Only the alias is ever asked for (see WalkAggregate::direct_scan).
  bool bind(std::size_t i, const std::string& name, bool may_be_null, Slot& slot) const override;
  Row row(std::size_t i, const VariableSet& names) const override;
  const std::vector<NodeView>& nodes() const { return nodes_; }
  uint32_t number(std::size_t i) const override { return i < numbers_.size() ? numbers_[i] : IdIndex::kAbsent; }
  void set_numbers(std::vector<uint32_t> numbers) { numbers_ = std::move(numbers); }

 private:
  std::string alias_;
  std::vector<NodeView> nodes_;
  std::vector<uint32_t> numbers_;
};

}  // namespace zorbel::walker::walks_detail
