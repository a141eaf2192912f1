#include "storage/memtable/memtable.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel_chunks.h"

namespace zorbel {

uint64_t Memtable::key_size(const MemKey& key) {
  if (key.is_node()) return key.as_node().label.size() + 16;
  return key.as_edge().edge_type.size() + 32;
}

template <typename Keys>
void Memtable::share_names(size_t count, Keys&& key_at) {
  for (size_t i = 0; i < count; ++i) {
    MemKey& key = key_at(i);
    key.share_name(names_.intern_name(key.name()));
  }
}

std::optional<MemValue> Memtable::insert(MemKey key, uint64_t lsn, std::optional<Bytes> payload) {
  key.share_name(names_.intern_name(key.name()));
  const uint64_t new_len = payload ? payload->size() : 0;
  const uint64_t entry_size = key_size(key) + new_len + 24;
  const uint64_t hash = KeyFilter::hash(key);
  if (entries_.run_count() != 0 && filter_.may_contain(hash) && entries_.in_runs(key)) entries_.fold_runs();
  std::optional<MemValue> replaced =
      entries_.tree().insert_or_assign(std::move(key), MemValue{lsn, std::move(payload)});
  entries_.edited();
  if (!replaced) filter_.add(hash);
  if (replaced) {
    const uint64_t old_len = replaced->payload ? replaced->payload->size() : 0;
    approx_bytes_ = approx_bytes_ + new_len - old_len;
  } else {
    approx_bytes_ += entry_size;
  }
  return replaced;
}

namespace {

// The 8 bytes of `id` at `at` as a big-endian number.
uint64_t be64(const NodeId& id, size_t at) {
  uint64_t v;
  std::memcpy(&v, id.bytes().data() + at, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// A staged key as numbers that order as the key does among keys of one kind
// and one label or edge type: the id, or the source then the destination.
struct IdKey {
  uint64_t part[4];
  size_t pos;
};

// key_order for a batch whose keys all have the kind, and the label or edge
// type, of the first: the ids alone decide the order, compared as numbers
// rather than as keys. Nothing when the keys differ in either.
std::optional<std::vector<size_t>> order_by_ids(std::span<const PendingInsert> inserts) {
  const MemKey& first = inserts.front().key;
  const bool nodes = first.is_node();
  const std::string& scope = nodes ? first.as_node().label : first.as_edge().edge_type;
  std::vector<IdKey> keys(inserts.size());
  for (size_t i = 0; i < inserts.size(); ++i) {
    const MemKey& key = inserts[i].key;
    if (key.is_node() != nodes) return std::nullopt;
    if (nodes) {
      const NodeKey& k = key.as_node();
      if (k.label != scope) return std::nullopt;
      keys[i] = IdKey{{be64(k.id, 0), be64(k.id, 8), 0, 0}, i};
    } else {
      const EdgeKey& k = key.as_edge();
      if (k.edge_type != scope) return std::nullopt;
      keys[i] = IdKey{{be64(k.src, 0), be64(k.src, 8), be64(k.dst, 0), be64(k.dst, 8)}, i};
    }
  }
  auto same = [](const IdKey& a, const IdKey& b) {
    return a.part[0] == b.part[0] && a.part[1] == b.part[1] && a.part[2] == b.part[2] && a.part[3] == b.part[3];
  };
  std::sort(keys.begin(), keys.end(), [](const IdKey& a, const IdKey& b) {
    for (int p = 0; p < 4; ++p) {
      if (a.part[p] != b.part[p]) return a.part[p] < b.part[p];
    }
    return a.pos < b.pos;
  });
  std::vector<size_t> order;
  order.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && same(keys[i - 1], keys[i])) {
      order.back() = keys[i].pos;
    } else {
      order.push_back(keys[i].pos);
    }
  }
  return order;
}

}  // namespace

std::vector<size_t> Memtable::key_order(std::span<const PendingInsert> inserts) {
  std::vector<size_t> order(inserts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool ascending = true;
  for (size_t i = 1; i < inserts.size() && ascending; ++i) ascending = inserts[i - 1].key < inserts[i].key;
  if (ascending) return order;
  if (auto by_ids = order_by_ids(inserts)) return std::move(*by_ids);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto c = inserts[a].key <=> inserts[b].key;
    return c != 0 ? c < 0 : a < b;
  });
  size_t kept = 0;
  for (size_t i : order) {
    if (kept > 0 && inserts[order[kept - 1]].key == inserts[i].key) {
      order[kept - 1] = i;
    } else {
      order[kept++] = i;
    }
  }
  order.resize(kept);
  return order;
}

void Memtable::insert_items(std::vector<std::pair<MemKey, MemValue>>& items) {
  // Counted first as new entries; a replaced one then gives back its key
  // and old payload (modular arithmetic, as with single inserts).
  share_names(items.size(), [&items](size_t i) -> MemKey& { return items[i].first; });
  // Keys the map adopts are moved from: their hashes are taken first.
  std::vector<uint64_t> hashes(items.size());
  for (size_t i = 0; i < items.size(); ++i) hashes[i] = KeyFilter::hash(items[i].first);
  uint64_t approx = approx_bytes_;
  for (const auto& [key, value] : items) approx += key_size(key) + (value.payload ? value.payload->size() : 0) + 24;
  // Replacements may be reported from several threads, each for its own
  // item.
  std::atomic<uint64_t> given_back{0};
  std::vector<uint8_t> replaced(items.size(), 0);
  if (entries_.run_count() != 0) {
    bool in_runs = false;
    for (size_t i = 0; i < items.size() && !in_runs; ++i) {
      in_runs = filter_.may_contain(hashes[i]) && entries_.in_runs(items[i].first);
    }
    if (in_runs) entries_.fold_runs();
  }
  entries_.tree().insert_sorted(std::span(items), [&](const MemKey& key, MemValue& old, auto& item) {
    replaced[static_cast<size_t>(&item - items.data())] = 1;
    given_back.fetch_add(key_size(key) + (old.payload ? old.payload->size() : 0) + 24, std::memory_order_relaxed);
  });
  entries_.edited();
  approx_bytes_ = approx - given_back.load();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!replaced[i]) filter_.add(hashes[i]);
  }
}

Memtable Memtable::with_inserts(std::span<const PendingInsert> inserts) const {
  Memtable out = *this;
  if (inserts.empty()) return out;
  std::vector<std::pair<MemKey, MemValue>> items;
  const std::vector<size_t> order = key_order(inserts);
  items.reserve(order.size());
  for (size_t i : order) items.emplace_back(inserts[i].key, MemValue{inserts[i].lsn, inserts[i].payload});
  out.insert_items(items);
  return out;
}

void Memtable::apply(std::span<PendingInsert> inserts) { (void)apply_reversibly(inserts); }

namespace {

uint64_t payload_size(const std::optional<Bytes>& payload) { return payload ? payload->size() : 0; }

// The sum of size_of(i) over [0, n) (modular), a large range summed on a few
// threads.
template <typename SizeOf>
uint64_t sum_over(size_t n, SizeOf&& size_of) {
  std::vector<uint64_t> sums(chunk_threads(), 0);
  std::atomic<size_t> next_sum{0};
  for_each_chunk(n, 65536, [&](size_t begin, size_t end) {
    uint64_t sum = 0;
    for (size_t i = begin; i < end; ++i) sum += size_of(i);
    sums[next_sum++] = sum;
  });
  uint64_t total = 0;
  for (uint64_t sum : sums) total += sum;
  return total;
}

}  // namespace

bool Memtable::holds_any(std::span<const PendingInsert> inserts, const std::vector<size_t>& order,
                         const std::vector<uint64_t>& hashes) const {
  // The filter rules out nearly every absent key; the tree is searched for
  // the few it does not.
  std::atomic<bool> found{false};
  for_each_chunk(order.size(), 16384, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end && !found.load(std::memory_order_relaxed); ++j) {
      if (filter_.may_contain(hashes[j]) && entries_.find(inserts[order[j]].key) != nullptr) {
        found.store(true, std::memory_order_relaxed);
      }
    }
  });
  return found.load();
}

Memtable::Applied Memtable::apply_reversibly(std::span<PendingInsert> inserts,
                                             const std::function<void(bool replaces)>& checked) {
  Applied applied;
  applied.approx_bytes_before = approx_bytes_;
  if (inserts.empty()) {
    if (checked) checked(false);
    return applied;
  }
  applied.order = key_order(inserts);
  const std::vector<size_t>& order = applied.order;
  // The filter's hashes of the keys, in key order; the keys the batch adds
  // join the filter once they are in.
  std::vector<uint64_t> hashes(order.size());
  for_each_chunk(order.size(), 16384, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) hashes[j] = KeyFilter::hash(inserts[order[j]].key);
  });
  const bool replaces = order.size() != inserts.size() || holds_any(inserts, order, hashes);
  if (checked) checked(replaces);
  if (!replaces && order.size() >= kRunItems) {
    // Keys all new to the table: the batch, in key order, becomes a run
    // (the keys copied, the payloads moved, as into the tree).
    share_names(inserts.size(), [&](size_t i) -> MemKey& { return inserts[i].key; });
    MemtableEntries::Run run;
    run.reserve(order.size());
    uint64_t added = 0;
    for (size_t i : order) {
      PendingInsert& insert = inserts[i];
      added += key_size(insert.key) + payload_size(insert.payload) + 24;
      run.emplace_back(insert.key, MemValue{insert.lsn, std::exchange(insert.payload, std::nullopt)});
    }
    entries_.add_run(std::move(run));
    approx_bytes_ += added;
    applied.as_run = true;
    for (uint64_t hash : hashes) filter_.add(hash);
    return applied;
  }
  clear_runs_of(inserts, order, hashes);
  // The inserts are read in the order they were staged, where they lie one
  // after the other, rather than in key order: every one takes the shared
  // name (one that a later insert of its key overrides too, which changes
  // nothing), and the sizes of those applied are summed.
  share_names(inserts.size(), [&](size_t i) -> MemKey& { return inserts[i].key; });
  std::vector<uint8_t> overridden;
  if (order.size() != inserts.size()) {
    overridden.assign(inserts.size(), 1);
    for (size_t i : order) overridden[i] = 0;
  }
  applied.fresh.assign(order.size(), 0);
  uint8_t* const fresh = applied.fresh.data();
  // Counted first as new entries; a replaced one then gives back its key
  // and old payload (modular arithmetic, as with single inserts).
  uint64_t approx = approx_bytes_ + sum_over(inserts.size(), [&](size_t i) -> uint64_t {
                      if (!overridden.empty() && overridden[i]) return 0;
                      const PendingInsert& insert = inserts[i];
                      return key_size(insert.key) + payload_size(insert.payload) + 24;
                    });
  // The batch is read where it is staged, in key order; the callbacks may
  // run on several threads, each for its own position.
  entries_.tree().upsert_sorted(
      order.size(), [&](size_t j) -> const MemKey& { return inserts[order[j]].key; },
      [&](size_t j) {
        PendingInsert& insert = inserts[order[j]];
        fresh[j] = 1;
        return std::pair<MemKey, MemValue>(insert.key, MemValue{insert.lsn, std::exchange(insert.payload, std::nullopt)});
      },
      [&](size_t j, MemValue& value) {
        PendingInsert& insert = inserts[order[j]];
        std::swap(value.lsn, insert.lsn);
        std::swap(value.payload, insert.payload);
      });
  entries_.edited();
  approx -= sum_over(order.size(), [&](size_t j) -> uint64_t {
    if (fresh[j]) return 0;
    const PendingInsert& replaced = inserts[order[j]];
    return key_size(replaced.key) + payload_size(replaced.payload) + 24;
  });
  approx_bytes_ = approx;
  for (size_t j = 0; j < order.size(); ++j) {
    if (fresh[j]) filter_.add(hashes[j]);
  }
  return applied;
}

void Memtable::revert(std::span<PendingInsert> inserts, Applied applied) {
  if (applied.as_run) {
    MemtableEntries::Run run = entries_.take_newest_run();
    for (size_t j = 0; j < applied.order.size(); ++j) {
      PendingInsert& insert = inserts[applied.order[j]];
      insert.payload = std::move(run[j].second.payload);
    }
    approx_bytes_ = applied.approx_bytes_before;
    return;
  }
  for (size_t j = 0; j < applied.order.size(); ++j) {
    PendingInsert& insert = inserts[applied.order[j]];
    if (applied.fresh[j]) {
      if (auto removed = entries_.tree().erase(insert.key)) insert.payload = std::move(removed->second.payload);
      continue;
    }
    std::optional<MemValue> batch_value =
        entries_.tree().insert_or_assign(insert.key, MemValue{insert.lsn, std::move(insert.payload)});
    insert.lsn = batch_value->lsn;
    insert.payload = std::move(batch_value->payload);
  }
  entries_.edited();
  approx_bytes_ = applied.approx_bytes_before;
}

void Memtable::clear_runs_of(std::span<const PendingInsert> inserts, const std::vector<size_t>& order,
                             const std::vector<uint64_t>& hashes) {
  if (entries_.run_count() == 0) return;
  std::atomic<bool> found{false};
  for_each_chunk(order.size(), 16384, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end && !found.load(std::memory_order_relaxed); ++j) {
      if (filter_.may_contain(hashes[j]) && entries_.in_runs(inserts[order[j]].key)) {
        found.store(true, std::memory_order_relaxed);
      }
    }
  });
  if (found.load()) entries_.fold_runs();
}

}  // namespace zorbel
