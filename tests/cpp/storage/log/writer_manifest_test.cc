// Taking a namespace's manifest at open: every contender of racing opens
// succeeds, and a namespace whose pointer or current body is missing is
// refused with the missing object named, never opened empty.
#include "storage/log/writer_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/xxh3.h"
#include "storage/hooked_store.h"
#include "storage/store/memory_store.h"

namespace zorbel {
namespace {

using SK = StorageError::Kind;

class WriterManifest : public ::testing::Test {
 protected:
  // Opens once and commits one log segment, as a first writer would.
  void write_history() {
    auto opened = take_writer_manifest(raw);
    ASSERT_TRUE(opened.ok());
    Manifest next = next_manifest(opened->handle.manifest, opened->writer_id);
    next.wal_segments.push_back({1, wal_segment_key(raw, 1).text(), 1});
    ASSERT_TRUE(commit_manifest(raw, {opened->writer_id, opened->epoch}, opened->handle, next).ok());
    ASSERT_TRUE(mem->put(wal_segment_key(raw, 1), Bytes::copy_of("segment"), {}).ok());
  }
  ManifestHandle current() { return load_manifest(raw).value(); }

  std::shared_ptr<MemoryObjectStore> mem = std::make_shared<MemoryObjectStore>();
  std::shared_ptr<testing::HookedStore> hooked = std::make_shared<testing::HookedStore>(mem);
  NamespaceStore ns{hooked, "", "acme"};  // what the code under test uses
  NamespaceStore raw{mem, "", "acme"};    // what the test and its rivals use
};

TEST_F(WriterManifest, RacingOpensAllSucceed) {
  struct Case {
    const char* name;
    bool existing;  // the namespace was opened before
    int rival_at;   // the put before which a rival open runs, whole
  };
  for (const Case& c : {Case{"rival bootstraps before our genesis body", false, 0},
                        Case{"rival bootstraps before our pointer", false, 1},
                        Case{"rival claims before our claim body", true, 0},
                        Case{"rival claims before our pointer swap", true, 1}}) {
    mem = std::make_shared<MemoryObjectStore>();
    hooked = std::make_shared<testing::HookedStore>(mem);
    ns.store = hooked;
    raw.store = mem;
    if (c.existing) {
      ASSERT_TRUE(take_writer_manifest(raw).ok()) << c.name;
    }
    Epoch rival_epoch = 0;
    hooked->before_put = [&](int index, const ObjectPath&, const PutOptions&) {
      if (index != c.rival_at) return;
      auto rival = take_writer_manifest(raw);
      ASSERT_TRUE(rival.ok()) << c.name;
      rival_epoch = rival->epoch;
    };
    auto mine = take_writer_manifest(ns);
    ASSERT_TRUE(mine.ok()) << c.name << ": " << mine.error().to_string();
    EXPECT_GT(mine->epoch, rival_epoch) << c.name;
    EXPECT_EQ(current().manifest.epoch, mine->epoch) << c.name;
    EXPECT_EQ(current().pointer, mine->handle.pointer) << c.name;
  }
}

TEST_F(WriterManifest, MissingPointerOverHistoryIsRefused) {
  write_history();
  ASSERT_TRUE(mem->delete_object(manifest_pointer_key(raw)).ok());
  for (int attempt = 0; attempt < 2; ++attempt) {  // and nothing is written
    auto opened = take_writer_manifest(ns);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(),
              "corrupted artefact at acme/manifest/current.json: the manifest pointer is missing, but the "
              "namespace holds 2 other object(s) (newest manifest body: acme/manifest/v0000000000000001.json); "
              "refusing to open it as an empty namespace");
    EXPECT_EQ(hooked->puts, 0);
  }
}

TEST_F(WriterManifest, OnlyTheGenesisBodyIsAnInterruptedBootstrap) {
  ASSERT_TRUE(take_writer_manifest(raw).ok());
  ASSERT_TRUE(mem->delete_object(manifest_pointer_key(raw)).ok());
  auto opened = take_writer_manifest(ns);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const ObjectPath genesis = manifest_body_key(raw, 0);
  EXPECT_EQ(opened->handle.pointer,
            (ManifestPointer{0, 0, genesis.text(), xxh3_64(mem->get(genesis)->bytes.span())}));
}

// A body that still reads after damage (a renamed key of an optional list
// reads as an unknown key, the list as empty) would open without the
// segments or files it lists, and the claim would install that loss: the
// checksum in the pointer refuses it before anything is written.
TEST_F(WriterManifest, DamagedCurrentBodyIsRefusedBeforeAnyWrite) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"wal_segments\"", "\"wal_sggments\""},
                                 {"\"ssts\"", "\"sqts\""}}) {
    SCOPED_TRACE(to);
    mem = std::make_shared<MemoryObjectStore>();
    hooked = std::make_shared<testing::HookedStore>(mem);
    ns.store = hooked;
    raw.store = mem;
    write_history();
    const ObjectPath body = manifest_body_key(raw, 1);
    std::string text = mem->get(body)->bytes.to_string();
    text.replace(text.rfind(from), from.size(), to);
    ASSERT_TRUE(mem->put(body, Bytes(text), {}).ok());
    ASSERT_TRUE(Manifest::from_json(text).ok());  // it still reads
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto opened = take_writer_manifest(ns);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind(), SK::Corrupted);
      EXPECT_TRUE(opened.error().to_string().starts_with(
          "corrupted artefact at acme/manifest/v0000000000000001.json: the body's XXH3-64 checksum is "))
          << opened.error().to_string();
      EXPECT_NE(opened.error().to_string().find(" but the pointer acme/manifest/current.json records "),
                std::string::npos);
      EXPECT_EQ(hooked->puts, 0);
    }
    EXPECT_EQ(mem->get(body)->bytes.to_string(), text);
  }
}

// Pointers written before bodies carried a checksum name them all the same.
TEST_F(WriterManifest, PointerWithoutAChecksumStillOpens) {
  write_history();
  ManifestPointer old = current().pointer;
  ASSERT_TRUE(old.manifest_xxhash3_64.has_value());
  old.manifest_xxhash3_64.reset();
  ASSERT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(old.to_json()), {}).ok());
  EXPECT_EQ(current().pointer, old);
  auto opened = take_writer_manifest(ns);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(opened->handle.manifest.version, 2u);
  EXPECT_EQ(opened->handle.manifest.wal_segments.size(), 1u);
  EXPECT_TRUE(current().pointer.manifest_xxhash3_64.has_value());
}

TEST_F(WriterManifest, MissingCurrentBodyIsNamed) {
  write_history();
  ASSERT_TRUE(mem->delete_object(manifest_body_key(raw, 1)).ok());
  auto opened = take_writer_manifest(ns);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), SK::Corrupted);
  EXPECT_EQ(opened.error().to_string(),
            "corrupted artefact at acme/manifest/v0000000000000001.json: the manifest body that the pointer "
            "acme/manifest/current.json names is missing");
  EXPECT_EQ(hooked->puts, 0);
}

}  // namespace
}  // namespace zorbel
