// The contract every object-store back end keeps, run against each of them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/store/local.h"
#include "storage/store/memory_store.h"
#include "storage/store/object_store.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

using Kind = ObjectStoreError::Kind;

ObjectPath P(std::string_view text) { return ObjectPath::from_text(text); }
Bytes B(std::string_view text) { return Bytes::copy_of(text); }

// A factory supplies make(), which StoreContract calls once per test to get an empty store.
struct MemoryFactory {
  std::shared_ptr<ObjectStore> make() { return std::make_shared<MemoryObjectStore>(); }
};

struct LocalFactory {
  // The factory owns the directory, so the files last as long as the fixture that holds the
  // factory.
  testing::TempDir dir;
  std::shared_ptr<ObjectStore> make() {
    auto store = LocalFileObjectStore::open(dir.sub("root"), dir.sub("root"));
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    return *store;
  }
};

template <typename Factory>
class StoreContract : public ::testing::Test {
 protected:
  // gtest builds a fixture, and with it a factory and a store, for each test and each back end, so
  // no test sees another's objects.
  void SetUp() override { store = factory.make(); }
  // Reduces a listing to its path texts in the order the store gave them, so that callers check
  // order as well as content. A failed list is recorded as a failure and gives an empty vector.
  std::vector<std::string> listed(const ObjectPath& prefix, std::optional<ObjectPath> offset = std::nullopt) {
    auto r = store->list(prefix, offset);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::vector<std::string> out;
    if (r.ok()) for (auto& m : *r) out.push_back(m.location.text());
    return out;
  }
  // Declared before store, so it is destroyed after it: the local store is released while its
  // directory is still there.
  Factory factory;
  std::shared_ptr<ObjectStore> store;
};

using Factories = ::testing::Types<MemoryFactory, LocalFactory>;
// Each TYPED_TEST below is compiled and run once per factory in the list. A new back end comes
// under the contract by adding its factory there.
TYPED_TEST_SUITE(StoreContract, Factories);

TYPED_TEST(StoreContract, PutModesAndVersionTags) {
  // The fixture is a template, so its members are found only through this->.
  auto& s = *this->store;
  auto first = s.put(P("ns/a.json"), B("one"), PutOptions::create());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // A back end may tag its objects by e_tag, by version or by both, but an empty tag would make
  // later conditional puts accept anything.
  ASSERT_TRUE(first->e_tag.has_value() || first->version.has_value());

  auto again = s.put(P("ns/a.json"), B("two"), PutOptions::create());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(s.get(P("ns/a.json"))->bytes.view(), "one");

  // A conditional put against a stale tag fails and changes nothing.
  auto second = s.put(P("ns/a.json"), B("two"), PutOptions::update(*first));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_NE(*second, *first);
  // first was valid for the put before this one and has been out of date since, so using it again
  // must fail and leave "two" in place.
  auto stale = s.put(P("ns/a.json"), B("three"), PutOptions::update(*first));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, Kind::Precondition);
  EXPECT_EQ(stale.error().path, "ns/a.json");
  auto got = s.get(P("ns/a.json"));
  EXPECT_EQ(got->bytes.view(), "two");
  EXPECT_EQ(got->meta.tag, *second);
  EXPECT_EQ(s.head(P("ns/a.json"))->tag, *second);
  EXPECT_EQ(s.head(P("ns/a.json"))->size, 3u);

  // A present expectation never accepts a missing object; an absent one
  // accepts anything.
  auto missing = s.put(P("ns/b.json"), B("x"), PutOptions::update(*second));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::Precondition);
  EXPECT_TRUE(s.put(P("ns/b.json"), B("x"), PutOptions::update({})).ok());
  // The first put with an empty expectation met no object, this one meets the object just written;
  // both must pass.
  EXPECT_TRUE(s.put(P("ns/b.json"), B("y"), PutOptions::update({})).ok());
  EXPECT_EQ(s.get(P("ns/b.json"))->bytes.view(), "y");

  auto over = s.put(P("ns/b.json"), B("z"), PutOptions::overwrite());
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(s.get(P("ns/b.json"))->bytes.view(), "z");
}

TYPED_TEST(StoreContract, TagsDifferForDifferentContentOfEqualSize) {
  auto& s = *this->store;
  std::set<std::string> tags;
  // The 26 contents are all 8 bytes long and follow each other quickly, so a tag made from the
  // size or from a coarse write time would repeat.
  for (char c = 'a'; c <= 'z'; ++c) {
    auto t = s.put(P("k"), B(std::string(8, c)), PutOptions::overwrite());
    ASSERT_TRUE(t.ok());
    // Both parts go into the key, so a tag counts as repeated only when e_tag and version are both
    // the same.
    auto key = t->e_tag.value_or("") + "|" + t->version.value_or("");
    EXPECT_TRUE(tags.insert(key).second) << "tag repeated for different content";
  }
}

TYPED_TEST(StoreContract, MissingObjects) {
  auto& s = *this->store;
  for (auto kind : {s.get(P("no/such")).error().kind, s.head(P("no/such")).error().kind,
                    s.get_range(P("no/such"), 0, 1).error().kind}) {
    EXPECT_EQ(kind, Kind::NotFound);
  }
  EXPECT_TRUE(s.get(P("no/such")).error().to_string().find("no/such") != std::string::npos);
  // Deleting what does not exist succeeds, so a delete can be repeated; a copy, in contrast, needs
  // its source.
  EXPECT_TRUE(s.delete_object(P("no/such")).ok());
  EXPECT_EQ(s.copy(P("no/such"), P("x")).error().kind, Kind::NotFound);
}

TYPED_TEST(StoreContract, Ranges) {
  auto& s = *this->store;
  ASSERT_TRUE(s.put(P("r"), B("0123456789"), {}).ok());
  EXPECT_EQ(s.get_range(P("r"), 2, 3)->view(), "234");
  // The object has 10 bytes. From offset 8 only 2 are left, so a length of 100 is cut to "89";
  // offset 10 is exactly the end and gives nothing, while offset 11 lies past it and fails.
  EXPECT_EQ(s.get_range(P("r"), 8, 100)->view(), "89");
  EXPECT_EQ(s.get_range(P("r"), 10, 5)->view(), "");
  EXPECT_FALSE(s.get_range(P("r"), 11, 1).ok());
}

TYPED_TEST(StoreContract, ListingIsRecursiveSortedAndSegmentWise) {
  auto& s = *this->store;
  // The keys are put out of order, so a sorted result is the store's doing. "acme2/x" and
  // "acmeish" begin with the letters of "acme" but not with that whole segment, so they must stay
  // out of its listing.
  for (auto key : {"acme/wal/2.wal", "acme/wal/1.wal", "acme/wal/sub/4.wal", "acme/manifest/current.json",
                   "acme2/x", "acmeish", "top"}) {
    ASSERT_TRUE(s.put(P(key), B(key), {}).ok());
  }
  EXPECT_EQ(this->listed(P("acme/wal")),
            (std::vector<std::string>{"acme/wal/1.wal", "acme/wal/2.wal", "acme/wal/sub/4.wal"}));
  EXPECT_EQ(this->listed(P("acme")),
            (std::vector<std::string>{"acme/manifest/current.json", "acme/wal/1.wal", "acme/wal/2.wal",
                                      "acme/wal/sub/4.wal"}));
  // The offset is exclusive: the listing goes on after "acme/wal/1.wal" and does not repeat it.
  EXPECT_EQ(this->listed(P("acme/wal"), P("acme/wal/1.wal")),
            (std::vector<std::string>{"acme/wal/2.wal", "acme/wal/sub/4.wal"}));
  EXPECT_TRUE(this->listed(P("nothing/here")).empty());
  EXPECT_EQ(this->listed(ObjectPath()).size(), 7u);

  // This listing stops one level down: nothing lies directly in "acme", so it gives only the two
  // prefixes. At the root, "acmeish" and "top" are objects, while "acme" and "acme2" are prefixes.
  auto delim = s.list_with_delimiter(P("acme"));
  ASSERT_TRUE(delim.ok());
  EXPECT_TRUE(delim->objects.empty());
  ASSERT_EQ(delim->common_prefixes.size(), 2u);
  EXPECT_EQ(delim->common_prefixes[0].text(), "acme/manifest");
  EXPECT_EQ(delim->common_prefixes[1].text(), "acme/wal");
  auto root = s.list_with_delimiter(ObjectPath());
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->objects.size(), 2u);
  EXPECT_EQ(root->objects[0].location.text(), "acmeish");
  EXPECT_EQ(root->objects[1].location.text(), "top");
  EXPECT_EQ(root->common_prefixes.size(), 2u);
}

TYPED_TEST(StoreContract, CopyRenameDelete) {
  auto& s = *this->store;
  ASSERT_TRUE(s.put(P("a/1"), B("one"), {}).ok());
  ASSERT_TRUE(s.put(P("a/2"), B("two"), {}).ok());
  ASSERT_TRUE(s.copy(P("a/1"), P("b/1")).ok());
  EXPECT_EQ(s.get(P("b/1"))->bytes.view(), "one");
  EXPECT_EQ(s.copy(P("a/2"), P("b/1"), PutMode::Create).error().kind, Kind::AlreadyExists);
  // A refused rename must leave its source alone; the rename to "c/2" below still needs "a/2".
  EXPECT_EQ(s.rename(P("a/2"), P("b/1"), PutMode::Create).error().kind, Kind::AlreadyExists);
  ASSERT_TRUE(s.rename(P("a/2"), P("c/2")).ok());
  EXPECT_EQ(s.get(P("a/2")).error().kind, Kind::NotFound);
  EXPECT_EQ(s.get(P("c/2"))->bytes.view(), "two");
  ASSERT_TRUE(s.delete_object(P("a/1")).ok());
  EXPECT_EQ(s.head(P("a/1")).error().kind, Kind::NotFound);
}

TYPED_TEST(StoreContract, MultipartAppearsWholeOnlyOnComplete) {
  auto& s = *this->store;
  auto up = s.put_multipart(P("big/object"));
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE((*up)->put_part(B("hello, ")).ok());
  ASSERT_TRUE((*up)->put_part(B("world")).ok());
  // The parts are already handed over here, yet the key must not exist before complete().
  EXPECT_EQ(s.head(P("big/object")).error().kind, Kind::NotFound);
  auto tag = (*up)->complete();
  ASSERT_TRUE(tag.ok()) << tag.error().to_string();
  auto got = s.get(P("big/object"));
  EXPECT_EQ(got->bytes.view(), "hello, world");
  EXPECT_EQ(got->meta.tag, *tag);

  auto dropped = s.put_multipart(P("big/dropped"));
  ASSERT_TRUE((*dropped)->put_part(B("partial")).ok());
  // An upload can end without an object in two ways, by being destroyed or by abort(). The exact
  // listing below shows that neither leaves partial content under the prefix.
  dropped->reset();
  auto aborted = s.put_multipart(P("big/aborted"));
  ASSERT_TRUE((*aborted)->put_part(B("partial")).ok());
  ASSERT_TRUE((*aborted)->abort().ok());
  EXPECT_EQ(this->listed(P("big")), std::vector<std::string>{"big/object"});
}

// A prepared put changes nothing until it completes, then has the outcome
// a put made at that moment would have: the condition of an Update is
// judged against the object as it is at complete(), not at prepare.
TYPED_TEST(StoreContract, PreparedPutsTakeEffectOnlyWhenCompleted) {
  // The condition of an Update: none, the tag the object had when the put
  // was prepared, or a tag no object has.
  enum class Expect { Any, TagAtPrepare, Bogus };
  // One row gives the state before the prepare, the put to prepare, what happens before
  // complete(), and the error expected from it; no error means that "new" must be stored.
  struct Case {
    const char* name;
    std::optional<std::string> before;     // the object when prepared
    PutMode mode;
    Expect expect;
    std::optional<std::string> meanwhile;  // put between prepare and complete
    std::optional<Kind> error;             // of complete()
  };
  const Case cases[] = {
      {"create absent", std::nullopt, PutMode::Create, Expect::Any, std::nullopt, std::nullopt},
      {"create existing", "old", PutMode::Create, Expect::Any, std::nullopt, Kind::AlreadyExists},
      {"create taken meanwhile", std::nullopt, PutMode::Create, Expect::Any, "other", Kind::AlreadyExists},
      {"overwrite", "old", PutMode::Overwrite, Expect::Any, "other", std::nullopt},
      {"update matching", "old", PutMode::Update, Expect::TagAtPrepare, std::nullopt, std::nullopt},
      {"update changed meanwhile", "old", PutMode::Update, Expect::TagAtPrepare, "other", Kind::Precondition},
      {"update of a missing object", std::nullopt, PutMode::Update, Expect::Bogus, std::nullopt, Kind::Precondition},
      {"update with any tag", "old", PutMode::Update, Expect::Any, "other", std::nullopt},
  };
  auto& s = *this->store;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives each case a key of its own, so no case starts with the object of
    // the one before.
    const ObjectPath key = P("prep/" + std::to_string(n++) + "/obj");
    // Any failed get reads as no object, which lets the result be compared directly with the
    // optional contents in the table.
    auto content = [&]() -> std::optional<std::string> {
      auto got = s.get(key);
      return got.ok() ? std::optional<std::string>(got->bytes.to_string()) : std::nullopt;
    };
    VersionTag at_prepare;
    // Without an object beforehand the tag stays empty, which as an expectation would accept
    // anything; the missing-object case therefore uses the bogus tag.
    if (c.before) at_prepare = *s.put(key, B(*c.before), {});
    PutOptions options{c.mode, {}};
    if (c.expect == Expect::TagAtPrepare) options.expected = at_prepare;
    if (c.expect == Expect::Bogus) options.expected.e_tag = "no such tag";
    auto prepared = s.prepare_put(key, B("new"), options);
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    EXPECT_EQ(content(), c.before);
    if (c.meanwhile) {
      ASSERT_TRUE(s.put(key, B(*c.meanwhile), {}).ok());
    }
    auto done = (*prepared)->complete();
    if (c.error) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().kind, *c.error);
      // A refused put leaves the latest content. In "update changed meanwhile" the object goes
      // from "old" to "other", complete() fails, and "other" must remain.
      EXPECT_EQ(content(), c.meanwhile ? c.meanwhile : c.before);
    } else {
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      EXPECT_EQ(content(), "new");
      // The tag that complete() returns has to be the object's current one, so that a caller can
      // use it for the next conditional put.
      EXPECT_EQ(s.head(key)->tag, *done);
    }
  }
  // One dropped before it completes leaves nothing behind.
  auto dropped = s.prepare_put(P("prep/dropped"), B("x"), PutOptions::create());
  ASSERT_TRUE(dropped.ok());
  dropped->reset();
  EXPECT_EQ(s.head(P("prep/dropped")).error().kind, Kind::NotFound);
}

}  // namespace
}  // namespace zorbel
