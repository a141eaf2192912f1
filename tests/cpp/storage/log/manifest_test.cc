// The manifest store's commit protocol: load, bootstrap, body, pointer swap,
// epoch claims and fencing, on the memory store, with competing writers run
// at exact moments through a hooked store.
#include "storage/log/manifest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/xxh3.h"
#include "storage/hooked_store.h"
#include "storage/store/memory_store.h"

namespace zorbel {
namespace {

using SK = StorageError::Kind;

// Fixture with two views of one memory store. Code under test works through ns, whose hooked store
// counts puts, records reads and can run a competing writer; set-up and checks go through raw or
// mem, so they neither trigger hooks nor shift the put indexes the tests rely on.
class ManifestStore : public ::testing::Test {
 protected:
  // Makes the current manifest the one of `version` and `epoch`, as a chain
  // of commits would have left it.
  ManifestHandle install(uint64_t version, Epoch epoch) {
    Manifest m;
    m.version = version;
    m.epoch = epoch;
    m.writer_id = new_uuid_v7();
    m.created_at = UtcTimestamp::now();
    // Body and pointer are put with default options, which replace what is there; a test may
    // install the same version twice with different epochs. Bodies of lower versions are not
    // created.
    write_body(m);
    // The pointer carries no checksum, so loading an installed manifest does not depend on one.
    // Pointers written by the code under test do carry it, as pointer_to_stored expects.
    ManifestPointer p{version, epoch, manifest_body_key(raw, version).text(), std::nullopt};
    EXPECT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
    // Loading after the puts gives a handle with the version tag of the pointer just written. A
    // later install changes the pointer and leaves this handle stale, which the race tests use.
    return load_manifest(raw).value();
  }
  void write_body(const Manifest& m) {
    EXPECT_TRUE(mem->put(manifest_body_key(raw, m.version), Bytes(m.to_json()), {}).ok());
  }
  // Builds the successor of base, with a version one higher and the given epoch, which may be a
  // wrong one on purpose. Its writer id is fresh and unrelated to the WriterIdentity a test passes
  // beside it.
  Manifest next_of(const ManifestHandle& base, Epoch epoch) {
    Manifest next = next_manifest(base.manifest, new_uuid_v7());
    next.epoch = epoch;
    return next;
  }
  // The pointer a writer installs for the stored body of `version`, with
  // the checksum of the bytes stored.
  ManifestPointer pointer_to_stored(uint64_t version, Epoch epoch) {
    const ObjectPath key = manifest_body_key(raw, version);
    // The body must already be stored, since the result of get is dereferenced without a check.
    // Hashing the stored bytes, not a manifest encoded again, ties the expected pointer to what is
    // really in the store.
    return {version, epoch, key.text(), xxh3_64(mem->get(key)->bytes.span())};
  }
  ManifestPointer current_pointer() {
    return ManifestPointer::from_json(mem->get(manifest_pointer_key(raw))->bytes.view()).value();
  }
  // An error of whatever kind from head counts as absent.
  bool exists(const ObjectPath& p) { return mem->head(p).ok(); }
  // Starts again on an empty store.
  void reset() {
    // Both namespaces hold their own shared pointers, so they must be pointed at the new stores
    // too; otherwise they would go on using the old objects. The new hooked store starts without
    // hooks, with no recorded reads and with its put count at 0.
    mem = std::make_shared<MemoryObjectStore>();
    hooked = std::make_shared<testing::HookedStore>(mem);
    ns.store = hooked;
    raw.store = mem;
  }

  // The declaration order matters: hooked is built from mem, and ns and raw from both, and members
  // are initialised in the order they are declared.
  std::shared_ptr<MemoryObjectStore> mem = std::make_shared<MemoryObjectStore>();
  std::shared_ptr<testing::HookedStore> hooked = std::make_shared<testing::HookedStore>(mem);
  NamespaceStore ns{hooked, "", "acme"};  // what the code under test uses
  NamespaceStore raw{mem, "", "acme"};    // what the test itself uses
};

TEST_F(ManifestStore, BootstrapWritesGenesisThenPointer) {
  NodeId writer = new_uuid_v7();
  std::vector<std::string> put_order;
  hooked->before_put = [&](int, const ObjectPath& p, const PutOptions&) { put_order.push_back(p.text()); };
  auto h = bootstrap_namespace(ns, writer);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  // The body must go first. A stop between the two puts then leaves a body without a pointer,
  // which a later bootstrap completes; the other order would leave a pointer naming a body that
  // does not exist.
  EXPECT_EQ(put_order, (std::vector<std::string>{"acme/manifest/v0000000000000000.json", "acme/manifest/current.json"}));
  EXPECT_EQ(h->pointer, pointer_to_stored(0, 0));
  EXPECT_EQ(h->manifest.version, 0u);
  EXPECT_EQ(h->manifest.epoch, 0u);
  EXPECT_EQ(h->manifest.writer_id, writer);
  EXPECT_TRUE(h->manifest.ssts.empty() && h->manifest.wal_segments.empty());
  EXPECT_EQ(load_manifest(raw)->manifest, h->manifest);

  // A second bootstrap names the genesis body and changes nothing.
  auto again = bootstrap_namespace(ns, new_uuid_v7());
  ASSERT_FALSE(again.ok());
  // The second bootstrap is turned away by name of the body it found, although the pointer exists
  // as well. The message that names the pointer belongs to the race where the pointer appears only
  // during the bootstrap.
  EXPECT_EQ(again.error().to_string(),
            "precondition failed: namespace 'acme' already bootstrapped: acme/manifest/v0000000000000000.json exists");
  EXPECT_EQ(load_manifest(raw)->manifest, h->manifest);
}

TEST_F(ManifestStore, InterruptedBootstrapIsCompleted) {
  Manifest genesis;
  genesis.writer_id = new_uuid_v7();
  genesis.created_at = UtcTimestamp::now();
  write_body(genesis);  // the body of version 0 and no pointer
  auto h = bootstrap_namespace(ns, new_uuid_v7());
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  // The body already stored is adopted as it is, with its own writer id and creation time; the id
  // passed to this bootstrap does not replace them.
  EXPECT_EQ(h->manifest, genesis);
  // The pointer's checksum therefore has to come from the bytes that were found.
  EXPECT_EQ(current_pointer(), pointer_to_stored(0, 0));
  EXPECT_TRUE(claim_epoch(ns).ok());
}

TEST_F(ManifestStore, TwoBootstrapsRacingOneWins) {
  // The second bootstrap finds the first one's body, and both race for the
  // pointer.
  NamespaceStore other{mem, "", "acme"};
  // Starting as an error makes the test fail at the check of first below if the hook never runs.
  StorageResult<ManifestHandle> first = Err(StorageError::invariant("not run"));
  hooked->before_put = [&](int index, const ObjectPath&, const PutOptions&) {
    // Put 0 of the outer bootstrap is the body and put 1 the pointer, so the inner one runs when
    // the body exists and the pointer does not. It uses the memory store directly and so does not
    // enter this hook again.
    if (index == 1) first = bootstrap_namespace(other, new_uuid_v7());
  };
  auto second = bootstrap_namespace(ns, new_uuid_v7());
  // The inner bootstrap wins although it began later: it finds the outer one's body and installs
  // the pointer before the outer pointer put goes through.
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "precondition failed: namespace 'acme' already bootstrapped: pointer exists");
}

TEST_F(ManifestStore, ClaimRaisesVersionAndEpoch) {
  install(3, 0);
  auto claim = claim_epoch(ns);
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_EQ(claim->epoch, 1u);
  EXPECT_EQ(claim->handle.manifest.version, 4u);
  EXPECT_EQ(claim->handle.manifest.epoch, 1u);
  // The id handed to the claimant is not the one in the manifest that made the claim. Code that
  // needs the claimant's id has to take it from claim->writer_id.
  EXPECT_NE(claim->handle.manifest.writer_id, claim->writer_id);
  EXPECT_EQ(current_pointer(), pointer_to_stored(4, 1));
  // The handle must carry the tag of the pointer as now stored, because the claimant's next commit
  // swaps the pointer on condition of that tag.
  EXPECT_EQ(claim->handle.pointer_tag, mem->head(manifest_pointer_key(raw))->tag);
}

TEST_F(ManifestStore, LoadRefusesWhatThePointerMustNotName) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  } cases[] = {
      {"body of another version",
       [&] {
         // A body that says version 4 is stored under the key of version 5. The pointer is right
         // about the path and records no checksum, so only the version inside the body can give
         // the mismatch away.
         Manifest m;
         m.version = 4;
         EXPECT_TRUE(mem->put(manifest_body_key(raw, 5), Bytes(m.to_json()), {}).ok());
         ManifestPointer p{5, 0, "acme/manifest/v0000000000000005.json", std::nullopt};
         EXPECT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
       },
       "corrupted artefact at acme/manifest/v0000000000000005.json: manifest version 4 does not match pointer "
       "version 5"},
      {"path of another version",
       [&] {
         // A readable body of version 4 does exist at the path the pointer names, so the refusal
         // comes from comparing the path with the expected key, not from a missing object.
         install(4, 0);
         ManifestPointer p{5, 0, "acme/manifest/v0000000000000004.json", std::nullopt};
         EXPECT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
       },
       "corrupted artefact at acme/manifest/current.json: manifest_path 'acme/manifest/v0000000000000004.json' is "
       "not the body of version 5 in this namespace ('acme/manifest/v0000000000000005.json')"},
      {"path outside the namespace",
       [&] {
         ManifestPointer p{1, 0, "../../etc/passwd", std::nullopt};
         EXPECT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
       },
       "corrupted artefact at acme/manifest/current.json: manifest_path '../../etc/passwd' is not the body of "
       "version 1 in this namespace ('acme/manifest/v0000000000000001.json')"},
      {"path of another namespace",
       [&] {
         ManifestPointer p{1, 0, "other/manifest/v0000000000000001.json", std::nullopt};
         EXPECT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
       },
       "corrupted artefact at acme/manifest/current.json: manifest_path 'other/manifest/v0000000000000001.json' "
       "is not the body of version 1 in this namespace ('acme/manifest/v0000000000000001.json')"},
  };
  for (auto& c : cases) {
    // Each case needs an empty store and an empty list of reads, or the bodies and reads of the
    // case before would count in this one.
    reset();
    c.arrange();
    auto r = load_manifest(ns);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    // The prefix of the case name selects this check. A wrong path must be refused before it is
    // used for a read, so the pointer is the only object touched; the first case has to read its
    // body to find the mismatch.
    if (c.name.starts_with("path")) {
      EXPECT_EQ(hooked->reads, std::vector<std::string>{"acme/manifest/current.json"}) << c.name;
    }
  }
}

TEST_F(ManifestStore, LoadRefusesABodyThatDoesNotMatchThePointersChecksum) {
  Manifest m;
  m.version = 2;
  // One log segment is recorded so that its loss can be seen once the body is damaged.
  m.wal_segments.push_back({1, wal_segment_key(raw, 1).text(), 4});
  const std::string written = m.to_json();
  std::string damaged = written;
  // Only one letter of the key changes and the length stays 12, so the text is still valid JSON.
  // Without a checksum it reads as a manifest with no log segments.
  damaged.replace(damaged.find("wal_segments"), 12, "wal_sggments");
  ASSERT_TRUE(mem->put(manifest_body_key(raw, 2), Bytes(damaged), {}).ok());
  // The pointer is made from the undamaged text while the store holds the damaged one, so the two
  // checksums differ.
  ManifestPointer p = pointer_to_body(raw, m, written);
  EXPECT_EQ(p.manifest_xxhash3_64, xxh3_64(written));
  ASSERT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
  auto r = load_manifest(ns);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "corrupted artefact at acme/manifest/v0000000000000002.json: the body's XXH3-64 checksum is " +
                std::to_string(xxh3_64(damaged)) + " but the pointer acme/manifest/current.json records " +
                std::to_string(xxh3_64(written)) + " for it; the body or the pointer is damaged");
  // The checksum decides, not the shape: the same bytes under a pointer
  // that records their checksum, or none, read as the body they are.
  for (std::optional<uint64_t> recorded : {std::optional<uint64_t>(xxh3_64(damaged)), std::optional<uint64_t>()}) {
    p.manifest_xxhash3_64 = recorded;
    ASSERT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
    auto loaded = load_manifest(ns);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    // The misspelt key is passed over, so the segment is silently gone. This is the loss that the
    // checksum in the pointer turns into an error.
    EXPECT_TRUE(loaded->manifest.wal_segments.empty());
  }
}

TEST_F(ManifestStore, LoadOfMissingObjectsIsNotFound) {
  auto none = load_manifest(ns);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_not_found());
  // Now the pointer exists and its body does not, which is reported as not found just like a
  // missing pointer.
  ManifestPointer p{2, 0, "acme/manifest/v0000000000000002.json", std::nullopt};
  ASSERT_TRUE(mem->put(manifest_pointer_key(raw), Bytes(p.to_json()), {}).ok());
  auto no_body = load_manifest(ns);
  ASSERT_FALSE(no_body.ok());
  EXPECT_TRUE(no_body.error().is_not_found());
  ASSERT_TRUE(mem->put(manifest_pointer_key(raw), Bytes::copy_of("{\"version\":"), {}).ok());
  // A pointer cut short is a JSON error and must not look like not found, because open_writer
  // bootstraps a namespace on not found.
  EXPECT_EQ(load_manifest(ns).error().kind(), SK::Json);
}

TEST_F(ManifestStore, BodyChecksComeBeforeAnyWrite) {
  ManifestHandle base = install(5, 4);
  struct Case {
    WriterIdentity writer;
    Manifest next;
    std::string text;
  } cases[] = {
      {{new_uuid_v7(), 1}, next_of(base, 4), "writer fenced: local epoch 1, current epoch 4"},
      {{new_uuid_v7(), 4}, [&] { auto m = next_of(base, 4); m.version = 7; return m; }(),
       "invariant violation: new manifest version 7 must be 6 (base + 1)"},
      {{new_uuid_v7(), 4}, next_of(base, 3), "invariant violation: new epoch e3 cannot regress below base epoch e4"},
  };
  for (auto& c : cases) {
    // The counter is set back for each case so that the check below sees only this call's puts.
    hooked->puts = 0;
    auto r = write_manifest_body(ns, c.writer, base, c.next);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(hooked->puts, 0);
  }
  // The handle has epoch 2 and the writer epoch 1. The new manifest's epoch 1 would be a
  // regression as well, but fencing is what gets reported. The version is still right, since both
  // installs are of version 5.
  auto fenced = commit_manifest(ns, {new_uuid_v7(), 1}, install(5, 2), next_of(base, 1));
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().debug_string(), "Fenced { mine: 1, current: 2 }");
}

TEST_F(ManifestStore, SameBaseBodyRaceLoserNeverTouchesThePointer) {
  ManifestHandle base = install(9, 3);
  WriterIdentity a{new_uuid_v7(), 3}, b{new_uuid_v7(), 3};
  auto a_ptr = write_manifest_body(ns, a, base, next_of(base, 3));
  ASSERT_TRUE(a_ptr.ok());
  hooked->puts = 0;
  auto b_ptr = write_manifest_body(ns, b, base, next_of(base, 3));
  ASSERT_FALSE(b_ptr.ok());
  // Here found is the version of the body in the way, 10, while the pointer still stands at 9. In
  // a lost pointer swap, found is the pointer's version instead.
  EXPECT_EQ(b_ptr.error().debug_string(), "ManifestCommitCas { expected: 9, found: 10 }");
  EXPECT_EQ(hooked->puts, 1);  // only its body put
  // The loser's attempt left the pointer and its tag alone, so the winner can still swap from the
  // same base.
  auto a_done = cas_manifest_pointer(ns, a, base, next_of(base, 3), *a_ptr);
  ASSERT_TRUE(a_done.ok()) << a_done.error().to_string();
  EXPECT_EQ(current_pointer().version, 10u);
}

TEST_F(ManifestStore, PointerMovedBetweenBodyAndSwap) {
  for (Epoch other_epoch : {3u, 4u}) {
    // The first round leaves a body of version 10 behind, which would make the second round's body
    // write fail before it reached the swap.
    reset();
    ManifestHandle base = install(9, 3);
    WriterIdentity me{new_uuid_v7(), 3};
    Manifest mine = next_of(base, 3);
    auto ptr = write_manifest_body(ns, me, base, mine);
    ASSERT_TRUE(ptr.ok());
    // This changes the pointer's tag, so the swap from base can no longer succeed.
    install(11, other_epoch);  // another writer moved the pointer meanwhile
    auto r = cas_manifest_pointer(ns, me, base, mine, *ptr);
    ASSERT_FALSE(r.ok());
    // The swap fails either way, and the epoch now in the pointer decides the error: with the
    // writer's own epoch 3 it is a lost commit race, with the higher epoch 4 the writer is fenced.
    EXPECT_EQ(r.error().debug_string(), other_epoch == 3 ? "ManifestCommitCas { expected: 9, found: 11 }"
                                                         : "Fenced { mine: 3, current: 4 }");
    EXPECT_EQ(current_pointer().version, 11u);
    EXPECT_TRUE(exists(manifest_body_key(raw, 10)));  // the body stays
  }
}

TEST_F(ManifestStore, SwapWithoutAVersionTagIsRefused) {
  ManifestHandle base = install(1, 0);
  // The swap depends on the pointer still having the base's tag. With an empty tag there is no
  // condition to put, so the swap is refused instead of overwriting the pointer blindly.
  base.pointer_tag = {};
  Manifest next = next_of(base, 0);
  // Writing the body does not need the tag, so the refusal comes only at the swap.
  auto ptr = write_manifest_body(ns, {new_uuid_v7(), 0}, base, next);
  ASSERT_TRUE(ptr.ok());
  auto r = cas_manifest_pointer(ns, {new_uuid_v7(), 0}, base, next, *ptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SK::Invariant);
  EXPECT_EQ(current_pointer().version, 1u);
}

TEST_F(ManifestStore, ClaimRacingAClaimThatAlreadySwappedIsFenced) {
  install(5, 4);
  NamespaceStore other{mem, "", "acme"};
  hooked->before_put = [&](int index, const ObjectPath&, const PutOptions&) {
    // Put 0 is the second claim's body. By then it has loaded version 5 with epoch 4, and the
    // other claim goes on to install version 6 with epoch 5.
    if (index == 0) {
      ASSERT_TRUE(claim_epoch(other).ok());  // the first claim, whole
    }
  };
  auto second = claim_epoch(ns);
  ASSERT_FALSE(second.ok());
  // The value of mine is the epoch the claim started from, not the 5 it was trying to reach. The
  // claim does not step past the body of version 6, since the pointer has moved to a higher epoch.
  EXPECT_EQ(second.error().debug_string(), "Fenced { mine: 4, current: 5 }");
  EXPECT_EQ(current_pointer(), pointer_to_stored(6, 5));
}

TEST_F(ManifestStore, ClaimRacingAClaimThatHasNotSwappedYetOneWins) {
  ManifestHandle base = install(5, 4);
  // The first claim has written its body of version 6 and not swapped yet.
  WriterIdentity first{new_uuid_v7(), 4};
  // As in a real claim, the new manifest has epoch 5 while the writer still acts under the base's
  // epoch 4.
  Manifest first_next = next_of(base, 5);
  auto first_ptr = write_manifest_body(raw, first, base, first_next);
  ASSERT_TRUE(first_ptr.ok());

  auto second = claim_epoch(ns);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  // The body of version 6 already says epoch 5, yet this claim gets 5 too: epochs count from the
  // manifest the pointer names. A body without a pointer swap claims nothing, it only uses up its
  // version, hence version 7.
  EXPECT_EQ(second->epoch, 5u);
  EXPECT_EQ(second->handle.pointer, pointer_to_stored(7, 5));

  auto first_swap = cas_manifest_pointer(raw, first, base, first_next, *first_ptr);
  ASSERT_FALSE(first_swap.ok());
  // Both claims aimed at epoch 5, and the swap decides between them. The first one's base tag is
  // out of date, and the pointer's epoch 5 is above its own 4.
  EXPECT_EQ(first_swap.error().debug_string(), "Fenced { mine: 4, current: 5 }");
  EXPECT_EQ(load_manifest(raw)->manifest.version, 7u);
}

TEST_F(ManifestStore, ClaimInstallsPastStrayBodies) {
  install(7, 2);
  // With the pointer at version 7, the bodies of 8 and 9 occupy the next two versions. The claim
  // moves on to version 10, but the epoch rises by just one, from 2 to 3.
  for (uint64_t v : {8u, 9u}) {
    Manifest stray;
    stray.version = v;
    stray.epoch = 2;
    write_body(stray);
  }
  auto claim = claim_epoch(ns);
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_EQ(claim->epoch, 3u);
  EXPECT_EQ(claim->handle.pointer, pointer_to_stored(10, 3));
  auto loaded = load_manifest(raw);
  EXPECT_EQ(loaded->manifest.version, 10u);
  EXPECT_EQ(loaded->manifest.epoch, 3u);
  // The claimant commits on from there.
  auto next = commit_manifest(ns, {claim->writer_id, claim->epoch}, claim->handle,
                              next_manifest(claim->handle.manifest, claim->writer_id));
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(next->pointer.version, 11u);
}

TEST_F(ManifestStore, ConcurrentClaimsAndCommitsHaveOneWinnerEach) {
  install(0, 0);
  constexpr int kThreads = 8;
  // The threads only count their outcomes and the checks come after the join. An unexpected kind
  // of error goes to other, which must stay 0.
  std::atomic<int> claimed{0}, fenced{0}, other{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto r = claim_epoch(raw);
        if (r.ok()) {
          ++claimed;
        } else if (r.error().kind() == SK::Fenced) {
          ++fenced;
        } else {
          ++other;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(other.load(), 0);
  // More than one claim may succeed: a thread that loads the pointer after another's swap starts
  // from the newer epoch and can win in turn.
  EXPECT_GE(claimed.load(), 1);
  EXPECT_EQ(claimed + fenced, kThreads);
  // Loaded once after the claims have finished, so that the committing threads below share one
  // base and one pointer tag.
  ManifestHandle base = load_manifest(raw).value();
  // The epoch starts at 0 and a successful claim raises it by one, so three winners would leave
  // epoch 3. Two claims winning the same epoch would make the count larger than the epoch.
  EXPECT_EQ(base.manifest.epoch, static_cast<Epoch>(claimed.load()));

  // Claims that lost their pointer swap can leave bodies above the pointer;
  // writers step past them as the session's commits do, and still only one
  // pointer swap from the common base succeeds.
  std::atomic<int> committed{0}, lost{0};
  std::atomic<uint64_t> won_version{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      WriterIdentity w{new_uuid_v7(), base.manifest.epoch};
      Manifest next = next_manifest(base.manifest, w.writer_id);
      auto pointer = write_manifest_body_past_orphans(raw, w, base, next);
      if (!pointer.ok()) {
        // A writer can lose here, before it has a pointer to swap, or at the swap below. Both
        // count as lost; other errors are left out of the counts and show up in the totals.
        if (pointer.error().kind() == SK::ManifestCommitCas) ++lost;
        return;
      }
      auto r = cas_manifest_pointer(raw, w, base, next, std::move(*pointer));
      if (r.ok()) {
        ++committed;
        // The winning version is not known beforehand, since it depends on how many bodies had to
        // be stepped past, so it is taken from the result.
        won_version = r->pointer.version;
      } else if (r.error().kind() == SK::ManifestCommitCas) {
        ++lost;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(committed.load(), 1);
  // With 8 threads and one winner, 7 must have lost by a commit race. None may be fenced, since
  // the epoch does not change in this phase.
  EXPECT_EQ(lost.load(), kThreads - 1);
  EXPECT_GT(won_version.load(), base.manifest.version);
  EXPECT_EQ(load_manifest(raw)->manifest.version, won_version.load());
}

// Opening as a namespace's writer does: load, then claim, or bootstrap an
// empty namespace.
StorageResult<ManifestHandle> open_writer(const NamespaceStore& ns) {
  auto loaded = load_manifest(ns);
  if (!loaded.ok()) {
    // Only not found leads to a bootstrap. Other errors, such as a damaged pointer, go back to the
    // caller, so an existing namespace is not taken for an empty one.
    if (!loaded.error().is_not_found()) return Err(std::move(loaded).error());
    return bootstrap_namespace(ns, new_uuid_v7());
  }
  ZORBEL_ASSIGN_OR_RETURN(EpochClaim claim, claim_epoch(ns));
  // The claim's own writer id is dropped. Callers pair a fresh id with the handle's epoch, and
  // commits accept that.
  return claim.handle;
}

TEST_F(ManifestStore, AFailureAtAnyPutNeverMakesTheNamespaceUnopenable) {
  // A writer session's life: open, three commits, then a second writer opens
  // and commits. Each commit records its number as a log segment, so what
  // was acknowledged can be checked after the crash.
  auto life = [](const NamespaceStore& ns, std::vector<uint64_t>& acknowledged) -> StorageStatus {
    // The first session finds an empty store and bootstraps; the second finds a manifest and
    // claims a higher epoch.
    for (int session = 0; session < 2; ++session) {
      ZORBEL_ASSIGN_OR_RETURN(ManifestHandle h, open_writer(ns));
      WriterIdentity w{new_uuid_v7(), h.manifest.epoch};
      for (int i = 0; i < 3; ++i) {
        Manifest next = next_manifest(h.manifest, w.writer_id);
        // Numbers run on across both sessions, 1 to 3 in the first and 4 to 6 in the second, so a
        // segment stands for exactly one commit.
        uint64_t seq = acknowledged.size() + 1;
        next.wal_segments.push_back({seq, "seg", seq});
        // The returned handle becomes the base of the next commit; the old one's pointer tag is
        // out of date after the swap. On an error the function returns here, before the number is
        // noted as acknowledged.
        ZORBEL_ASSIGN_OR_RETURN(h, commit_manifest(ns, w, h, std::move(next)));
        acknowledged.push_back(seq);
      }
    }
    return Ok();
  };
  int total_puts;
  {
    auto clean = std::make_shared<testing::HookedStore>(std::make_shared<MemoryObjectStore>());
    std::vector<uint64_t> acked;
    ASSERT_TRUE(life(NamespaceStore{clean, "", "acme"}, acked).ok());
    // Counting the puts of an undisturbed run keeps the loop below in step with the protocol, with
    // no fixed number to maintain.
    total_puts = clean->puts;
  }
  for (bool reply_lost : {false, true}) {
    // A failure point below the total is sure to be reached, which is why life must fail in each
    // round.
    for (int fail_at = 0; fail_at < total_puts; ++fail_at) {
      auto store = std::make_shared<MemoryObjectStore>();
      auto crashing = std::make_shared<testing::HookedStore>(store);
      // Puts after the first failing one fail too, so the writer cannot repair anything after its
      // simulated death.
      crashing->fail_puts_from = fail_at;
      crashing->apply_first_failing_put = reply_lost;
      std::vector<uint64_t> acked;
      ASSERT_FALSE(life(NamespaceStore{crashing, "", "acme"}, acked).ok());

      // The new writer uses the inner store directly: it sees what reached the store before the
      // failure, and its own puts work.
      NamespaceStore reopened{store, "", "acme"};
      auto h = open_writer(reopened);
      ASSERT_TRUE(h.ok()) << "failure at put " << fail_at << ": " << h.error().to_string();
      std::vector<uint64_t> recorded;
      for (auto& seg : h->manifest.wal_segments) recorded.push_back(seg.seq);
      // The check goes one way only. When a pointer swap is applied but its reply is lost, the
      // manifest holds a commit that was never acknowledged, and that is allowed.
      for (uint64_t seq : acked) {
        EXPECT_NE(std::find(recorded.begin(), recorded.end(), seq), recorded.end())
            << "acknowledged commit " << seq << " lost after a failure at put " << fail_at;
      }
      // And the namespace takes commits again.
      Manifest next = next_manifest(h->manifest, new_uuid_v7());
      // The version after the handle's must be free here. If the first commit stopped before its
      // swap, body 1 is left over with the pointer at 0; the reopening claim takes version 2 and
      // this commit 3.
      EXPECT_TRUE(commit_manifest(reopened, {new_uuid_v7(), h->manifest.epoch}, *h, std::move(next)).ok());
    }
  }
}

}  // namespace
}  // namespace zorbel
