// The local-directory store: its compare-and-swap between threads, stores
// and processes, its confinement to the root, durability of puts, and its
// texts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "storage/store/local.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

namespace fs = std::filesystem;
using Kind = ObjectStoreError::Kind;

ObjectPath P(std::string_view text) { return ObjectPath::from_text(text); }
Bytes B(std::string_view text) { return Bytes::copy_of(text); }

// A failed open is recorded as a test failure and gives null, because gtest's ASSERT macros cannot
// be used in a function that returns a value. The text after << is evaluated only on failure, so
// error() is not asked of a store that opened.
std::shared_ptr<LocalFileObjectStore> open_store(const std::string& dir) {
  auto store = LocalFileObjectStore::open(dir, dir);
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  return store.ok() ? *store : nullptr;
}

// Reads the file straight from the disk, so a check of stored bytes does not rest on the store's
// own reads. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One round of the counter protocol: read the counter and its tag, try to
// put the next value conditionally. Returns the value written, or 0 when
// the round was lost.
uint64_t try_increment(ObjectStore& store, const ObjectPath& key) {
  auto cur = store.get(key);
  if (!cur.ok()) return 0;
  // The tests start the counter at "0" and a round writes the value read plus one, so a written
  // value is at least 1 and 0 is free to mean a lost round.
  uint64_t next = std::stoull(cur->bytes.to_string()) + 1;
  // The tag comes from the same get as the number. If another writer puts in between, the tag no
  // longer matches and this put must fail; otherwise that writer's step would be overwritten.
  auto put = store.put(key, B(std::to_string(next)), PutOptions::update(cur->meta.tag));
  if (!put.ok()) {
    // Losing to another writer is a normal outcome, but it must show as Precondition; another kind
    // of error fails the test.
    EXPECT_EQ(put.error().kind, Kind::Precondition) << put.error().to_string();
    return 0;
  }
  return next;
}

class LocalStore : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test has a directory of its own and may
  // reuse the same keys.
  testing::TempDir tmp;
};

// open() takes the directory and, separately, the text to show for it: display() and debug() use
// the text, root() the canonical path. Nothing here makes "data" beforehand, so open() has to
// create it along with .zorbel.
TEST_F(LocalStore, TextsShowTheRootAsWritten) {
  auto store = LocalFileObjectStore::open(tmp.sub("data"), "./data");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->display(), "LocalFileObjectStore(./data)");
  EXPECT_EQ((*store)->debug(), "LocalFileObjectStore { root: \"./data\" }");
  EXPECT_EQ((*store)->root(), fs::canonical(tmp.sub("data")).string());
  EXPECT_TRUE(fs::is_directory(tmp.sub("data/.zorbel")));
}

TEST_F(LocalStore, ImmutableReadsKeepTheContentTheyRead) {
  // Below the mapping size the object is read; from it up it is mapped, and
  // an object put over it later leaves what was read unchanged.
  auto store = open_store(tmp.path());
  for (const std::size_t size : {std::size_t{100}, std::size_t{LocalDirectoryStore::kMapBytes} + 7}) {
    SCOPED_TRACE(size);
    std::string first(size, 'a');
    // The different last byte makes a read that is cut short or filled up at the end compare
    // unequal.
    first.back() = 'z';
    ASSERT_TRUE(store->put(P("ns/sst/f"), B(first), PutOptions::overwrite()).ok());
    auto read = store->get_immutable(P("ns/sst/f"));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    // The replacement has the same size, so only the bytes could give away a mapping that follows
    // the new content. What was read is compared only after the object has been replaced and
    // deleted.
    ASSERT_TRUE(store->put(P("ns/sst/f"), B(std::string(size, 'b')), PutOptions::overwrite()).ok());
    ASSERT_TRUE(store->delete_object(P("ns/sst/f")).ok());
    EXPECT_EQ(read->view(), first);
  }
  auto missing = store->get_immutable(P("ns/sst/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
}

// Ranged reads of immutable objects keep their files open, at most
// kReadHandles of them; a delete or a put through the store closes the
// handle, so the next read sees the object as it now is.
TEST_F(LocalStore, RangedImmutableReadsKeepABoundedSetOfFilesOpen) {
  auto opened = LocalDirectoryStore::open(tmp.path());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  LocalDirectoryStore& store = **opened;
  // Ten files more than may stay open, so a pass over all of them has to close handles and open
  // some files again.
  const std::size_t files = LocalDirectoryStore::kReadHandles + 10;
  auto key = [](std::size_t i) { return P("ns/sst/f" + std::to_string(i)); };
  auto content = [](std::size_t i) { return "file " + std::to_string(i) + " ends here"; };
  for (std::size_t i = 0; i < files; ++i) ASSERT_TRUE(store.put(key(i), B(content(i)), {}).ok());

  struct Case {
    uint64_t offset, length;
    std::size_t begin, end;  // of the content
  };
  // For file 12, whose content is "file 12 ends here", the ranges give "file", "12 ends here" and
  // nothing. A length of 100 runs past the end and is cut there; in the expected text, substr cuts
  // the huge count made from npos the same way.
  for (const Case& c : {Case{0, 4, 0, 4}, Case{5, 100, 5, std::string::npos}, Case{0, 0, 0, 0}}) {
    for (std::size_t i = 0; i < files; ++i) {
      auto got = store.get_range_immutable(key(i), c.offset, c.length);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->view(), content(i).substr(c.begin, c.end - c.begin));
    }
  }
  EXPECT_EQ(store.open_read_handles(), LocalDirectoryStore::kReadHandles);
  // An offset past the end is an error, unlike a length that runs past it.
  auto beyond = store.get_range_immutable(key(0), 1000, 1);
  ASSERT_FALSE(beyond.ok());

  const std::size_t last = files - 1;  // surely kept open
  ASSERT_TRUE(store.delete_object(key(last)).ok());
  // The count falls by exactly one, so the handle was closed by the delete itself. On POSIX
  // systems an open handle would go on serving the bytes of a deleted file, and the read below
  // would succeed.
  EXPECT_EQ(store.open_read_handles(), LocalDirectoryStore::kReadHandles - 1);
  auto gone = store.get_range_immutable(key(last), 0, 4);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, Kind::NotFound);

  ASSERT_TRUE(store.put(key(last - 1), B("replaced"), {}).ok());
  auto now = store.get_range_immutable(key(last - 1), 0, 100);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->view(), "replaced");

  // Threads reading more files than are kept open evict each other's
  // handles while reading through them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i + 2 < files; ++i) {
          // The threads walk the files in steps of 7 from starts 31 apart, so they want different
          // files at the same time: before the modulus thread 0 takes 0, 7, 14 and thread 1 takes
          // 31, 38, 45. The last two files are left out because one was deleted and the other
          // replaced above.
          std::size_t f = (i * 7 + static_cast<std::size_t>(t) * 31) % (files - 2);
          auto got = store.get_range_immutable(key(f), 0, 64);
          // Threads only count what went wrong, and the check follows after the join; an ASSERT in
          // here would leave just this lambda, not the test.
          if (!got.ok() || got->view() != content(f)) ++wrong;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(store.open_read_handles(), LocalDirectoryStore::kReadHandles);
}

TEST_F(LocalStore, FailedConditionShowsBothTags) {
  auto store = open_store(tmp.path());
  // No object exists under the key, so an expected tag cannot match. The message then shows None
  // for both parts of the found tag, and the refused put must not create the file.
  auto r = store->put(P("acme/manifest/current.json"), B("x"), PutOptions::update({"abc", std::nullopt}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Precondition);
  EXPECT_EQ(r.error().message, "CAS failed: expected e_tag=Some(\"abc\") version=None, found e_tag=None version=None");
  EXPECT_FALSE(fs::exists(tmp.sub("acme/manifest/current.json")));
}

TEST_F(LocalStore, ListingsHideTheReservedDirectory) {
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->put(P("acme/a"), B("1"), {}).ok());
  ASSERT_TRUE(store->put(P("acme/b"), B("2"), PutOptions::update({})).ok());  // creates cas.lock
  ASSERT_TRUE(fs::exists(tmp.sub(".zorbel/cas.lock")));
  auto all = store->list(ObjectPath(), std::nullopt);
  ASSERT_TRUE(all.ok());
  // On the disk the root also holds .zorbel with cas.lock in it. A third entry here, or a second
  // common prefix below, would mean that the directory leaks into listings.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].location.text(), "acme/a");
  auto delim = store->list_with_delimiter(ObjectPath());
  ASSERT_TRUE(delim.ok());
  ASSERT_EQ(delim->common_prefixes.size(), 1u);
  EXPECT_EQ(delim->common_prefixes[0].text(), "acme");
}

TEST_F(LocalStore, FilesNoObjectCouldNameAreNotListed) {
  auto store = open_store(tmp.path());
  ASSERT_TRUE(store->put(P("acme/wal/0000000000000001.wal"), B("1"), {}).ok());
  // Names the segment encoding never writes: an editor's backup, "#", a bare
  // "%", non-ASCII bytes, a directory of such a name.
  for (auto name : {"0000000000000001.wal~", ".#0000000000000001.wal", "50%.wal", "a#b", "caf\xc3\xa9.wal"}) {
    // The strays are written past the store, since a put through it would encode the names into
    // ones that an object can have.
    std::ofstream(tmp.sub("acme/wal/") + name) << "stray";
  }
  fs::create_directories(tmp.sub("acme/wal/dir~/x"));
  // The file's own name is well-formed, but it lies below a directory that no key can name, so it
  // must stay out of the listing too.
  std::ofstream(tmp.sub("acme/wal/dir~/x/0000000000000002.wal")) << "stray";
  auto all = store->list(P("acme/wal"), std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].location.text(), "acme/wal/0000000000000001.wal");
  auto delim = store->list_with_delimiter(P("acme/wal"));
  ASSERT_TRUE(delim.ok()) << delim.error().to_string();
  EXPECT_EQ(delim->objects.size(), 1u);
  EXPECT_TRUE(delim->common_prefixes.empty());
}

TEST_F(LocalStore, NothingOutsideTheRootIsTouched) {
  // The two directories are siblings, so "../outside/secret" would reach the secret from the root
  // if the dots were resolved.
  std::string root = tmp.sub("root");
  std::string outside = tmp.sub("outside");
  fs::create_directories(outside);
  { std::ofstream(outside + "/secret") << "do not read"; }
  auto store = open_store(root);

  // Dot segments are encoded, never resolved.
  auto dots = P("../outside/secret");
  EXPECT_EQ(dots.text(), "%2E%2E/outside/secret");
  // NotFound shows that the encoded path is an ordinary key with no object yet. The put that
  // follows creates a directory literally named %2E%2E below the root.
  EXPECT_EQ(store->get(dots).error().kind, Kind::NotFound);
  ASSERT_TRUE(store->put(dots, B("inside"), {}).ok());
  EXPECT_EQ(read_file(root + "/%2E%2E/outside/secret"), "inside");
  EXPECT_EQ(read_file(outside + "/secret"), "do not read");

  // Paths that are not well-formed are refused before they reach a store.
  for (auto bad : {"a/../b", "a//b", "./a", "a/.", "/a", "a\\b/..", "a/%zz"}) {
    EXPECT_FALSE(ObjectPath::parse(bad).ok()) << bad;
  }

  // The reserved directory is not part of the key space.
  for (auto key : {".zorbel/cas.lock", ".zorbel/tmp/x", ".zorbel"}) {
    // These keys parse, so value() succeeds and the refusal has to come from the store itself.
    auto r = store->put(ObjectPath::parse(key).value(), B("x"), {});
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().kind, Kind::InvalidPath);
  }

  // Links inside the root are not followed, neither to read nor to write.
  fs::create_directory_symlink(outside, root + "/link");
  fs::create_symlink(outside + "/secret", root + "/file-link");
  EXPECT_FALSE(store->get(P("link/secret")).ok());
  EXPECT_FALSE(store->get(P("file-link")).ok());
  for (auto key : {"link/secret", "file-link"}) {
    EXPECT_FALSE(store->get_range(P(key), 0, 2).ok()) << key;
    EXPECT_FALSE(store->head(P(key)).ok()) << key;
  }
  EXPECT_FALSE(store->put(P("link/new"), B("x"), {}).ok());
  EXPECT_FALSE(fs::exists(outside + "/new"));
  // Deleting the key of a link is allowed, but it must leave the link's target as it was.
  ASSERT_TRUE(store->delete_object(P("file-link")).ok());
  EXPECT_EQ(read_file(outside + "/secret"), "do not read");
  auto all = store->list(ObjectPath(), std::nullopt);
  ASSERT_TRUE(all.ok());
  for (auto& m : *all) EXPECT_EQ(m.location.text().find("link"), std::string::npos) << m.location.text();
}

TEST_F(LocalStore, RootIsResolvedOnceWhenOpened) {
  auto old_cwd = fs::current_path();
  fs::create_directories(tmp.sub("a"));
  fs::create_directories(tmp.sub("b"));
  fs::current_path(tmp.sub("a"));
  auto store = LocalFileObjectStore::open("./data", "./data");
  // The working directory changes between open and the first put. A store that kept "./data" and
  // resolved it on each call would write to b/data instead of a/data.
  fs::current_path(tmp.sub("b"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->put(P("k"), B("v"), PutOptions::update({})).ok());
  // The working directory belongs to the whole process, so it is put back for the tests that run
  // after this one.
  fs::current_path(old_cwd);
  EXPECT_EQ(read_file(tmp.sub("a/data/k")), "v");
  EXPECT_FALSE(fs::exists(tmp.sub("b/data")));
  EXPECT_EQ((*store)->display(), "LocalFileObjectStore(./data)");
}

TEST_F(LocalStore, PutsLeaveNoTemporaryFilesAndReadersSeeWholeObjects) {
  auto store = open_store(tmp.path());
  // The two contents differ in length and in every byte, so a mixture or a truncated copy equals
  // neither.
  const std::string a(1 << 20, 'a'), b(1 << 19, 'b');
  ASSERT_TRUE(store->put(P("obj"), B(a), {}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = store->get(P("obj"));
      // A failed get counts as torn as well: the object has to exist at every moment, which rules
      // out replacing it by a delete followed by a write.
      if (!got.ok() || (got->bytes.view() != a && got->bytes.view() != b)) ++torn;
    }
  });
  // The object starts as a, and round 0 puts b, so each put changes both content and size.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->put(P("obj"), B(i % 2 ? a : b), {}).ok());
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(fs::is_empty(tmp.sub(".zorbel/tmp")));
}

// Large objects put write-through go to the disk past the page cache, in
// aligned chunks; they read back byte for byte whatever their size and
// wherever their bytes start in memory (on a page they are written from
// where they are), take the same tag as an ordinary put and keep the
// create-only refusal.
TEST_F(LocalStore, WriteThroughPutsReadBackWhole) {
  auto store = open_store(tmp.path());
  PutOptions through = PutOptions::create();
  through.write_through = true;
  const std::size_t mib = std::size_t{1} << 20;
  for (const bool on_page : {false, true}) {
    // 8 MiB is a whole number of 4096-byte pages, 8 MiB + 1 leaves a tail of one byte, and 24 MiB
    // + 4095 is one byte short of a full page. 5000 bytes are one page and 904 bytes.
    for (const std::size_t size : {std::size_t{5000}, 8 * mib, 8 * mib + 1, 24 * mib + 4095, 33 * mib + 17}) {
      SCOPED_TRACE(::testing::Message() << size << (on_page ? " on a page" : ""));
      std::string data(size, '\0');
      // The bytes vary with their position, so a chunk that is written twice or at the wrong
      // offset shows up in the comparison.
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
      Bytes bytes = B(data);
      if (on_page) {
        // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up:
        // 5000 becomes 8192. Its memory has to go back through free, hence the deleter.
        std::shared_ptr<uint8_t> page(static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)),
                                      [](uint8_t* p) { std::free(p); });
        std::memcpy(page.get(), data.data(), size);
        // page goes out of scope at the end of this block while bytes is still used below, so the
        // owner is handed over together with the pointer.
        bytes = Bytes::borrowed(page, page.get(), size);
      }
      // The puts are create-only, so each combination of size and alignment needs a key of its
      // own.
      const std::string name = "ns/wal/" + std::to_string(size) + (on_page ? "p" : "") + ".wal";
      const ObjectPath key = P(name);
      auto put = store->put(key, bytes, through);
      ASSERT_TRUE(put.ok()) << put.error().to_string();
      auto got = store->get(key);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->bytes.size(), size);
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
      EXPECT_TRUE(got->bytes.view() == data);
      EXPECT_EQ(*put, got->meta.tag);
      // Padding from aligned writes must not remain in the file: 8 MiB + 1 has to be 8388609 bytes
      // long, not rounded up to 8392704.
      EXPECT_EQ(fs::file_size(tmp.sub(name)), size);
      auto again = store->put(key, B(std::string(size, 'x')), through);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
      EXPECT_TRUE(store->get(key)->bytes.view() == data);
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp.sub(".zorbel/tmp")));
}

// A prepared put holds its bytes in a synced temporary file until it
// completes or is dropped; neither leaves one behind.
TEST_F(LocalStore, PreparedPutsLeaveNoTemporaryFiles) {
  auto store = open_store(tmp.path());
  const ObjectPath key = P("ns/manifest/current.json");
  const VersionTag first = *store->put(key, B("0"), {});
  // While this put waits, its bytes are under .zorbel/tmp and the object still reads "0"; only
  // complete() makes the new content visible.
  auto waiting = store->prepare_put(key, B("1"), PutOptions::update(first));
  ASSERT_TRUE(waiting.ok());
  EXPECT_FALSE(fs::is_empty(tmp.sub(".zorbel/tmp")));
  EXPECT_EQ(read_file(tmp.sub("ns/manifest/current.json")), "0");
  auto done = (*waiting)->complete();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(read_file(tmp.sub("ns/manifest/current.json")), "1");
  EXPECT_EQ(*done, store->head(key)->tag);
  // A prepared put can be completed once; a second call is an error.
  auto again = (*waiting)->complete();
  EXPECT_FALSE(again.ok());

  // first is out of date by now, yet preparing succeeds, because the tag is compared only in
  // complete().
  auto stale = store->prepare_put(key, B("2"), PutOptions::update(first));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ((*stale)->complete().error().kind, Kind::Precondition);
  // The failed put is destroyed before the temporary directory is checked, as is the one that is
  // never completed.
  stale->reset();
  auto dropped = store->prepare_put(P("ns/wal/1.wal"), B("x"), PutOptions::create());
  ASSERT_TRUE(dropped.ok());
  dropped->reset();
  EXPECT_TRUE(fs::is_empty(tmp.sub(".zorbel/tmp")));
  EXPECT_EQ(read_file(tmp.sub("ns/manifest/current.json")), "1");
  EXPECT_FALSE(fs::exists(tmp.sub("ns/wal/1.wal")));
}

// Even and odd threads use different store objects on one root, so a lock held inside a single
// store object would not be enough to pass.
TEST_F(LocalStore, ConditionalPutsOfTwoStoresInOneProcessExcludeEachOther) {
  auto one = open_store(tmp.path());
  auto two = open_store(tmp.path());
  const ObjectPath key = P("ns/manifest/current.json");
  ASSERT_TRUE(one->put(key, B("0"), {}).ok());
  // Each thread appends only to its own vector, so these need no lock; they are read after the
  // join.
  std::vector<uint64_t> won[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ObjectStore& store = t % 2 ? *one : *two;
      for (int i = 0; i < 150; ++i) {
        if (uint64_t v = try_increment(store, key)) won[t].push_back(v);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  size_t wins = 0;
  for (auto& w : won) {
    wins += w.size();
    all.insert(w.begin(), w.end());
  }
  // If two threads both read 7 and both put 8, the wins count 2 while the set holds a single 8.
  // The counter would also end below the number of wins, which the next check catches.
  EXPECT_EQ(all.size(), wins) << "two writers won the same round";
  EXPECT_EQ(one->get(key)->bytes.to_string(), std::to_string(wins));
}

TEST_F(LocalStore, ConditionalPutsOfTwoProcessesNeverBothWinARound) {
  const ObjectPath key = P("ns/manifest/current.json");
  ASSERT_TRUE(open_store(tmp.path())->put(key, B("0"), {}).ok());
  constexpr int kRounds = 1000;
  int pipes[2][2];
  pid_t pids[2];
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(::pipe(pipes[c]), 0);
    pids[c] = ::fork();
    ASSERT_GE(pids[c], 0);
    // The child opens its own store after the fork, so it shares no store state with the parent or
    // its sibling. It leaves through _exit, which runs no destructors, so the parent's TempDir is
    // not torn down by a child.
    if (pids[c] == 0) {
      ::close(pipes[c][0]);
      auto store = LocalFileObjectStore::open(tmp.path(), tmp.path());
      if (!store.ok()) ::_exit(2);
      for (int i = 0; i < kRounds; ++i) {
        uint64_t v = try_increment(**store, key);
        // At most 1000 values of 8 bytes go into a pipe. Those 8000 bytes fit Linux's default pipe
        // buffer of 64 KiB, so the child whose pipe is read second does not have to wait for the
        // first to finish.
        if (v != 0 && ::write(pipes[c][1], &v, sizeof v) != sizeof v) ::_exit(3);
      }
      ::close(pipes[c][1]);
      ::_exit(0);
    }
    ::close(pipes[c][1]);
  }
  std::vector<uint64_t> won[2];
  // Reading ends when no write end is left open. The parent closed its copy before the next fork,
  // so the second child did not inherit the write end of the first pipe and cannot hold it open.
  for (int c = 0; c < 2; ++c) {
    uint64_t v;
    while (::read(pipes[c][0], &v, sizeof v) == sizeof v) won[c].push_back(v);
    ::close(pipes[c][0]);
    int status = 0;
    ::waitpid(pids[c], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<uint64_t> first(won[0].begin(), won[0].end());
  for (uint64_t v : won[1]) EXPECT_FALSE(first.count(v)) << "both processes won round " << v;
  const size_t wins = won[0].size() + won[1].size();
  // Without a win on both sides the processes might never have competed, and the check for shared
  // rounds would prove nothing.
  EXPECT_GT(won[0].size(), 0u);
  EXPECT_GT(won[1].size(), 0u);
  EXPECT_EQ(open_store(tmp.path())->get(key)->bytes.to_string(), std::to_string(wins));
}

TEST_F(LocalStore, ConditionalPutFailsWhenTheReservedDirectoryIsGone) {
  auto store = open_store(tmp.path());
  // The directory vanishes under a store that is already open, so the conditional put cannot rely
  // on what open() set up.
  fs::remove_all(tmp.sub(".zorbel"));
  auto r = store->put(P("k"), B("v"), PutOptions::update({}));
  ASSERT_FALSE(r.ok());
  // The failure must not be Precondition, which a caller such as try_increment takes for a round
  // lost to another writer.
  EXPECT_EQ(r.error().kind, Kind::Generic);
  EXPECT_EQ(r.error().to_string(),
            "Generic LocalFileObjectStore error: open directory .zorbel: No such file or directory");
  // Unconditional puts are unaffected.
  EXPECT_TRUE(store->put(P("k"), B("v"), {}).ok());
}

}  // namespace
}  // namespace zorbel
