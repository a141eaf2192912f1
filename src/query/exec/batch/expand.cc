#include "query/exec/batch/expand.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/parallel_chunks.h"
#include "core/profile.h"
#include "query/exec/batch/expand_edges.h"
#include "query/exec/batch/expand_pick.h"
#include "query/exec/batch/expand_row_bytes.h"
#include "query/exec/batch/expand_targets.h"
#include "query/exec/batch/fresh_vector.h"
#include "query/exec/batch/pair_filter.h"
#include "query/exec/batch/partner_runs.h"
#include "query/exec/row/expand.h"
#include "query/exec/row/graph_reads.h"
#include "query/exec/row/node_numbers.h"

namespace zorbel::batch {
namespace {

using Kind = RuntimeValue::Kind;

// Passes over many edges run in parts, on a few threads once there are
// very many (spreading fewer costs more than it saves on a busy machine).
// Passes over the distinct partners or the rows made run on threads from
// kParallelCells cells a thread.
constexpr std::size_t kPartEdges = std::size_t{1} << 16;
constexpr std::size_t kParallelEdges = std::size_t{1} << 22;
constexpr std::size_t kParallelCells = std::size_t{1} << 17;

// The parts of a pass over `edges` edges.
std::size_t parts_of(std::size_t edges) { return edges < kPartEdges ? 1 : chunk_threads() * 4; }

// Calls fn(p) for each of `parts` parts of a pass over `edges` edges, on
// one thread unless there are very many edges.
template <typename Fn>
void each_part(std::size_t parts, std::size_t edges, Fn fn) {
  for_each_chunk(parts, edges < kParallelEdges ? parts : 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) fn(p);
  });
}

// The node id of cell r of `slot`, nothing when the cell is no node.
std::optional<NodeId> node_at(const Slot& slot, std::size_t r) {
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    if (n->is_null(r)) return std::nullopt;
    return n->ids[r];
  }
  if (const Column* c = std::get_if<Column>(&slot)) {
    if (c->kind() == Column::Kind::Value && c->value_at(r).is(Kind::Node)) return c->value_at(r).as_node().id;
  }
  return std::nullopt;
}

bool null_at(const Slot& slot, std::size_t r) {
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) return n->is_null(r);
  if (const RelSlot* e = std::get_if<RelSlot>(&slot)) return e->is_null(r);
  return std::get<Column>(slot).is_null(r);
}

// Per input row, the source and (bound destination) the target, up to the
// first row the row executor refuses.
struct Ends {
  std::vector<NodeId> source;
  // The input's own ids, in place of `source`, when its rows hold nodes.
  const std::vector<NodeId>* input_ids = nullptr;
  const IdPlaces* places = nullptr;  // of the sources, when known
  std::vector<std::optional<NodeId>> target;  // target_bound: nothing for a Null target
  std::size_t rows = 0;                        // rows before the refused one
  std::optional<ExecError> refusal;

  std::span<const NodeId> sources() const { return input_ids != nullptr ? *input_ids : source; }
};

Ends read_ends(const plan::Expand& op, const Table& input) {
  Ends out;
  const auto source_slot = input.slots.find(op.source);
  const auto target_slot = op.target_bound ? input.slots.find(op.destination) : input.slots.end();
  if (source_slot != input.slots.end() && !op.target_bound) {
    // Nodes in every row: their ids are the sources.
    const NodeSlot* nodes = std::get_if<NodeSlot>(&source_slot->second);
    if (nodes != nullptr && nodes->present.empty() && nodes->ids.size() == input.rows) {
      out.input_ids = &nodes->ids.values();
      out.places = nodes->ids.places();
      out.rows = input.rows;
      return out;
    }
  }
  out.source.reserve(input.rows);
  for (std::size_t r = 0; r < input.rows; ++r) {
    std::optional<NodeId> source;
    if (source_slot != input.slots.end()) source = node_at(source_slot->second, r);
    if (!source) {
      out.refusal = walker::expand_source_error(op);
      return out;
    }
    if (op.target_bound) {
      std::optional<NodeId> target;
      if (target_slot != input.slots.end()) target = node_at(target_slot->second, r);
      if (!target && (target_slot == input.slots.end() || !null_at(target_slot->second, r))) {
        std::optional<RuntimeValue> bound;
        if (target_slot != input.slots.end()) bound = slot_value(target_slot->second, r);
        out.refusal = walker::expand_target_error(op, bound ? &*bound : nullptr);
        return out;
      }
      out.target.push_back(target);
    }
    out.source.push_back(*source);
    out.rows = r + 1;
  }
  return out;
}

// Runs of ascending ids beyond which rows are placed by a hash index
// rather than merged.
constexpr std::size_t kMostMergedRuns = 8;

// place_sources for rows that hold a few runs of ascending ids (a scan of
// several labels): the runs merged. False (nothing done) for more runs.
bool merge_runs(std::span<const NodeId> rows, std::vector<NodeId>& sources, std::vector<uint32_t>& row_source) {
  std::vector<std::size_t> starts{0};
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows[r] < rows[r - 1] || rows[r] == rows[r - 1]) {
      if (starts.size() == kMostMergedRuns) return false;
      starts.push_back(r);
    }
  }
  std::vector<std::size_t> at = starts;
  starts.push_back(rows.size());
  const std::size_t runs = at.size();
  row_source.resize(rows.size());
  sources.clear();
  while (true) {
    // The least id at the head of a run, and every run whose head holds it.
    std::size_t least = runs;
    for (std::size_t k = 0; k < runs; ++k) {
      if (at[k] < starts[k + 1] && (least == runs || rows[at[k]] < rows[at[least]])) least = k;
    }
    if (least == runs) break;
    const NodeId id = rows[at[least]];
    const auto place = static_cast<uint32_t>(sources.size());
    sources.push_back(id);
    for (std::size_t k = least; k < runs; ++k) {
      // A run holds each id once at most.
      if (at[k] < starts[k + 1] && rows[at[k]] == id) row_source[at[k]++] = place;
    }
  }
  return true;
}

// place_sources for rows whose ids' places are known: the ids they hold,
// numbered anew. False (nothing done) when those ids do not ascend.
bool sources_from_places(const IdPlaces& places, std::vector<NodeId>& sources, std::vector<uint32_t>& row_source) {
  const std::vector<NodeId>& ids = *places.ids;
  // Per id, 1 + its number among those held, 0 while none holds it.
  std::vector<uint32_t> number(ids.size(), 0);
  for (uint32_t p : places.place) number[p] = 1;
  sources.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (number[i] == 0) continue;
    if (!sources.empty() && !(sources.back() < ids[i])) return false;
    sources.push_back(ids[i]);
    number[i] = static_cast<uint32_t>(sources.size());
  }
  row_source.resize(places.place.size());
  for (std::size_t r = 0; r < row_source.size(); ++r) row_source[r] = number[places.place[r]] - 1;
  return true;
}

// The distinct ids of `rows` into `sources`, ascending, and the place of
// each row's id among them into `row_source`, left empty when the rows
// hold the sources themselves in order (as a scan's do). `places`, when
// given, tells where the rows' ids stand.
void place_sources(std::span<const NodeId> rows, const IdPlaces* places, std::vector<NodeId>& sources,
                   std::vector<uint32_t>& row_source) {
  if (places != nullptr && places->place.size() == rows.size() && sources_from_places(*places, sources, row_source)) {
    return;
  }
  if (std::adjacent_find(rows.begin(), rows.end(), [](const NodeId& a, const NodeId& b) { return !(a < b); }) ==
      rows.end()) {
    sources.assign(rows.begin(), rows.end());
    return;
  }
  if (merge_runs(rows, sources, row_source)) return;
  // Each id numbered as first seen, then the numbers ranked by id.
  walker::IdIndex seen;
  std::vector<NodeId> ids;
  row_source.resize(rows.size());
  constexpr std::size_t kAhead = 8;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r + kAhead < rows.size()) seen.prefetch(rows[r + kAhead]);
    const uint32_t next = static_cast<uint32_t>(ids.size());
    const uint32_t at = seen.insert(rows[r], next);
    if (at == next) ids.push_back(rows[r]);
    row_source[r] = at;
  }
  struct Numbered {
    NodeId id;
    uint32_t number;
  };
  std::vector<Numbered> order(ids.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = {ids[i], i};
  std::sort(order.begin(), order.end(), [](const Numbered& a, const Numbered& b) { return a.id < b.id; });
  std::vector<uint32_t> rank(ids.size());
  sources.resize(ids.size());
  for (uint32_t k = 0; k < order.size(); ++k) {
    rank[order[k].number] = k;
    sources[k] = order[k].id;
  }
  for (uint32_t& at : row_source) at = rank[at];
}

PropertyReads reads_of(const BindingReads* reads, const std::optional<std::string>& name) {
  if (reads == nullptr) return PropertyReads{};
  PropertyReads none{false, {}};
  if (!name) return none;
  auto it = reads->find(*name);
  return it == reads->end() ? none : it->second;
}

// The ids of the numbers that `edges` reach, ascending, and each one's
// number in `numbers`: the numbers' runs of ascending ids merged, with the
// numbers not reached left out. Over many numbers, parts of the id range
// (cut at ids of the longest run) are merged on threads.
std::vector<NodeId> reached_in_id_order(const SourceEdges& edges, std::vector<uint32_t>& numbers) {
  std::vector<uint8_t> seen(edges.numbers, 0);
  const uint32_t* partner_numbers = edges.partner_numbers.data();
  const std::size_t mark_chunk = edges.size() < kParallelEdges ? edges.size() : kParallelCells;
  for_each_chunk(edges.size(), mark_chunk, [&](std::size_t first, std::size_t last) {
    // Over very many edges, threads may mark one number together, each
    // storing the same byte; one already marked is only read, which leaves
    // its line shared.
    for (std::size_t e = first; e < last; ++e) {
      std::atomic_ref<uint8_t> mark(seen[partner_numbers[e]]);
      if (mark.load(std::memory_order_relaxed) == 0) mark.store(1, std::memory_order_relaxed);
    }
  });
  constexpr std::size_t kRuns = 3;
  const std::array<std::span<const NodeId>, kRuns> runs = edges.number_ids->runs();
  std::array<uint32_t, kRuns> base{};
  std::size_t longest = 0;
  for (std::size_t r = 1; r < kRuns; ++r) base[r] = base[r - 1] + static_cast<uint32_t>(runs[r - 1].size());
  for (std::size_t r = 1; r < kRuns; ++r) longest = runs[r].size() > runs[longest].size() ? r : longest;
  // Part p takes [cut[p][r], cut[p + 1][r]) of each run r.
  const std::size_t n_parts = edges.numbers < kParallelCells ? 1 : chunk_threads() * 4;
  std::vector<std::array<std::size_t, kRuns>> cut(n_parts + 1);
  for (std::size_t r = 0; r < kRuns; ++r) cut[n_parts][r] = runs[r].size();
  for (std::size_t p = 1; p < n_parts; ++p) {
    const std::span<const NodeId> by = runs[longest];
    const NodeId& pivot = by[by.size() * p / n_parts];
    for (std::size_t r = 0; r < kRuns; ++r) {
      cut[p][r] = static_cast<std::size_t>(std::lower_bound(runs[r].begin(), runs[r].end(), pivot) - runs[r].begin());
    }
  }
  const auto each_part = [&](auto fn) {
    for_each_chunk(n_parts, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) fn(p);
    });
  };
  std::vector<std::size_t> start(n_parts + 1, 0);
  each_part([&](std::size_t p) {
    std::size_t n = 0;
    for (std::size_t r = 0; r < kRuns; ++r) {
      for (std::size_t i = cut[p][r]; i < cut[p + 1][r]; ++i) n += seen[base[r] + i];
    }
    start[p + 1] = n;
  });
  for (std::size_t p = 0; p < n_parts; ++p) start[p + 1] += start[p];
  std::vector<NodeId> ids = fresh_vector<NodeId>(start[n_parts]);
  numbers = fresh_vector<uint32_t>(start[n_parts]);
  each_part([&](std::size_t p) {
    std::array<std::size_t, kRuns> at = cut[p];
    const std::array<std::size_t, kRuns>& end = cut[p + 1];
    const auto skip_unseen = [&](std::size_t r) {
      while (at[r] < end[r] && seen[base[r] + at[r]] == 0) ++at[r];
    };
    for (std::size_t r = 0; r < kRuns; ++r) skip_unseen(r);
    for (std::size_t out = start[p];; ++out) {
      std::size_t next = kRuns;
      for (std::size_t r = 0; r < kRuns; ++r) {
        if (at[r] < end[r] && (next == kRuns || runs[r][at[r]] < runs[next][at[next]])) next = r;
      }
      if (next == kRuns) break;
      ids[out] = runs[next][at[next]];
      numbers[out] = base[next] + static_cast<uint32_t>(at[next]);
      ++at[next];
      skip_unseen(next);
    }
  });
  return ids;
}

// Whether the expansion binds its relationship: a named one, unless the
// plan, whose reads are known, never reads it.
bool binds_relationship(const plan::Expand& op, const walker::RunContext& ctx, const BindingReads* reads) {
  return op.edge_variable && (reads == nullptr || ctx.referenced.contains(*op.edge_variable));
}

// What the expansion of some input rows reads: the distinct sources'
// edges, the relationships and the destinations they reach.
struct Reached {
  std::vector<NodeId> sources;  // ascending, distinct
  // Per input row, its source's place in `sources`; empty when the rows
  // hold the sources in order.
  std::vector<uint32_t> row_source;
  SourceEdges edges;
  Slot rels{std::in_place_type<RelSlot>};     // one row per edge
  Slot targets{std::in_place_type<NodeSlot>};  // one row per destination found
  // Each edge's row in `targets`, -1 when none: through its partner's
  // number (`number_row`) when numbered, else `edge_target`.
  std::vector<int32_t> number_row;
  std::vector<int32_t> edge_target;
  bool numbered = false;

  // Whether the destinations were looked up (`targets` holds them).
  bool has_targets() const { return numbered || !edge_target.empty(); }

  std::size_t source_of(std::size_t row) const { return row_source.empty() ? row : row_source[row]; }

  int32_t target_of(std::size_t e) const {
    return numbered ? number_row[edges.partner_numbers[e]] : edge_target[e];
  }
};

ExecResult<Reached> read_reached(const plan::Expand& op, std::span<const NodeId> row_sources, const IdPlaces* places,
                                 const walker::RunContext& ctx, const BindingReads* reads,
                                 const std::vector<std::string>& types, bool edge_properties, bool look_up) {
  const Snapshot& snapshot = ctx.snapshot;
  Reached out;
  place_sources(row_sources, places, out.sources, out.row_source);
  const bool bind_rel = binds_relationship(op, ctx, reads);
  const PropertyReads rel_reads = edge_properties && bind_rel ? reads_of(reads, op.edge_variable) : PropertyReads{false, {}};
  EdgePropertyReads edge_reads;
  edge_reads.any = edge_properties && (rel_reads.all || !rel_reads.names.empty());
  edge_reads.all = rel_reads.all;
  edge_reads.names.assign(rel_reads.names.begin(), rel_reads.names.end());
  // Destinations looked up need their partners' ids only once each.
  ZORBEL_ASSIGN_OR_RETURN(out.edges, read_source_edges(snapshot, out.sources, types, op.direction, edge_reads,
                                                            bind_rel, !look_up || op.target_bound));
  SourceEdges& edges = out.edges;

  if (bind_rel) {
    RelSlot& rels = std::get<RelSlot>(out.rels);
    rels.src = std::move(edges.src);
    rels.dst = std::move(edges.dst);
    rels.types = types.empty() ? std::vector<std::string>{std::string()} : types;
    if (types.size() > 1) rels.row_types = std::move(edges.type);
    fill_property_columns(edges.size(), edges.properties, rel_reads, rels.properties, rels.stored_nulls,
                          rels.all_properties);
    // The columns hold the values now.
    std::vector<EdgePropertyCells>().swap(edges.properties);
  }
  if (look_up && edges.number_ids) {
    // Numbers whose ids the image tells: the destinations of the numbers
    // reached, looked up in id order, then each number's row.
    std::vector<uint32_t> numbers;
    const std::vector<NodeId> sorted = reached_in_id_order(edges, numbers);
    // Numbers of the image alone are told live under a label by its facts.
    const PartnerIds& ids = *edges.number_ids;
    const std::optional<ImageNumbers> numbered =
        ids.extra.empty() && ids.image && ids.image->numbered
            ? std::optional<ImageNumbers>(ImageNumbers{*ids.image, numbers})
            : std::nullopt;
    ZORBEL_ASSIGN_OR_RETURN(Targets targets, look_up_targets(snapshot, op.destination_label, sorted,
                                                             reads_of(reads, op.destination),
                                                             numbered ? &*numbered : nullptr));
    out.targets = std::move(targets.nodes);
    out.numbered = true;
    out.number_row.assign(edges.numbers, -1);
    for (std::size_t k = 0; k < numbers.size(); ++k) out.number_row[numbers[k]] = targets.row[k];
    return out;
  }
  if (look_up) {
    // Each edge's distinct partner, then the partners in id order.
    std::vector<uint32_t> edge_partner(edges.size());  // each edge's place in `ids`
    std::vector<NodeId> ids;
    if (std::adjacent_find(edges.partner.begin(), edges.partner.end(),
                           [](const NodeId& x, const NodeId& y) { return !(x < y); }) == edges.partner.end()) {
      // Partners strictly ascending (the edges of one source): each edge's
      // partner is a distinct one, in id order.
      ids = edges.partner.values();
      for (uint32_t e = 0; e < edge_partner.size(); ++e) edge_partner[e] = e;
    } else {
      walker::IdIndex seen;
      constexpr std::size_t kAhead = 8;
      for (std::size_t e = 0; e < edges.size(); ++e) {
        if (e + kAhead < edges.size()) seen.prefetch(edges.partner[e + kAhead]);
        const uint32_t next = static_cast<uint32_t>(ids.size());
        const uint32_t at = seen.insert(edges.partner[e], next);
        if (at == next) ids.push_back(edges.partner[e]);
        edge_partner[e] = at;
      }
    }
    std::vector<uint32_t> order(ids.size());  // the places of `ids` in id order
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<NodeId> sorted;
    if (std::is_sorted(ids.begin(), ids.end())) {
      sorted = std::move(ids);
    } else {
      std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return ids[x] < ids[y]; });
      sorted.reserve(ids.size());
      for (uint32_t i : order) sorted.push_back(ids[i]);
    }
    // Passes over every partner or number, on threads when there are many.
    const auto each = [](std::size_t n, auto f) {
      for_each_chunk(n, kParallelCells, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) f(i);
      });
    };
    ZORBEL_ASSIGN_OR_RETURN(Targets targets, look_up_targets(snapshot, op.destination_label, sorted,
                                                             reads_of(reads, op.destination)));
    std::vector<int32_t> partner_row(order.size());
    each(order.size(), [&](std::size_t k) { partner_row[order[k]] = targets.row[k]; });
    out.targets = std::move(targets.nodes);
    out.edge_target.resize(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) out.edge_target[e] = partner_row[edge_partner[e]];
  }
  return out;
}

// A binding a row filter reads, with only the properties it reads.
struct FilterSlot {
  std::string name;
  const Slot* whole = nullptr;  // the binding's own slot, else `narrowed`
  Slot narrowed;
  // A node binding whose properties alone are read: its ids are never read.
  bool ids_unread = false;

  // Rows `rows` of the binding. Ids never read are left zero rather than
  // gathered: `zeros` when it holds as many.
  Slot gather(std::span<const uint32_t> rows, const std::shared_ptr<const std::vector<NodeId>>& zeros) const {
    if (!ids_unread) return gather_slot(whole != nullptr ? *whole : narrowed, rows);
    const NodeSlot& n = std::get<NodeSlot>(narrowed);
    const auto pick = [&](const std::vector<uint8_t>& from) {
      std::vector<uint8_t> out;
      if (from.empty()) return out;
      out.reserve(rows.size());
      for (uint32_t r : rows) out.push_back(from[r]);
      return out;
    };
    NodeSlot out;
    out.ids = zeros->size() == rows.size() ? NodeIds(zeros) : NodeIds(std::vector<NodeId>(rows.size()));
    out.labels = n.labels;
    out.row_labels.reserve(n.row_labels.empty() ? 0 : rows.size());
    for (uint32_t r : rows) {
      if (!n.row_labels.empty()) out.row_labels.push_back(n.row_labels[r]);
    }
    out.present = pick(n.present);
    for (const auto& [key, column] : n.properties) out.properties.emplace(key, column.gather(rows));
    for (const auto& [key, stored] : n.stored_nulls) out.stored_nulls.emplace(key, pick(stored));
    return out;
  }
};

// `slot` with just the properties `reads` names (a value column as it is).
FilterSlot filter_slot(const std::string& name, const Slot& slot, const PropertyReads& reads) {
  FilterSlot out{name, &slot, Slot()};
  if (reads.all || std::holds_alternative<Column>(slot)) return out;
  out.whole = nullptr;
  const auto narrow = [&](auto& to, const auto& from) {
    to.present = from.present;
    for (const std::string& key : reads.names) {
      if (auto it = from.properties.find(key); it != from.properties.end()) to.properties.emplace(key, it->second);
      if (auto it = from.stored_nulls.find(key); it != from.stored_nulls.end()) to.stored_nulls.emplace(key, it->second);
    }
  };
  if (const NodeSlot* n = std::get_if<NodeSlot>(&slot)) {
    NodeSlot to;
    out.ids_unread = !reads.names.contains("_id");
    if (!out.ids_unread) to.ids = n->ids;
    to.labels = n->labels;
    to.row_labels = n->row_labels;
    narrow(to, *n);
    out.narrowed = std::move(to);
  } else {
    const RelSlot& e = std::get<RelSlot>(slot);
    RelSlot to;
    to.src = e.src;
    to.dst = e.dst;
    to.types = e.types;
    to.row_types = e.row_types;
    narrow(to, e);
    out.narrowed = std::move(to);
  }
  return out;
}

// The rows an expansion would make are handed to a row filter this many at
// a time.
constexpr std::size_t kFilterChunk = 8192;

// Figure i of a list of them, 0 when there are none.
uint64_t beyond(const std::vector<uint64_t>& figures, std::size_t i) { return figures.empty() ? 0 : figures[i]; }

// The rows an expansion makes: per row, its input row and its edge (-1:
// the null row of an optional match).
struct Made {
  std::vector<uint32_t> from_row;
  std::vector<int64_t> edge_of;
};

// Pairs that a PairFilter decides together.
constexpr std::size_t kPairBatch = 2048;

// Candidate rows (input row, edge, destination row) that a PairFilter
// decides a batch at a time; those it keeps are appended to `made`, or
// only counted when there is none.
class PairBatch {
 public:
  PairBatch(const PairFilter& pairs, Made* made)
      : pairs_(pairs), made_(made), row_(kPairBatch), edge_(kPairBatch), target_(kPairBatch), kept_(kPairBatch) {}

  void add(uint32_t row, uint32_t edge, uint32_t target) {
    row_[held_] = row;
    edge_[held_] = edge;
    target_[held_] = target;
    if (++held_ == kPairBatch) decide();
  }
  // Decides the candidates held; false once the filter failed on one.
  bool decide() {
    if (failed_ || held_ == 0) return !failed_;
    failed_ = !pairs_.keeps(row_.data(), edge_.data(), target_.data(), held_, kept_.data());
    if (!failed_ && made_ == nullptr) {
      uint64_t kept = 0;
      for (std::size_t i = 0; i < held_; ++i) kept += kept_[i];
      count_ += kept;
    } else if (!failed_) {
      for (std::size_t i = 0; i < held_; ++i) {
        if (kept_[i] == 0) continue;
        made_->from_row.push_back(row_[i]);
        made_->edge_of.push_back(edge_[i]);
      }
    }
    held_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }
  // The candidates kept, when only counted.
  uint64_t count() const { return count_; }

 private:
  const PairFilter& pairs_;
  Made* made_;
  std::vector<uint32_t> row_, edge_, target_;
  std::vector<uint8_t> kept_;
  std::size_t held_ = 0;
  uint64_t count_ = 0;
  bool failed_ = false;
};

// Hands the candidate rows (input row, edge) to `filter` and appends those
// it keeps to `made`, then clears them; false when the filter fails.
bool keep_candidates(const RowFilter& filter, const std::vector<FilterSlot>& slots, const plan::Expand& op,
                     const std::shared_ptr<const std::vector<NodeId>>& zeros, const Reached& reached,
                     std::vector<uint32_t>& candidate_row,
                     std::vector<uint32_t>& candidate_edge, std::vector<uint32_t>& candidate_target, Made& made) {
  Table rows;
  rows.rows = candidate_row.size();
  for (const FilterSlot& f : slots) {
    if (op.edge_variable && f.name == *op.edge_variable) {
      rows.slots.emplace(f.name, f.gather(candidate_edge, zeros));
      continue;
    }
    if (f.name != op.destination) {
      rows.slots.emplace(f.name, f.gather(candidate_row, zeros));
      continue;
    }
    candidate_target.resize(candidate_edge.size());
    for (std::size_t i = 0; i < candidate_edge.size(); ++i) {
      candidate_target[i] = static_cast<uint32_t>(reached.target_of(candidate_edge[i]));
    }
    rows.slots.emplace(f.name, f.gather(candidate_target, zeros));
  }
  const std::optional<std::vector<uint32_t>> kept = filter.keep(rows);
  if (kept) {
    for (uint32_t i : *kept) {
      made.from_row.push_back(candidate_row[i]);
      made.edge_of.push_back(candidate_edge[i]);
    }
  }
  candidate_row.clear();
  candidate_edge.clear();
  return kept.has_value();
}

// The rows of input rows [0, rows) that `filter` keeps, in order: each
// input row's edges [first, last) (`row_edges`) that make a row
// (`makes_row`), with the destination row of each and the relationships
// (`reached`). Parts of the input rows with about as many edges each are
// filtered on a few threads. Nothing when the filter fails on some row.
template <typename RowEdges, typename MakesRow>
std::optional<Made> filter_rows(const RowFilter& filter, const PairFilter* pairs, const plan::Expand& op,
                                const Table& input, const Slot& target_slot, std::size_t rows, RowEdges row_edges,
                                MakesRow makes_row, const Reached& reached) {
  std::vector<FilterSlot> slots;
  for (const auto& [name, name_reads] : filter.reads) {
    if (op.edge_variable && name == *op.edge_variable) {
      slots.push_back(filter_slot(name, reached.rels, name_reads));
    } else if (name == op.destination) {
      slots.push_back(filter_slot(name, target_slot, name_reads));
    } else if (auto it = input.slots.find(name); it != input.slots.end()) {
      slots.push_back(filter_slot(name, it->second, name_reads));
    }
  }
  // Parts: the first input row of each, cut once a part holds enough edges.
  std::vector<std::size_t> first{0};
  std::size_t held = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto [begin, end] = row_edges(r);
    held += end - begin;
    if (held >= kFilterChunk * 2 && r + 1 < rows) {
      first.push_back(r + 1);
      held = 0;
    }
  }
  first.push_back(rows);
  struct Part {
    Made made;
    bool failed = false;
  };
  std::vector<Part> parts(first.size() - 1);
  // Chunks hold kFilterChunk rows but the last of each part: ids never
  // read are these.
  const auto zeros = std::make_shared<const std::vector<NodeId>>(kFilterChunk);
  for_each_chunk(parts.size(), 1, [&](std::size_t part_begin, std::size_t part_end) {
    std::vector<uint32_t> candidate_row, candidate_edge, candidate_target;
    for (std::size_t p = part_begin; p < part_end; ++p) {
      Part& part = parts[p];
      if (pairs != nullptr) {
        PairBatch batch(*pairs, &part.made);
        for (std::size_t r = first[p]; r < first[p + 1] && !batch.failed(); ++r) {
          const auto [begin, end] = row_edges(r);
          for (uint32_t e = begin; e < end; ++e) {
            if (makes_row(r, e)) batch.add(static_cast<uint32_t>(r), e, static_cast<uint32_t>(reached.target_of(e)));
          }
        }
        part.failed = !batch.decide();
        continue;
      }
      const auto keep = [&]() {
        if (!keep_candidates(filter, slots, op, zeros, reached, candidate_row, candidate_edge,
                             candidate_target, part.made)) {
          part.failed = true;
        }
      };
      for (std::size_t r = first[p]; r < first[p + 1] && !part.failed; ++r) {
        const auto [begin, end] = row_edges(r);
        for (uint32_t e = begin; e < end && !part.failed; ++e) {
          if (!makes_row(r, e)) continue;
          candidate_row.push_back(static_cast<uint32_t>(r));
          candidate_edge.push_back(e);
          if (candidate_row.size() == kFilterChunk) keep();
        }
      }
      if (!candidate_row.empty() && !part.failed) keep();
    }
  });
  Made out;
  std::size_t kept = 0;
  for (const Part& part : parts) {
    if (part.failed) return std::nullopt;
    kept += part.made.from_row.size();
  }
  out.from_row.reserve(kept);
  out.edge_of.reserve(kept);
  for (Part& part : parts) {
    out.from_row.insert(out.from_row.end(), part.made.from_row.begin(), part.made.from_row.end());
    out.edge_of.insert(out.edge_of.end(), part.made.edge_of.begin(), part.made.edge_of.end());
  }
  return out;
}

// With `filter`, only the rows it keeps are made; `filter_failed` is set
// (and the table left empty) when it fails on one of them. With `counted`
// too, the rows kept are only counted there, and the table left empty.
ExecResult<Table> expand(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                         const BindingReads* reads, std::optional<uint64_t> row_limit,
                         const DestinationFilter* keep = nullptr, const RowFilter* filter = nullptr,
                         bool* filter_failed = nullptr, uint64_t* counted = nullptr,
                         ExpansionCounts* counts = nullptr, const VariableSet* carried = nullptr) {
  profile::ProfileSpan span("batch::expand_table");
  const Snapshot& snapshot = ctx.snapshot;
  walker::RowBudget budget(ctx.operator_bytes, op.optional ? "OptionalExpand" : "Expand");
  walker::WorkBudget own_work;
  walker::WorkBudget& work = ctx.work != nullptr ? *ctx.work : own_work;
  const std::vector<std::string> types = op.edge_types ? *op.edge_types : graph_reads::all_edge_types(snapshot);
  const bool edge_properties = walker::edge_properties_flag(op, ctx);
  const bool hollow = walker::target_lookup_skippable(snapshot, ctx.referenced, op);
  const bool look_up = !op.target_bound && !hollow;
  const bool bind_rel = binds_relationship(op, ctx, reads);
  const Ends ends = read_ends(op, input);

  // Whether edge e of row r makes a row.
  const auto makes_row = [&](const Reached& at, std::size_t r, uint32_t e) {
    if (op.target_bound && ends.target[r] && at.edges.partner[e] != *ends.target[r]) return false;
    return !look_up || at.target_of(e) >= 0;
  };
  // With a row limit the row executor takes input rows only while it holds
  // fewer rows: read for a first part of the input, and for a longer one
  // while that part falls short.
  constexpr std::size_t kFirstRows = 64;
  std::size_t rows = ends.rows;
  if (row_limit) rows = std::min<std::size_t>(ends.rows, std::max<uint64_t>(*row_limit, kFirstRows));
  Reached reached;
  for (;;) {
    ZORBEL_ASSIGN_OR_RETURN(reached, read_reached(op, ends.sources().first(rows),
                                                  ends.places, ctx, reads, types, edge_properties, look_up));
    if (!row_limit || rows == ends.rows) break;
    uint64_t made = 0;
    for (std::size_t r = 0; r < rows && made < *row_limit; ++r) {
      const std::size_t k = reached.source_of(r);
      uint64_t n = 0;
      for (uint32_t e = reached.edges.begin[k]; e < reached.edges.begin[k + 1]; ++e) n += makes_row(reached, r, e);
      made += n == 0 && op.optional ? 1 : n;
    }
    if (made >= *row_limit) break;
    rows = std::min(ends.rows, rows * 4);
  }
  if (keep != nullptr && look_up && !op.optional) {
    // Edges to a destination the filter drops make no row.
    if (std::optional<std::vector<uint8_t>> kept = (*keep)(std::get<NodeSlot>(reached.targets))) {
      for (int32_t& t : reached.numbered ? reached.number_row : reached.edge_target) {
        if (t >= 0 && (*kept)[static_cast<std::size_t>(t)] == 0) t = -1;
      }
    }
  }
  const SourceEdges& edges = reached.edges;
  const Slot& rel_slot = reached.rels;
  const Slot& target_slot = reached.targets;

  // Per input row: its edges that lead to a node (and to the bound
  // target), or its null row, with the steps the row executor counts. The
  // budget counts what this operator holds: the edges it read with the
  // relationships and destinations they lead to, and per row made the
  // cells it takes from the input, the relationship and the destination,
  // and its positions in them.
  ZORBEL_TRY(budget.add(source_edges_bytes(edges) + slot_bytes(rel_slot) + slot_bytes(target_slot) +
                        (look_up ? edges.size() : 0) * sizeof(int32_t)));
  const RowBytes input_bytes = row_bytes(input);
  const RowBytes rel_bytes = bind_rel ? row_bytes(rel_slot, edges.size()) : RowBytes{};
  const RowBytes target_bytes = look_up ? row_bytes(target_slot, std::get<NodeSlot>(target_slot).size())
                                        : RowBytes{op.target_bound ? 0 : sizeof(NodeId), {}};
  constexpr std::size_t kPositions = sizeof(uint32_t) + sizeof(int64_t);
  const std::size_t null_bytes = kPositions + (bind_rel ? null_row_bytes(rel_slot) : 0) +
                                 (look_up ? null_row_bytes(target_slot) : op.target_bound ? 0 : sizeof(NodeId) + 1);
  const std::string destination_label = op.destination_label.value_or(std::string());
  std::vector<uint32_t> from_row;
  std::vector<int64_t> edge_of;  // -1: the null row
  bool limited = false;
  // Rows that every found destination makes, and whether their widths are
  // fixed (else each edge's relationship and destination tell theirs).
  const bool plain_rows = look_up && !op.target_bound;
  const bool fixed_rows = plain_rows && rel_bytes.varying.empty() && target_bytes.varying.empty();
  // Such rows without a row limit: the rows of parts of the input are
  // found part by part (on a few threads for very many edges), then
  // charged row by row in input order, as below.
  bool charged = false;
  // A row filter that a PairFilter covers decides the rows in the same
  // pass (`pairs_failed` when it fails on one).
  std::optional<PairFilter> pairs;
  if (filter != nullptr && filter->predicate != nullptr && filter->params != nullptr && reached.has_targets()) {
    PairFilter::Edges edges;
    if (bind_rel) edges = {&*op.edge_variable, &rel_slot};
    pairs = PairFilter::make(*filter->predicate, input, op.destination, target_slot, *filter->params, edges);
  }
  bool paired = false, pairs_failed = false;
  // Per input row, the rows found by parts (counted, not listed, when only
  // counts are asked for and no filter decides them).
  std::vector<uint32_t> made_in;
  // Per distinct source, when the widths vary, what the relationship and
  // destination cells of its rows hold beyond their fixed widths.
  std::vector<uint64_t> rel_beyond, target_beyond;
  if (plain_rows && !row_limit) {
    const std::size_t n_parts = std::min(rows, parts_of(edges.size()));
    made_in.resize(rows);
    std::vector<Made> part_made(n_parts);
    std::vector<uint8_t> part_failed(n_parts, 0);
    std::vector<uint64_t> part_kept(n_parts, 0);
    // Each part's steps and bytes, as the rows below charge them.
    std::vector<uint64_t> part_steps(n_parts, 0), part_bytes(n_parts, 0);
    const int32_t* number_row = reached.numbered ? reached.number_row.data() : nullptr;
    const uint32_t* numbers = edges.partner_numbers.data();
    // Whether each number leads to a row, a byte each: read for every
    // edge, it stays in cache where the rows of numbers do not.
    std::vector<uint8_t> number_leads(number_row != nullptr ? edges.numbers : 0);
    for (std::size_t n = 0; n < number_leads.size(); ++n) number_leads[n] = number_row[n] >= 0;
    const uint8_t* leads = number_leads.data();
    if (!fixed_rows) {
      // Once per distinct source for all the input rows that share it; a
      // destination's bytes read through its number, in number order.
      std::vector<uint64_t> number_bytes;
      if (number_row != nullptr && !target_bytes.varying.empty()) {
        number_bytes.resize(edges.numbers);
        for (std::size_t n = 0; n < number_bytes.size(); ++n) {
          number_bytes[n] = number_row[n] >= 0 ? target_bytes.varying[static_cast<std::size_t>(number_row[n])] : 0;
        }
      }
      if (!rel_bytes.varying.empty()) rel_beyond = fresh_vector<uint64_t>(reached.sources.size());
      if (!target_bytes.varying.empty()) target_beyond = fresh_vector<uint64_t>(reached.sources.size());
      for_each_chunk(reached.sources.size(), kParallelCells, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
          uint64_t rel_more = 0, target_more = 0;
          for (uint32_t e = edges.begin[k]; e < edges.begin[k + 1]; ++e) {
            if (number_row != nullptr ? leads[numbers[e]] == 0 : reached.edge_target[e] < 0) continue;
            if (!rel_beyond.empty()) rel_more += rel_bytes.varying[e];
            if (target_beyond.empty()) continue;
            target_more += number_row != nullptr
                               ? number_bytes[numbers[e]]
                               : target_bytes.varying[static_cast<std::size_t>(reached.edge_target[e])];
          }
          if (!rel_beyond.empty()) rel_beyond[k] = rel_more;
          if (!target_beyond.empty()) target_beyond[k] = target_more;
        }
      });
    }
    // Rows only counted here (made later, of those a filter keeps, or not
    // at all) are counted without a branch per edge, once per distinct
    // source for all the input rows that share it. Rows listed here are
    // counted so too, when the input rows repeat sources: a row whose
    // source's every edge leads to a destination lists them without
    // reading where each leads.
    const bool count_only = !pairs && (filter != nullptr || counts != nullptr);
    const bool counted_first = count_only || (!pairs && rows > reached.sources.size());
    std::vector<uint32_t> source_rows;
    if (counted_first) {
      source_rows = fresh_vector<uint32_t>(reached.sources.size());
      for_each_chunk(source_rows.size(), kParallelCells, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
          uint32_t count = 0;
          if (number_row != nullptr) {
            for (uint32_t e = edges.begin[k]; e < edges.begin[k + 1]; ++e) count += leads[numbers[e]];
          } else {
            for (uint32_t e = edges.begin[k]; e < edges.begin[k + 1]; ++e) count += reached.edge_target[e] >= 0 ? 1 : 0;
          }
          source_rows[k] = count;
        }
      });
    }
    each_part(n_parts, edges.size(), [&](std::size_t p) {
      Made& made = part_made[p];
      std::optional<PairBatch> batch;
      if (pairs) batch.emplace(*pairs, counted != nullptr ? nullptr : &made);
      for (std::size_t r = rows * p / n_parts; r < rows * (p + 1) / n_parts; ++r) {
        const std::size_t k = reached.source_of(r);
        const uint32_t first_edge = edges.begin[k], last_edge = edges.begin[k + 1];
        uint32_t count = 0;
        if (batch && number_row != nullptr) {
          // Candidates for the pair filter, through their partners' numbers.
          for (uint32_t e = first_edge; e < last_edge; ++e) {
            const int32_t target = number_row[numbers[e]];
            if (target < 0) continue;
            ++count;
            batch->add(static_cast<uint32_t>(r), e, static_cast<uint32_t>(target));
          }
        } else if (count_only) {
          count = source_rows[k];
        } else if (counted_first && source_rows[k] == last_edge - first_edge) {
          count = source_rows[k];
          for (uint32_t e = first_edge; e < last_edge; ++e) {
            made.from_row.push_back(static_cast<uint32_t>(r));
            made.edge_of.push_back(e);
          }
        }
        const bool listed = count_only || (batch && number_row != nullptr) ||
                            (counted_first && source_rows[k] == last_edge - first_edge);
        for (uint32_t e = listed ? last_edge : first_edge; e < last_edge; ++e) {
          if (number_row != nullptr ? leads[numbers[e]] == 0 : reached.edge_target[e] < 0) continue;
          ++count;
          if (batch) {
            const int32_t target = number_row != nullptr ? number_row[numbers[e]] : reached.edge_target[e];
            batch->add(static_cast<uint32_t>(r), e, static_cast<uint32_t>(target));
          } else {
            made.from_row.push_back(static_cast<uint32_t>(r));
            made.edge_of.push_back(e);
          }
        }
        if (count == 0 && op.optional) {
          made.from_row.push_back(static_cast<uint32_t>(r));
          made.edge_of.push_back(-1);
        }
        made_in[r] = count;
        part_steps[p] += 1 + (last_edge - first_edge);
        if (count > 0) {
          part_bytes[p] += beyond(rel_beyond, k) + beyond(target_beyond, k);
          part_bytes[p] += count * (input_bytes.at(r) + kPositions + rel_bytes.fixed + target_bytes.fixed);
        } else if (op.optional) {
          part_bytes[p] += input_bytes.at(r) + null_bytes;
        }
      }
      if (batch && !batch->decide()) part_failed[p] = 1;
      if (batch) part_kept[p] = batch->count();
    });
    paired = pairs.has_value();
    pairs_failed = std::find(part_failed.begin(), part_failed.end(), 1) != part_failed.end();
    if (paired && counted != nullptr) {
      *counted = 0;
      for (uint64_t kept : part_kept) *counted += kept;
    }
    // Both budgets only grow and refuse once over, so the rows fit one by
    // one exactly when all of them fit at once; else the row that does not
    // fit is found one by one.
    walker::RowBudget whole_budget = budget;
    walker::WorkBudget whole_work = work;
    uint64_t steps = 0, bytes = 0;
    for (std::size_t p = 0; p < n_parts; ++p) {
      steps += part_steps[p];
      bytes += part_bytes[p];
    }
    const bool fits = whole_work.add(steps).ok() && whole_budget.add(bytes).ok();
    if (fits) {
      work = whole_work;
      budget = whole_budget;
    }
    for (std::size_t r = 0; !fits && r < rows; ++r) {
      const std::size_t k = reached.source_of(r);
      ZORBEL_TRY(work.add(1 + (edges.begin[k + 1] - edges.begin[k])));
      if (made_in[r] > 0) {
        ZORBEL_TRY(budget.add(made_in[r] * (input_bytes.at(r) + kPositions + rel_bytes.fixed + target_bytes.fixed) +
                              beyond(rel_beyond, k) + beyond(target_beyond, k)));
      } else if (op.optional) {
        ZORBEL_TRY(budget.add(input_bytes.at(r) + null_bytes));
      }
    }
    std::size_t total = 0;
    for (const Made& made : part_made) total += made.from_row.size();
    reserve_fresh(from_row, total);
    reserve_fresh(edge_of, total);
    for (const Made& made : part_made) {
      from_row.insert(from_row.end(), made.from_row.begin(), made.from_row.end());
      edge_of.insert(edge_of.end(), made.edge_of.begin(), made.edge_of.end());
    }
    charged = true;
  }
  // A bound destination is looked up among its source's partners, in each
  // run of them that ascends, rather than compared with each of them.
  std::optional<PartnerRuns> runs;
  if (!charged && op.target_bound && !edges.partner.empty()) runs.emplace(edges);
  for (std::size_t r = 0; !charged && r < rows; ++r) {
    if (row_limit && from_row.size() >= *row_limit) {
      limited = true;
      break;
    }
    const std::size_t k = reached.source_of(r);
    const uint32_t begin = edges.begin[k], end = edges.begin[k + 1];
    ZORBEL_TRY(work.add(1 + (end - begin)));
    bool produced = false;
    // The row's rows are charged together: the budget refuses at the same
    // input row as when charged one by one.
    std::size_t row_bytes_made = 0;
    if (fixed_rows) {
      std::size_t made = 0;
      const int32_t* number_row = reached.numbered ? reached.number_row.data() : nullptr;
      const uint32_t* numbers = edges.partner_numbers.data();
      for (uint32_t e = begin; e < end; ++e) {
        if ((number_row != nullptr ? number_row[numbers[e]] : reached.edge_target[e]) < 0) continue;
        ++made;
        if (filter == nullptr) {
          from_row.push_back(static_cast<uint32_t>(r));
          edge_of.push_back(e);
        }
      }
      row_bytes_made = made * (input_bytes.at(r) + kPositions + rel_bytes.fixed + target_bytes.fixed);
      produced = made > 0;
    }
    const auto make = [&](uint32_t e) {
      if (!makes_row(reached, r, e)) return;
      row_bytes_made += input_bytes.at(r) + kPositions + rel_bytes.at(e) +
                        (look_up ? target_bytes.at(static_cast<std::size_t>(reached.target_of(e))) : target_bytes.fixed);
      // With a row filter, the rows are made below, of those it keeps.
      if (filter == nullptr) {
        from_row.push_back(static_cast<uint32_t>(r));
        edge_of.push_back(e);
      }
      produced = true;
    };
    if (runs && ends.target[r]) {
      runs->each_match(k, *ends.target[r], make);
    } else {
      for (uint32_t e = fixed_rows ? end : begin; e < end; ++e) make(e);
    }
    if (produced) ZORBEL_TRY(budget.add(row_bytes_made));
    if (!produced && op.optional) {
      ZORBEL_TRY(budget.add(input_bytes.at(r) + null_bytes));
      from_row.push_back(static_cast<uint32_t>(r));
      edge_of.push_back(-1);
    }
  }
  limited = limited || (row_limit && from_row.size() >= *row_limit);
  if (ends.refusal && !limited && rows == ends.rows) return Err(*ends.refusal);
  if (pairs_failed) {
    *filter_failed = true;
    return Table();
  }
  if (paired && counted != nullptr) return Table();
  if (filter != nullptr && !paired) {
    const auto row_edges = [&](std::size_t r) {
      const std::size_t k = reached.source_of(r);
      return std::pair<uint32_t, uint32_t>(edges.begin[k], edges.begin[k + 1]);
    };
    std::optional<Made> kept = filter_rows(*filter, pairs ? &*pairs : nullptr, op, input, target_slot, rows, row_edges,
                                           [&](std::size_t r, uint32_t e) { return makes_row(reached, r, e); },
                                           reached);
    if (!kept) {
      *filter_failed = true;
      return Table();
    }
    if (counted != nullptr) {
      *counted = kept->from_row.size();
      return Table();
    }
    from_row = std::move(kept->from_row);
    edge_of = std::move(kept->edge_of);
  }
  if (counts != nullptr) {
    // Per input row, its rows and the cells they would take of the
    // relationships and destinations, as a table of them would hold them.
    counts->rows.assign(input.rows, 0);
    counts->destination = op.target_bound ? nullptr : &op.destination;
    counts->relationship = bind_rel ? &*op.edge_variable : nullptr;
    const bool bytes = counts->with_bytes;
    if (bytes) {
      counts->destination_bytes.assign(input.rows, 0);
      counts->relationship_bytes.assign(input.rows, 0);
    }
    if (charged && filter == nullptr) {
      for (std::size_t r = 0; r < rows; ++r) counts->rows[r] = made_in[r];
      if (!bytes) return Table();
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t k = reached.source_of(r);
        counts->destination_bytes[r] = uint64_t{made_in[r]} * target_bytes.fixed + beyond(target_beyond, k);
        counts->relationship_bytes[r] = uint64_t{made_in[r]} * rel_bytes.fixed + beyond(rel_beyond, k);
      }
      return Table();
    }
    for (std::size_t k = 0; k < from_row.size(); ++k) {
      const uint32_t r = from_row[k];
      ++counts->rows[r];
      if (!bytes) continue;
      const std::size_t e = static_cast<std::size_t>(edge_of[k]);
      counts->destination_bytes[r] +=
          look_up ? target_bytes.at(static_cast<std::size_t>(reached.target_of(e))) : target_bytes.fixed;
      if (bind_rel) counts->relationship_bytes[r] += rel_bytes.at(e);
    }
    return Table();
  }
  Table out = input.gather(from_row, snapshot.spare_buffers.get(), carried);
  // When every edge read makes one row, in order, the rows are the edges.
  bool every_edge = edge_of.size() == edges.size();
  for (std::size_t r = 0; every_edge && r < edge_of.size(); ++r) every_edge = edge_of[r] == static_cast<int64_t>(r);
  if (bind_rel) {
    out.slots.insert_or_assign(*op.edge_variable, every_edge ? std::move(reached.rels)
                                                             : Slot(pick_rels(std::get<RelSlot>(rel_slot), edge_of)));
  }
  if (!op.target_bound) {
    NodeSlot destinations;
    if (look_up && std::find(edge_of.begin(), edge_of.end(), -1) == edge_of.end()) {
      // Every row reached a node: its cells gathered, its id the edge's
      // partner (read in edge order rather than gathered) when the edges
      // hold their partners' ids.
      std::vector<uint32_t> at = fresh_vector<uint32_t>(edge_of.size());
      constexpr std::size_t kRowsPerChunk = std::size_t{1} << 18;
      for_each_chunk(at.size(), kRowsPerChunk, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
          at[r] = static_cast<uint32_t>(reached.target_of(static_cast<std::size_t>(edge_of[r])));
        }
      });
      // The destinations found are in id order: each row's is at its row
      // among them.
      std::shared_ptr<const std::vector<NodeId>> found = std::get<NodeSlot>(reached.targets).ids.share();
      if (!edges.partner.empty()) std::get<NodeSlot>(reached.targets).ids = NodeIds();
      destinations = std::get<NodeSlot>(gather_slot(reached.targets, at));
      if (edges.partner.empty()) {
        // The ids gathered with the cells.
      } else if (every_edge) {
        destinations.ids = std::move(reached.edges.partner);
      } else {
        std::vector<NodeId>& ids = destinations.ids.own();
        ids.resize(edge_of.size());
        for (std::size_t r = 0; r < edge_of.size(); ++r) ids[r] = edges.partner_id(static_cast<std::size_t>(edge_of[r]));
      }
      if (found) destinations.ids.set_places(std::make_shared<const IdPlaces>(IdPlaces{std::move(found), std::move(at)}));
    } else if (look_up) {
      std::vector<int64_t> at;
      at.reserve(edge_of.size());
      for (int64_t e : edge_of) at.push_back(e < 0 ? -1 : reached.target_of(static_cast<std::size_t>(e)));
      destinations = pick_nodes(std::get<NodeSlot>(target_slot), at);
    } else {
      NodeSlot partners;
      partners.labels = {destination_label};
      if (every_edge) {
        partners.ids = std::move(reached.edges.partner);
        destinations = std::move(partners);
      } else {
        partners.ids = edges.partner;
        destinations = pick_nodes(partners, edge_of);
      }
    }
    out.slots.insert_or_assign(op.destination, std::move(destinations));
  }
  return out;
}

}  // namespace

bool expand_supported(const plan::Expand& op) {
  const bool one_hop = !op.length || (op.length->min == 1 && op.length->max == 1);
  return one_hop && op.shortest == plan::ShortestMode::None && !op.path_variable &&
         (!op.edge_types || op.edge_types->size() < 65536);
}

ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx) {
  return expand(op, input, ctx, nullptr, std::nullopt);
}

ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                               const BindingReads& reads, const VariableSet* carried) {
  return expand(op, input, ctx, &reads, std::nullopt, nullptr, nullptr, nullptr, nullptr, nullptr, carried);
}

ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                               const BindingReads& reads, uint64_t row_limit, const VariableSet* carried) {
  return expand(op, input, ctx, &reads, row_limit, nullptr, nullptr, nullptr, nullptr, nullptr, carried);
}

ExecResult<Table> expand_table(const plan::Expand& op, const Table& input, const walker::RunContext& ctx,
                               const BindingReads& reads, const DestinationFilter& keep,
                               const VariableSet* carried) {
  return expand(op, input, ctx, &reads, std::nullopt, &keep, nullptr, nullptr, nullptr, nullptr, carried);
}

namespace {

// The counts of a one-hop expansion between two nodes every row binds, of
// listed types and binding nothing, told by testing each row's pair for
// an edge of each type and direction in the types' adjacency images
// rather than reading its source's edges. Nothing when some row is not
// such a pair, or some image is not at hand.
ExecResult<std::optional<ExpansionCounts>> count_closing_edges(const plan::Expand& op, const Table& input,
                                                               const walker::RunContext& ctx, bool with_bytes) {
  using Counts = std::optional<ExpansionCounts>;
  if (op.optional || !op.target_bound || !op.edge_types || op.edge_variable || op.path_variable || op.length ||
      op.destination_label || op.shortest != plan::ShortestMode::None) {
    return Counts();
  }
  const auto ends_of = [&](const std::string& name) -> const NodeSlot* {
    const auto it = input.slots.find(name);
    if (it == input.slots.end()) return nullptr;
    const NodeSlot* nodes = std::get_if<NodeSlot>(&it->second);
    if (nodes == nullptr || !nodes->present.empty() || nodes->ids.size() != input.rows) return nullptr;
    return nodes;
  };
  const NodeSlot* source = ends_of(op.source);
  const NodeSlot* target = ends_of(op.destination);
  if (source == nullptr || target == nullptr) return Counts();
  const std::span<const NodeId> from(source->ids.values()), to(target->ids.values());
  std::optional<SourcePlaces> from_places;
  if (const IdPlaces* places = source->ids.places()) from_places = SourcePlaces{*places->ids, places->place};
  ExpansionCounts counts;
  counts.rows.assign(input.rows, 0);
  // The steps of reading each row's source's edges, as an expansion that
  // reads them takes: one per row and one per edge read.
  uint64_t steps = input.rows;
  for (const std::string& type : *op.edge_types) {
    for (const EdgeDirection d : {EdgeDirection::Out, EdgeDirection::In}) {
      const bool out = d == EdgeDirection::Out;
      if ((out && op.direction == RelDirection::Incoming) || (!out && op.direction == RelDirection::Outgoing)) continue;
      auto found = edges_between(ctx.snapshot, type, d, from, to, from_places ? &*from_places : nullptr);
      if (!found.ok()) return Err(ExecError(std::move(found).error()));
      if (!*found) return Counts();
      const EdgesBetween& between = **found;
      for (std::size_t r = 0; r < input.rows; ++r) {
        counts.rows[r] += between.found[r];
        steps += between.degrees[r];
      }
    }
  }
  walker::WorkBudget own_work;
  walker::WorkBudget& work = ctx.work != nullptr ? *ctx.work : own_work;
  ZORBEL_TRY(work.add(steps));
  if (with_bytes) {
    counts.destination_bytes.assign(input.rows, 0);
    counts.relationship_bytes.assign(input.rows, 0);
  }
  return Counts(std::move(counts));
}

}  // namespace

ExecResult<std::optional<ExpansionCounts>> count_expanded_rows(const plan::Expand& op, const Table& input,
                                                               const walker::RunContext& ctx,
                                                               const BindingReads* reads,
                                                               const DestinationFilter* keep,
                                                               const RowFilter* filter, bool with_bytes) {
  if (op.optional) return std::optional<ExpansionCounts>();
  if (keep == nullptr && filter == nullptr) {
    ZORBEL_ASSIGN_OR_RETURN(std::optional<ExpansionCounts> closing, count_closing_edges(op, input, ctx, with_bytes));
    if (closing) return closing;
  }
  ExpansionCounts counts;
  counts.with_bytes = with_bytes;
  bool failed = false;
  ZORBEL_TRY(expand(op, input, ctx, reads, std::nullopt, keep, filter, &failed, nullptr, &counts));
  if (failed) return std::optional<ExpansionCounts>();
  return std::optional<ExpansionCounts>(std::move(counts));
}

ExecResult<std::optional<Table>> expand_table(const plan::Expand& op, const Table& input,
                                              const walker::RunContext& ctx, const BindingReads& reads,
                                              const RowFilter& filter, const VariableSet* carried) {
  bool failed = false;
  ZORBEL_ASSIGN_OR_RETURN(Table out,
                          expand(op, input, ctx, &reads, std::nullopt, nullptr, &filter, &failed, nullptr, nullptr,
                                 carried));
  if (failed) return std::optional<Table>();
  return std::optional<Table>(std::move(out));
}

ExecResult<std::optional<uint64_t>> count_expanded(const plan::Expand& op, const Table& input,
                                                  const walker::RunContext& ctx, const BindingReads& reads,
                                                  const RowFilter& filter) {
  bool failed = false;
  uint64_t counted = 0;
  ZORBEL_TRY(expand(op, input, ctx, &reads, std::nullopt, nullptr, &filter, &failed, &counted));
  if (failed) return std::optional<uint64_t>();
  return std::optional<uint64_t>(counted);
}

}  // namespace zorbel::batch
