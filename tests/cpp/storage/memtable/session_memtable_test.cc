#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crc32.h"
#include "storage/memtable_images.h"
#include "storage/session_fixture.h"
#include "storage/memtable/memtable.h"
#include "storage/log/memtable_snapshot.h"

namespace zorbel {
namespace {

using testing::get_le;
using testing::id_of;
using testing::put_le;
using testing::seq_first_layout;

std::vector<MemKey> keys_in_order(const Memtable& m) {
  std::vector<MemKey> out;
  m.entries().for_each([&](const MemKey& k, const MemValue&) { out.push_back(k); });
  return out;
}

TEST(Memtable, KeyOrder) {
  // Listed in the order the memtable must keep them.
  const std::vector<MemKey> ordered = {
      MemKey::node("A", id_of(0xff)),
      MemKey::node("P", id_of(0x01)),
      MemKey::node("P", id_of(0x01, 1)),
      MemKey::node("P", id_of(0x80)),  // ids compare as unsigned bytes
      MemKey::node("Pe", id_of(0x00)),  // a proper prefix sorts first
      MemKey::node("\xc3\xa9", id_of(0x00)),  // label bytes compare unsigned
      MemKey::edge("", id_of(0), id_of(0)),  // every node before every edge
      MemKey::edge("K", id_of(0x01), id_of(0xff)),
      MemKey::edge("K", id_of(0x02), id_of(0x00)),
      MemKey::edge("K", id_of(0x02), id_of(0x90)),
      MemKey::edge("KN", id_of(0x00), id_of(0x00)),
  };
  Memtable m;
  for (size_t i = ordered.size(); i-- > 0;) m.insert(ordered[i], i + 1, std::nullopt);
  EXPECT_EQ(keys_in_order(m), ordered);
}

TEST(Memtable, InsertReplacesAndTracksApproxBytes) {
  Memtable m;
  const MemKey node = MemKey::node("Person", id_of(1));
  const MemKey edge = MemKey::edge("KNOWS", id_of(1), id_of(2));

  EXPECT_FALSE(m.insert(node, 1, Bytes::copy_of("0123456789")).has_value());
  EXPECT_EQ(m.approx_bytes(), 6 + 16 + 10 + 24u);
  EXPECT_FALSE(m.insert(edge, 2, std::nullopt).has_value());
  EXPECT_EQ(m.approx_bytes(), (6 + 16 + 10 + 24u) + (5 + 32 + 0 + 24u));

  // Replacing adds the new payload length and subtracts the old one, with
  // no lsn comparison.
  auto replaced = m.insert(node, 0, Bytes::copy_of("xyz"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->lsn, 1u);
  EXPECT_EQ(replaced->payload->view(), "0123456789");
  EXPECT_EQ(m.approx_bytes(), (6 + 16 + 3 + 24u) + (5 + 32 + 24u));
  EXPECT_EQ(m.size(), 2u);
  ASSERT_NE(m.get(node), nullptr);
  EXPECT_EQ(m.get(node)->lsn, 0u);
  EXPECT_TRUE(m.get(edge)->is_tombstone());
  EXPECT_EQ(m.get(MemKey::node("Person", id_of(2))), nullptr);
}

std::vector<std::pair<MemKey, MemValue>> contents(const Memtable& m) {
  std::vector<std::pair<MemKey, MemValue>> out;
  m.entries().for_each([&](const MemKey& k, const MemValue& v) { out.emplace_back(k, v); });
  return out;
}

// A batch large enough to be summed on several threads, in which keys are
// staged twice with records of other sizes the second time, counts the
// later inserts: it leaves what inserting its entries one by one leaves, with
// node keys only and with node and edge keys mixed.
TEST(Memtable, LargeBatchWithKeysStagedTwiceEqualsInsertsInOrder) {
  for (const bool mixed : {false, true}) {
    const uint32_t keys = 3 * 65536;
    auto key_of = [&](uint32_t k) {
      NodeId::Bytes id{};
      for (int b = 0; b < 4; ++b) id[15 - b] = static_cast<uint8_t>(k >> (8 * b));
      return mixed && k % 3 == 0 ? MemKey::edge("KNOWS", NodeId(id), NodeId(id)) : MemKey::node("P", NodeId(id));
    };
    std::vector<PendingInsert> batch;
    uint64_t lsn = 0;
    for (uint32_t i = 0; i < keys + keys / 4; ++i) {
      const uint32_t k = i < keys ? keys - 1 - i : (i - keys) * 4;
      std::optional<Bytes> payload;
      if (i % 11 != 0) payload = Bytes::copy_of(std::string(i < keys ? 3 : 7 + i % 5, 'x'));
      batch.push_back(PendingInsert{key_of(k), ++lsn, std::move(payload)});
    }
    Memtable one_by_one;
    for (const PendingInsert& p : batch) one_by_one.insert(p.key, p.lsn, p.payload);
    Memtable in_place;
    in_place.apply(std::span(batch));
    EXPECT_EQ(in_place.size(), size_t{keys}) << "mixed " << mixed;
    EXPECT_EQ(in_place.approx_bytes(), one_by_one.approx_bytes()) << "mixed " << mixed;
    EXPECT_EQ(contents(in_place), contents(one_by_one)) << "mixed " << mixed;
  }
}

// A batch applied at once leaves what inserting its entries one by one
// leaves: unsorted keys, a key staged twice (the later one wins), tombstones,
// keys replaced from an earlier batch; the memtable it started from is
// unchanged.
TEST(Memtable, BatchInsertEqualsInsertsInOrder) {
  Memtable one_by_one;
  Memtable batched;
  // The same batches applied in place; every other round a copy (as a
  // snapshot holds one) shares its tree while it is edited.
  Memtable in_place;
  uint64_t lsn = 0;
  for (int round = 0; round < 6; ++round) {
    std::vector<PendingInsert> batch;
    for (int i = 0; i < 40; ++i) {
      const uint8_t n = static_cast<uint8_t>((i * 37 + round * 11) % 50);
      MemKey key = i % 3 == 0 ? MemKey::edge("KNOWS", id_of(n), id_of(n + 1)) : MemKey::node(i % 2 ? "P" : "Q", id_of(n));
      std::optional<Bytes> payload;
      if (i % 5 != 0) payload = Bytes::copy_of(std::string(static_cast<size_t>(i % 9), 'x'));
      batch.push_back(PendingInsert{std::move(key), ++lsn, std::move(payload)});
    }
    if (round % 2 == 0) batch.push_back(batch.front());  // the same key again, later
    if (round == 5) {  // already in key order, each key once
      std::sort(batch.begin(), batch.end(), [](const PendingInsert& a, const PendingInsert& b) { return a.key < b.key; });
      batch.erase(std::unique(batch.begin(), batch.end(),
                              [](const PendingInsert& a, const PendingInsert& b) { return a.key == b.key; }),
                  batch.end());
    }
    const std::vector<std::pair<MemKey, MemValue>> before = contents(batched);
    const uint64_t before_bytes = batched.approx_bytes();
    Memtable next = batched.with_inserts(batch);
    EXPECT_EQ(contents(batched), before);
    EXPECT_EQ(batched.approx_bytes(), before_bytes);
    batched = std::move(next);
    for (const PendingInsert& p : batch) one_by_one.insert(p.key, p.lsn, p.payload);
    EXPECT_EQ(contents(batched), contents(one_by_one)) << "round " << round;
    EXPECT_EQ(batched.approx_bytes(), one_by_one.approx_bytes()) << "round " << round;
    EXPECT_EQ(batched.size(), one_by_one.size());

    const std::optional<Memtable> held = round % 2 ? std::optional<Memtable>(in_place) : std::nullopt;
    const std::vector<std::pair<MemKey, MemValue>> held_before = contents(in_place);
    std::vector<PendingInsert> moved = batch;
    in_place.apply(std::span(moved));
    EXPECT_EQ(contents(in_place), contents(one_by_one)) << "round " << round;
    EXPECT_EQ(in_place.approx_bytes(), one_by_one.approx_bytes()) << "round " << round;
    EXPECT_EQ(in_place.size(), one_by_one.size());
    if (held) {
      EXPECT_EQ(contents(*held), held_before) << "round " << round;
    }
  }
}

// key_order against a model (each key's last position, in key order), for
// batches of one label, of one edge type, and of mixed labels, types and
// kinds (a label that is a prefix of another, ids equal in their first
// half), each in random order with repeated keys, and already sorted.
TEST(Memtable, KeyOrderOfABatch) {
  std::mt19937 rng(9);
  auto id = [&rng](int i) {
    NodeId::Bytes b{};
    b[0] = static_cast<uint8_t>(i % 3);  // many ids share their first half
    b[8] = static_cast<uint8_t>(i / 7);
    b[15] = static_cast<uint8_t>(rng() % 4);
    return NodeId(b);
  };
  struct Case {
    const char* name;
    std::function<MemKey(int)> key;
  };
  const Case cases[] = {
      {"one label", [&](int i) { return MemKey::node("Person", id(i)); }},
      {"one edge type", [&](int i) { return MemKey::edge("KNOWS", id(i), id(i + 1)); }},
      {"labels", [&](int i) { return MemKey::node(i % 4 ? "P" : "Pe", id(i)); }},
      {"one label, then an edge", [&](int i) { return i == 300 ? MemKey::edge("P", id(i), id(i)) : MemKey::node("P", id(i)); }},
      {"edge types", [&](int i) { return MemKey::edge(i % 5 ? "K" : "J", id(i), id(i / 2)); }},
  };
  for (const Case& c : cases) {
    for (bool sorted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sorted ? ", sorted" : ""));
      std::vector<PendingInsert> batch;
      for (int i = 0; i < 600; ++i) batch.push_back(PendingInsert{c.key(i), static_cast<uint64_t>(i), std::nullopt});
      if (sorted) {
        std::sort(batch.begin(), batch.end(), [](const PendingInsert& a, const PendingInsert& b) { return a.key < b.key; });
        batch.erase(std::unique(batch.begin(), batch.end(),
                                [](const PendingInsert& a, const PendingInsert& b) { return a.key == b.key; }),
                    batch.end());
      } else {
        std::shuffle(batch.begin(), batch.end(), rng);
      }
      std::map<MemKey, size_t> last;
      for (size_t i = 0; i < batch.size(); ++i) last[batch[i].key] = i;
      std::vector<size_t> expected;
      for (const auto& [key, pos] : last) expected.push_back(pos);
      ASSERT_LT(expected.size(), sorted ? 601u : 600u);
      EXPECT_EQ(Memtable::key_order(batch), expected);
    }
  }
}

// A batch applied so that it can be taken back, then taken back: the
// memtable holds what it held before (entries and approx_bytes) and the
// inserts their payloads again, for a small batch and for one large enough
// to be applied by several threads; new keys, replaced ones, tombstones, a
// key staged twice; with and without a copy sharing the tree. Applying the
// inserts again then gives what inserting them one by one gives.
TEST(Memtable, ABatchTakenBackLeavesTheMemtableAsItWas) {
  struct Case {
    const char* name;
    int size;
    bool held;
  };
  const Case cases[] = {{"small", 60, false}, {"small, copy held", 60, true},
                        {"large", 3 * int{MemtableEntries::kParallelItems}, false},
                        {"large, copy held", 3 * int{MemtableEntries::kParallelItems}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memtable base;
    uint64_t lsn = 0;
    for (int i = 0; i < 2 * c.size; i += 2) {
      const uint8_t hi = static_cast<uint8_t>(i / 256);
      const uint8_t lo = static_cast<uint8_t>(i % 256);
      base.insert(MemKey::node("P", id_of(hi, lo)), ++lsn, Bytes::copy_of("{\"n\":" + std::to_string(i) + "}"));
      base.insert(MemKey::edge("K", id_of(hi, lo), id_of(lo, hi)), ++lsn, std::nullopt);
    }
    const std::vector<std::pair<MemKey, MemValue>> before = contents(base);
    const uint64_t before_bytes = base.approx_bytes();

    // Every other key of the batch is new; every fifth a tombstone.
    std::vector<PendingInsert> batch;
    for (int i = 0; i < c.size; ++i) {
      const uint8_t hi = static_cast<uint8_t>(i / 256);
      const uint8_t lo = static_cast<uint8_t>(i % 256);
      std::optional<Bytes> payload;
      if (i % 5 != 0) payload = Bytes::copy_of(std::string(static_cast<size_t>(i % 13), 'y'));
      MemKey key = i % 3 == 0 ? MemKey::edge("K", id_of(hi, lo), id_of(lo, hi)) : MemKey::node("P", id_of(hi, lo));
      batch.push_back(PendingInsert{std::move(key), ++lsn, std::move(payload)});
    }
    batch.push_back(PendingInsert{batch[1].key, ++lsn, Bytes::copy_of("again")});
    std::reverse(batch.begin(), batch.end());
    const std::vector<PendingInsert> staged = batch;
    Memtable expected = base;
    for (const PendingInsert& p : staged) expected.insert(p.key, p.lsn, p.payload);

    Memtable m = base;
    if (!c.held) base = Memtable();
    Memtable::Applied applied = m.apply_reversibly(std::span(batch));
    EXPECT_EQ(contents(m), contents(expected));
    EXPECT_EQ(m.approx_bytes(), expected.approx_bytes());
    m.revert(std::span(batch), std::move(applied));
    EXPECT_EQ(contents(m), before);
    EXPECT_EQ(m.size(), before.size());
    EXPECT_EQ(m.approx_bytes(), before_bytes);
    if (c.held) {
      EXPECT_EQ(contents(base), before);
    }
    ASSERT_EQ(batch.size(), staged.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].key, staged[i].key) << i;
      EXPECT_EQ(batch[i].lsn, staged[i].lsn) << i;
      EXPECT_EQ(batch[i].payload, staged[i].payload) << i;
    }
    m.apply(std::span(batch));
    EXPECT_EQ(contents(m), contents(expected));
    EXPECT_EQ(m.approx_bytes(), expected.approx_bytes());
  }
}

// A batch applied in place leaves what inserting its entries one by one
// leaves, on random keys: into an empty memtable, with every key new, every
// key replaced, new and replaced keys interleaved, and keys staged twice
// (the later one wins); each small and large enough to be applied by
// several threads; a copy taken before (as a snapshot holds one) keeps what
// it held. Afterwards each applied insert holds the value it replaced
// (nothing for a new key) and an insert staged before another of its key is
// unchanged.
TEST(Memtable, ABatchAppliedInPlaceEqualsSingleInserts) {
  enum class Keys { NoneBefore, AllNew, AllReplaced, Interleaved, Twice };
  struct Case {
    const char* name;
    Keys keys;
  };
  const Case cases[] = {{"empty memtable", Keys::NoneBefore},
                        {"all new", Keys::AllNew},
                        {"all replaced", Keys::AllReplaced},
                        {"interleaved", Keys::Interleaved},
                        {"keys staged twice", Keys::Twice}};
  std::mt19937_64 rng(21);
  auto random_id = [&rng] {
    NodeId::Bytes b{};
    for (auto& byte : b) byte = static_cast<uint8_t>(rng());
    return NodeId(b);
  };
  for (const Case& c : cases) {
    for (const size_t size : {size_t{50}, 4 * MemtableEntries::kParallelItems}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size));
      // The keys already in the memtable (none for an empty one).
      std::vector<MemKey> held;
      Memtable base;
      uint64_t lsn = 0;
      if (c.keys != Keys::NoneBefore) {
        for (size_t i = 0; i < size; ++i) {
          MemKey key = i % 4 == 0 ? MemKey::edge("K", random_id(), random_id()) : MemKey::node("P", random_id());
          base.insert(key, ++lsn, Bytes::copy_of("old" + std::to_string(i)));
          held.push_back(std::move(key));
        }
      }
      std::vector<PendingInsert> batch;
      for (size_t i = 0; i < size; ++i) {
        const bool replace = c.keys == Keys::AllReplaced || (c.keys == Keys::Interleaved && i % 2 == 0) ||
                             (c.keys == Keys::Twice && i % 3 == 0);
        MemKey key = replace ? held[rng() % held.size()] : MemKey::node("P", random_id());
        std::optional<Bytes> payload;
        if (i % 7 != 0) payload = Bytes::copy_of("new" + std::to_string(i));
        batch.push_back(PendingInsert{std::move(key), 0, std::move(payload)});
      }
      if (c.keys == Keys::Twice) {
        for (size_t i = 0; i < size; i += 5) batch.push_back(PendingInsert{batch[i].key, 0, Bytes::copy_of("again")});
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      for (PendingInsert& p : batch) p.lsn = ++lsn;

      Memtable expected = base;
      std::map<MemKey, size_t> last;  // the position applied for each key
      for (size_t i = 0; i < batch.size(); ++i) {
        expected.insert(batch[i].key, batch[i].lsn, batch[i].payload);
        last[batch[i].key] = i;
      }
      const std::vector<PendingInsert> staged = batch;
      const std::vector<std::pair<MemKey, MemValue>> before = contents(base);
      Memtable m = base;  // `base` is the copy held
      m.apply(std::span(batch));
      EXPECT_EQ(contents(m), contents(expected));
      EXPECT_EQ(m.approx_bytes(), expected.approx_bytes());
      EXPECT_EQ(m.size(), expected.size());
      EXPECT_EQ(contents(base), before);
      for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].key, staged[i].key) << i;
        if (last[staged[i].key] != i) {
          EXPECT_EQ(batch[i].lsn, staged[i].lsn) << i;
          EXPECT_EQ(batch[i].payload, staged[i].payload) << i;
          continue;
        }
        const MemValue* old = Memtable::get(base.entries(), staged[i].key);
        if (old == nullptr) {
          EXPECT_FALSE(batch[i].payload.has_value()) << i;
        } else {
          EXPECT_EQ(batch[i].lsn, old->lsn) << i;
          EXPECT_EQ(batch[i].payload, old->payload) << i;
        }
      }
    }
  }
}

// ---- The memtable image ----

Memtable sample() {
  Memtable m;
  m.insert(MemKey::node("Person", id_of(1)), 5, Bytes::copy_of("{\"properties\":{}}"));
  m.insert(MemKey::node("Person", id_of(2)), 6, std::nullopt);
  m.insert(MemKey::edge("KNOWS", id_of(1), id_of(2)), 7, Bytes::copy_of("{}"));
  m.insert(MemKey::edge("KNOWS", id_of(2), id_of(1)), 8, std::nullopt);
  return m;
}

// A reader that knows only the first layout's head: version, lsn, count,
// then the entries; it looks at nothing after the last entry. Returns the
// entries and where they end.
struct PlainImage {
  uint32_t version = 0;
  uint64_t lsn = 0;
  std::vector<std::pair<MemKey, MemValue>> entries;
  size_t end = 0;
};
PlainImage plain_decode(std::string_view s) {
  PlainImage out;
  size_t at = 0;
  auto u32 = [&] { at += 4; return static_cast<uint32_t>(get_le(s, at - 4, 4)); };
  auto u64 = [&] { at += 8; return get_le(s, at - 8, 8); };
  auto text = [&] { const uint64_t n = u64(); at += n; return std::string(s.substr(at - n, n)); };
  auto id = [&] {
    EXPECT_EQ(u64(), 16u);
    at += 16;
    return NodeId::from_bytes(reinterpret_cast<const uint8_t*>(s.data() + at - 16));
  };
  out.version = u32();
  out.lsn = u64();
  const uint64_t count = u64();
  for (uint64_t i = 0; i < count; ++i) {
    std::optional<MemKey> key;
    if (u32() == 0) {
      std::string label = text();
      key = MemKey::node(std::move(label), id());
    } else {
      std::string type = text();
      const NodeId src = id();
      key = MemKey::edge(std::move(type), src, id());
    }
    MemValue value;
    value.lsn = u64();
    if (u32() == 0) value.payload = Bytes::copy_of(text());
    out.entries.emplace_back(std::move(*key), std::move(value));
  }
  out.end = at;
  return out;
}

std::vector<std::pair<MemKey, MemValue>> entries_of(const Memtable& m) {
  std::vector<std::pair<MemKey, MemValue>> out;
  m.entries().for_each([&](const MemKey& k, const MemValue& v) { out.emplace_back(k, v); });
  return out;
}

TEST(Memtable, EntriesOfOneLabelOrTypeShareOneText) {
  // Every key comes with a text of its own; the memtable keeps one per
  // label or edge type, whichever way the entries went in.
  auto staged = [](const std::string& label, const std::string& type, uint8_t first) {
    std::vector<PendingInsert> inserts;
    for (uint8_t i = 0; i < 6; ++i) {
      inserts.push_back(PendingInsert{MemKey::node(std::string(label), id_of(first + i)), 1u + i, Bytes::copy_of("{}")});
      inserts.push_back(
          PendingInsert{MemKey::edge(std::string(type), id_of(first + i), id_of(i)), 1u + i, std::nullopt});
    }
    return inserts;
  };
  Memtable m;
  m.insert(MemKey::node("Person", id_of(0xf0)), 1, std::nullopt);
  std::vector<PendingInsert> batch = staged("Person", "KNOWS", 0);
  m.apply(std::span(batch));
  std::vector<PendingInsert> more = staged("Tag", "KNOWS", 0x40);
  m = m.with_inserts(more);
  std::map<std::string, std::vector<Name>> names;
  m.entries().for_each([&](const MemKey& k, const MemValue&) { names[k.name().str()].push_back(k.name()); });
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names["Person"].size(), 7u);
  EXPECT_EQ(names["Tag"].size(), 6u);
  EXPECT_EQ(names["KNOWS"].size(), 12u);
  for (const auto& [text, of_text] : names) {
    for (const Name& name : of_text) EXPECT_TRUE(name.shares_text(of_text.front())) << text;
  }
  // Lookups with a text of their own still find the entries.
  EXPECT_NE(m.get(MemKey::node("Person", id_of(3))), nullptr);
  EXPECT_NE(m.get(MemKey::edge("KNOWS", id_of(0x43), id_of(3))), nullptr);
  EXPECT_EQ(m.get(MemKey::node("Persons", id_of(3))), nullptr);
}

TEST(MemtableSnapshot, RoundTripsWithItsCoverage) {
  const Memtable m = sample();
  const Bytes image = encode_memtable_snapshot(8, 3, m.entries());
  // Head 20; node upsert 4+8+6+8+16 +8 +4+8+17; node tombstone 4+8+6+8+16 +8 +4;
  // edge upsert 4+8+5+2*24 +8 +4+8+2; edge tombstone 4+8+5+2*24 +8 +4; wal_seq 8,
  // checksum 4.
  const uint64_t expected = 20 + (42 + 8 + 29) + (42 + 8 + 4) + (65 + 8 + 14) + (65 + 8 + 4) + 8 + 4;
  EXPECT_EQ(image.size(), expected);
  EXPECT_EQ(memtable_snapshot_size(m.entries()), expected);

  // Both layouts read back the same.
  for (const std::string& bytes : {std::string(image.view()), seq_first_layout(image.view())}) {
    auto decoded = decode_memtable_snapshot(Bytes::copy_of(bytes));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->header.version, get_le(bytes, 0, 4));
    EXPECT_EQ(decoded->header.lsn, 8u);
    EXPECT_EQ(decoded->header.wal_seq, 3u);
    EXPECT_EQ(decoded->header.count, 4u);
    ASSERT_TRUE(decoded->memtable.has_value());
    EXPECT_EQ(entries_of(*decoded->memtable), entries_of(m));
    EXPECT_EQ(decoded->memtable->approx_bytes(), m.approx_bytes());
  }
}

TEST(MemtableSnapshot, TheHeadIsVersionLsnCountAndTheEntriesFollowIt) {
  // A reader of the first layout decodes an image of today whole: the head
  // and every entry where it expects them, then the version it does not load.
  const Memtable m = sample();
  const std::string image(encode_memtable_snapshot(8, 3, m.entries()).view());
  const PlainImage plain = plain_decode(image);
  EXPECT_EQ(plain.version, kMemtableSnapshotVersion);
  EXPECT_NE(plain.version, 1u);
  EXPECT_EQ(plain.lsn, 8u);
  EXPECT_EQ(plain.entries, entries_of(m));
  // After the last entry: wal_seq, then the checksum of everything before it.
  ASSERT_EQ(plain.end, image.size() - 12);
  EXPECT_EQ(get_le(image, plain.end, 8), 3u);
  EXPECT_EQ(get_le(image, plain.end + 8, 4), crc32_ieee(0, image.data(), image.size() - 4));

  const std::string empty(encode_memtable_snapshot(0, 1, Memtable().entries()).view());
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_TRUE(plain_decode(empty).entries.empty());
  EXPECT_EQ(plain_decode(empty).end, 20u);
}

TEST(MemtableSnapshot, DamagedImagesFailWithTheDecoderMessage) {
  Memtable one;
  one.insert(MemKey::node("P", id_of(1)), 1, Bytes::copy_of("{}"));
  const std::string today(encode_memtable_snapshot(1, 1, one.entries()).view());
  struct Layout {
    const char* name;
    std::string good;
    size_t count_at;  // offset of the count
    size_t e;         // offset of the first entry
    size_t seq_at;    // offset of wal_seq
  };
  // Offsets from the first entry `e`: key variant e, label length e+4,
  // label e+12, id length e+13, id e+21..e+36, lsn e+37, op e+45, payload
  // length e+49.
  const std::string earlier = seq_first_layout(today);
  for (const Layout& layout :
       {Layout{"current", today, 12, 20, today.size() - 12}, Layout{"seq first", earlier, 20, 28, 12}}) {
    SCOPED_TRACE(layout.name);
    const std::string& good = layout.good;
    const size_t e = layout.e;
    struct Case {
      const char* name;
      std::string bytes;
      std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"19 bytes", good.substr(0, 19), "io error: unexpected end of file"});
    cases.push_back({"entry cut short", good.substr(0, good.size() - 1),
                     "io error: unexpected end of file"});
    {
      std::string s = good;
      put_le(s, e, 2, 4);
      cases.push_back({"key variant 2", s,
                       "invalid value: integer `2`, expected variant index 0 <= i < 2"});
    }
    {
      std::string s = good;
      put_le(s, e + 45, 7, 4);
      cases.push_back({"op variant 7", s,
                       "invalid value: integer `7`, expected variant index 0 <= i < 2"});
    }
    {
      std::string s = good;
      put_le(s, e + 13, 15, 8);
      cases.push_back({"id of 15 bytes", s,
                       "UUID parsing failed: invalid length: expected 16 bytes, found 15"});
    }
    {
      std::string s = good;
      s[e + 12] = '\xff';
      cases.push_back({"label not UTF-8", s, "invalid utf-8 sequence in label"});
    }
    {
      std::string s = good;
      put_le(s, e + 49, UINT64_MAX, 8);
      cases.push_back({"payload length beyond the data", s, "io error: unexpected end of file"});
    }
    {
      // A huge count must not reserve anything: the entries simply run out.
      std::string s = good;
      put_le(s, layout.count_at, UINT64_MAX, 8);
      cases.push_back({"count beyond the data", s, "io error: unexpected end of file"});
    }
    {
      // Entries that still decode: the checksum tells.
      std::string s = good;
      s[e + 57] ^= 0x04;
      cases.push_back({"payload byte flipped", s, "checksum mismatch"});
    }
    {
      std::string s = good;
      s[4] ^= 0x01;
      cases.push_back({"lsn flipped", s, "checksum mismatch"});
    }
    {
      std::string s = good;
      s[layout.seq_at] ^= 0x01;
      cases.push_back({"wal_seq flipped", s, "checksum mismatch"});
    }
    for (const Case& c : cases) {
      auto decoded = decode_memtable_snapshot(Bytes::copy_of(c.bytes));
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error(), c.message) << c.name;
    }
  }
}

TEST(MemtableSnapshot, OtherVersionsAreNotDecoded) {
  for (uint32_t version : {0u, 1u, 2u, 5u}) {
    std::string s(encode_memtable_snapshot(1, 1, sample().entries()).view());
    put_le(s, 0, version, 4);
    auto decoded = decode_memtable_snapshot(Bytes::copy_of(s));
    ASSERT_TRUE(decoded.ok()) << version;
    EXPECT_EQ(decoded->header.version, version);
    EXPECT_FALSE(decoded->memtable.has_value()) << version;
  }
}

}  // namespace
}  // namespace zorbel

namespace zorbel {
namespace {

// The entries of `entries` from the first key not below `key`, at most `n`.
std::vector<std::pair<MemKey, MemValue>> from_key(const MemtableEntries& entries, const MemKey& key, size_t n) {
  std::vector<std::pair<MemKey, MemValue>> out;
  for (auto c = entries.lower_bound(key); c.valid() && out.size() < n; c.next()) out.emplace_back(c.key(), c.value());
  return out;
}

// Large batches of keys the memtable does not hold, applied one after the
// other (as a load commits them), read as inserting their entries one by one
// does: every entry in order, each key found, walks from any key, size and
// approx_bytes; after each batch, after a small batch of new keys, and after
// a batch that replaces keys of earlier large ones. A copy taken between
// batches keeps what it held. A large batch taken back leaves the memtable
// and the inserts as they were.
TEST(Memtable, LargeBatchesOfNewKeysReadAsSingleInserts) {
  std::mt19937_64 rng(5);
  auto random_id = [&rng] {
    NodeId::Bytes b{};
    for (auto& byte : b) byte = static_cast<uint8_t>(rng());
    return NodeId(b);
  };
  Memtable m;
  Memtable expected;
  std::vector<MemKey> held;
  uint64_t lsn = 0;
  auto batch_of = [&](size_t size, bool replacing) {
    std::vector<PendingInsert> batch;
    for (size_t i = 0; i < size; ++i) {
      MemKey key = replacing                ? held[rng() % held.size()]
                   : i % 3 == 0              ? MemKey::edge(i % 2 ? "K" : "L", random_id(), random_id())
                                             : MemKey::node(i % 2 ? "P" : "Q", random_id());
      std::optional<Bytes> payload;
      if (i % 11 != 0) payload = Bytes::copy_of("v" + std::to_string(lsn));
      batch.push_back(PendingInsert{key, ++lsn, std::move(payload)});
      if (!replacing) held.push_back(std::move(key));
    }
    return batch;
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(contents(m), contents(expected));
    EXPECT_EQ(m.size(), expected.size());
    EXPECT_EQ(m.approx_bytes(), expected.approx_bytes());
    for (size_t i = 0; i < held.size(); i += 97) {
      const MemValue* got = m.get(held[i]);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *expected.get(held[i]));
    }
    EXPECT_EQ(m.get(MemKey::node("P", random_id())), nullptr);
    for (int probe = 0; probe < 20; ++probe) {
      const MemKey key = probe % 2 ? MemKey::node("P", random_id()) : MemKey::edge("K", random_id(), random_id());
      EXPECT_EQ(from_key(m.entries(), key, 5), from_key(expected.entries(), key, 5));
    }
  };
  auto apply = [&](std::vector<PendingInsert> batch) {
    for (const PendingInsert& p : batch) expected.insert(p.key, p.lsn, p.payload);
    m.apply(std::span(batch));
  };
  Memtable copy;
  std::vector<std::pair<MemKey, MemValue>> copied;
  for (size_t size : {5000, 4096, 9000, 4500, 4200, 12000}) {
    apply(batch_of(size, false));
    check("large batch of new keys");
    if (size == 9000) {
      copy = m;
      copied = contents(copy);
    }
  }
  EXPECT_EQ(contents(copy), copied);

  // A large batch taken back.
  {
    std::vector<PendingInsert> batch = batch_of(6000, false);
    held.erase(held.end() - static_cast<std::ptrdiff_t>(batch.size()), held.end());
    const std::vector<PendingInsert> staged = batch;
    const std::vector<std::pair<MemKey, MemValue>> before = contents(m);
    const uint64_t before_bytes = m.approx_bytes();
    const void* before_identity = m.entries().identity();
    Memtable::Applied applied = m.apply_reversibly(std::span(batch));
    EXPECT_NE(m.entries().identity(), before_identity);
    EXPECT_EQ(m.size(), before.size() + batch.size());
    m.revert(std::span(batch), std::move(applied));
    EXPECT_EQ(contents(m), before);
    EXPECT_EQ(m.approx_bytes(), before_bytes);
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].key, staged[i].key) << i;
      EXPECT_EQ(batch[i].payload, staged[i].payload) << i;
    }
  }
  check("large batch taken back");

  apply(batch_of(50, false));
  check("small batch of new keys");
  apply(batch_of(300, true));
  check("batch replacing keys");
  EXPECT_EQ(contents(copy), copied);
}

// A copy of the entries may put into its tree a key that one of the runs it
// shares holds: the copy then reads the new value, once, and the memtable
// keeps its own.
TEST(Memtable, ACopyReplacesARunsEntry) {
  Memtable m;
  std::vector<PendingInsert> batch;
  for (size_t i = 0; i < 2 * Memtable::kRunItems; ++i) {
    batch.push_back(PendingInsert{MemKey::node("P", id_of(static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256))),
                                  i + 1, Bytes::copy_of("old")});
  }
  m.apply(std::span(batch));
  const MemKey key = MemKey::node("P", id_of(3, 7));
  const std::vector<std::pair<MemKey, MemValue>> before = contents(m);

  MemtableEntries overlay = m.entries();
  const std::optional<MemValue> replaced = overlay.insert_or_assign(key, MemValue{99, Bytes::copy_of("new")});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->payload->view(), "old");
  EXPECT_EQ(overlay.find(key)->lsn, 99u);
  EXPECT_EQ(overlay.size(), before.size());
  std::vector<std::pair<MemKey, MemValue>> seen;
  overlay.for_each([&](const MemKey& k, const MemValue& v) { seen.emplace_back(k, v); });
  ASSERT_EQ(seen.size(), before.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, before[i].first);
    EXPECT_EQ(seen[i].second.lsn, before[i].first == key ? 99u : before[i].second.lsn);
  }
  EXPECT_EQ(from_key(overlay, key, 2).front().second.lsn, 99u);
  EXPECT_EQ(contents(m), before);
  EXPECT_NE(overlay.identity(), m.entries().identity());
}

}  // namespace
}  // namespace zorbel
