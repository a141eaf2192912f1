/*
 * Pins down the byte layout of a log segment, the decoder's message for each kind of damage, and
 * how segments are stored and listed by sequence number. The format tests work on bytes in memory:
 * encode makes a segment, a test patches it, refooter makes the footer checksum match again, and
 * decode_error gives the decoder's verdict. The store tests check that a sequence number can be
 * written only once and that listing takes the number from the file name.
 */
#include "storage/log/wal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "storage/store/local.h"
#include "storage/store/memory_store.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

Bytes B(std::string_view s) { return Bytes::copy_of(s); }

std::string encode(std::vector<WalRecord> records) { return encode_wal_segment(records).value().to_string(); }

// Rewrites the footer checksum so that only the damage under test shows.
std::string refooter(std::string seg) {
  // The checksum covers everything but the last 8 bytes, which are the footer: 4 of magic, then
  // the checksum itself, low byte first.
  uint32_t c = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(seg.data()), seg.size() - 8));
  for (int i = 0; i < 4; ++i) seg[seg.size() - 4 + i] = static_cast<char>(c >> (8 * i));
  return seg;
}

// Returns "ok" or the detail text alone, so one table can hold both outcomes; a failure must also
// be of kind Corrupted.
std::string decode_error(const std::string& seg, uint64_t seq = 7) {
  auto r = decode_wal_segment_bytes(seq, Bytes::copy_of(seg));
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  return r.error().as<StorageError::CorruptedV>()->detail;
}

TEST(WalSegment, Encoding) {
  // The standard check value of CRC-32, which shows that zlib's crc32 is the variant refooter
  // needs.
  EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);

  // With no records, 20 bytes of header and 8 of footer remain.
  std::string empty = encode({});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_EQ(empty.substr(0, 20), std::string("QVWL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
  EXPECT_EQ(empty.substr(20, 4), "QVEL");
  EXPECT_EQ(refooter(empty), empty);
  EXPECT_TRUE(decode_wal_segment_bytes(1, Bytes::copy_of(empty))->records.empty());

  // 47 is the empty 28 plus 16 bytes of record overhead and 3 of payload. The count stands at byte
  // 8, the first lsn at 12 and the record's payload length at 20, each little-endian.
  std::string one = encode({{5, B("abc")}});
  ASSERT_EQ(one.size(), 47u);
  EXPECT_EQ(one.substr(8, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(one.substr(12, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(one.substr(20, 4), std::string("\x03\0\0\0", 4));

  Bytes data = encode_wal_segment(std::vector<WalRecord>{{5, B("abc")}, {6, B("")}, {9, B("xyz!")}}).value();
  EXPECT_EQ(data.size(), 28u + 19 + 16 + 20);
  auto back = decode_wal_segment_bytes(3, data);
  ASSERT_TRUE(back.ok());
  // This is the sequence number passed to the decoder, not one more.
  EXPECT_EQ(back->next_seq, 3u);
  ASSERT_EQ(back->records.size(), 3u);
  EXPECT_EQ(back->records[0].lsn, 5u);
  EXPECT_EQ(back->records[0].payload.view(), "abc");
  EXPECT_EQ(back->records[1].payload.view(), "");
  EXPECT_EQ(back->records[2].lsn, 9u);
  EXPECT_EQ(back->records[2].payload.view(), "xyz!");
  // Payloads are views into the fetched bytes.
  EXPECT_GE(back->records[2].payload.data(), data.data());
  EXPECT_LE(back->records[2].payload.data() + 4, data.data() + data.size());
}

TEST(WalSegment, EveryCorruptionHasItsDetail) {
  // Here the record starts at byte 20, its payload at 36 and the footer at 39. A declared length
  // of 8 therefore falls 5 short, and a count of 2 finds no bytes for record 1.
  const std::string one = encode({{5, B("abc")}});
  auto with = [](std::string s, size_t at, std::string bytes) { return s.replace(at, bytes.size(), bytes); };
  struct Case {
    std::string name, bytes, detail;
  } cases[] = {
      {"short", std::string(27, 'x'), "buffer too short (27 bytes)"},
      {"footer magic beats header", std::string(28, 'x'), "footer magic mismatch"},
      {"header magic", refooter(with(one, 0, "QVWX")), "header magic mismatch"},
      {"version", refooter(with(one, 4, std::string("\x01\0", 2))), "unsupported WAL format version 1"},
      {"reserved is not checked", refooter(with(one, 6, "\x07")), "ok"},
      {"first lsn is not checked", refooter(with(one, 12, "\x09")), "ok"},
      {"count beyond records", refooter(with(one, 8, std::string("\x02", 1))), "truncated record at index 1"},
      {"huge count", refooter(with(one, 8, "\xff\xff\xff\xff")), "truncated record at index 1"},
      {"payload short", refooter(with(one, 20, std::string("\x08\0\0\0", 4))), "payload short by 5 bytes at record 0"},
      {"trailing", refooter(one.substr(0, 39) + "xyz" + one.substr(39)), "3 trailing bytes after records"},
      {"record crc", refooter(with(one, 36, "b")), ""},
  };
  for (auto& c : cases) {
    std::string got = decode_error(c.bytes);
    // An empty detail marks the message that carries two checksums; only its fixed parts are
    // compared.
    if (c.detail.empty()) {
      EXPECT_TRUE(got.starts_with("record 0 crc mismatch: declared 0x")) << got;
      EXPECT_NE(got.find(", actual 0x"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.detail) << c.name;
    }
  }
  // The footer check comes first: any damaged byte before it is a footer
  // checksum mismatch.
  for (size_t i = 0; i + 8 < one.size(); ++i) {
    // A single flipped bit always changes a CRC-32, and the footer is not recomputed here.
    std::string bad = one;
    bad[i] ^= 0x40;
    EXPECT_TRUE(decode_error(bad).starts_with("footer crc mismatch: declared 0x")) << i;
  }
  auto r = decode_wal_segment_bytes(7, Bytes::copy_of(std::string(28, 'x')));
  EXPECT_EQ(r.error().to_string(), "corrupted artefact at wal#7: footer magic mismatch");
}

class WalStore : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the store: true for a local directory, false for memory.
  void SetUp() override {
    if (GetParam()) {
      ns.store = LocalFileObjectStore::open(tmp.path(), tmp.path()).value();
    } else {
      ns.store = std::make_shared<MemoryObjectStore>();
    }
  }
  // Declared before ns, so it is destroyed after ns has let go of the store opened on its path.
  testing::TempDir tmp;
  NamespaceStore ns{nullptr, "", "acme"};
};

TEST_P(WalStore, WriteReadAndRace) {
  WalBatch batch{{{1, B("a")}, {2, B("bc")}}, 7};
  auto key = write_wal_segment(ns, batch);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(key->text(), "acme/wal/0000000000000007.wal");
  auto back = decode_wal_segment(ns, 7);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->records.size(), 2u);

  // Same sequence number, other content: the write must fail and the first segment stay, which lsn
  // 1 rather than 9 shows below.
  WalBatch other{{{9, B("zzz")}}, 7};
  auto again = write_wal_segment(ns, other);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "precondition failed: WAL segment 7 already exists; another writer raced ahead");
  EXPECT_EQ(decode_wal_segment(ns, 7)->records[0].lsn, 1u);

  auto missing = decode_wal_segment(ns, 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_P(WalStore, ListingGoesByFileName) {
  for (auto name : {"wal/0000000000000002.wal", "wal/1.wal", "wal/notes.txt", "wal/0000000000000003.WAL",
                    "wal/sub/0000000000000004.wal", "walrus/0000000000000009.wal"}) {
    ASSERT_TRUE(ns.store->put(namespace_path(ns, {name}), B("x"), {}).ok());
  }
  auto listed = list_wal_segments(ns);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::vector<uint64_t> seqs;
  for (auto& [path, seq] : *listed) seqs.push_back(seq);
  // Sorted by number, not by path: as text, 0000000000000002.wal would come before 1.wal. Nested
  // folders count, while another extension, an upper-case .WAL and the sibling folder walrus do
  // not.
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ((*listed)[2].first.text(), "acme/wal/sub/0000000000000004.wal");

  // A name that holds no number is not a segment: it is skipped, and the
  // namespace stays openable.
  ASSERT_TRUE(ns.store->put(namespace_path(ns, {"wal", "zz.wal"}), B("x"), {}).ok());
  auto stray = list_wal_segments(ns);
  ASSERT_TRUE(stray.ok()) << stray.error().to_string();
  EXPECT_EQ(stray->size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, WalStore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Local" : "Memory"; });

TEST(WalListing, FileNamesThatAreNotNumbers) {
  NamespaceStore ns{std::make_shared<MemoryObjectStore>(), "", "acme"};
  for (auto name : {"+1f.wal", "ABC.wal", "ffffffffffffffff.wal"}) {
    ASSERT_TRUE(ns.store->put(namespace_path(ns, {"wal", name}), B("x"), {}).ok());
  }
  auto ok = list_wal_segments(ns);
  ASSERT_TRUE(ok.ok());
  // Names are read as hexadecimal in either case, with one leading plus allowed, so +1f is 31.
  // Sixteen f digits give the largest value that fits.
  EXPECT_EQ((*ok)[0].second, 0x1fu);
  EXPECT_EQ((*ok)[1].second, 0xabcu);
  EXPECT_EQ((*ok)[2].second, UINT64_MAX);
  // Each bad name sits beside a valid segment 5, which must be the sole result. The name with 17
  // digits would be 2^64, one more than fits.
  for (auto name : {".wal", "+.wal", "-1.wal", "1x.wal", "10000000000000000.wal", "++1.wal",
                    "copy of 0000000000000001.wal", "0000000000000001 (1).wal"}) {
    NamespaceStore one{std::make_shared<MemoryObjectStore>(), "", "acme"};
    ASSERT_TRUE(one.store->put(namespace_path(one, {"wal", name}), B("x"), {}).ok());
    ASSERT_TRUE(one.store->put(namespace_path(one, {"wal", "0000000000000005.wal"}), B("x"), {}).ok());
    auto r = list_wal_segments(one);
    ASSERT_TRUE(r.ok()) << name;
    ASSERT_EQ(r->size(), 1u) << name;
    EXPECT_EQ((*r)[0].second, 5u) << name;
  }
}

}  // namespace
}  // namespace zorbel
