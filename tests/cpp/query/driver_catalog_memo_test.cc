// The catalogue a client's queries plan with: one per manifest, built again
// once a commit or a flush changes the manifest, so that plans always see
// the statistics of the files they read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "query/driver/catalog_memo.h"
#include "query/driver/run_cypher.h"
#include "query/exec_test_util.h"
#include "storage/session/flush.h"

namespace zorbel {
namespace {

class CatalogMemoTest : public exec_testing::GraphFixture {
 protected:
  // Takes a fresh snapshot on each call, so the memo is asked about the manifest in force at that
  // moment. The returned shared_ptr keeps a catalogue alive after the memo moves on, so its
  // address cannot be reused while a test compares pointers.
  std::shared_ptr<const plan::StatisticsCatalog> current() { return memo.of(session->snapshot().manifest); }

  driver::CatalogMemo memo;
};

// Equal pointers show that the second call built nothing; the comparison by value shows that the
// memo's catalogue matches one built directly.
TEST_F(CatalogMemoTest, OneCatalogueServesTheQueriesOfOneManifest) {
  const auto first = current();
  EXPECT_EQ(first.get(), current().get());
  EXPECT_EQ(*first, plan::StatisticsCatalog::from_manifest(session->snapshot().manifest->manifest));
}

TEST_F(CatalogMemoTest, ACommitOrAFlushGivesANewCatalogue) {
  const auto before = current();
  add_node("Person", 4, "Dee", 50);
  zorbel::testing::expect_ok(session->commit_batch());
  const auto committed = current();
  EXPECT_NE(before.get(), committed.get());
  EXPECT_EQ(*committed, plan::StatisticsCatalog::from_manifest(session->snapshot().manifest->manifest));

  Schema schema = session->snapshot().manifest->manifest.schema;
  zorbel::testing::expect_ok(session->flush(std::move(schema)));
  const auto flushed = current();
  EXPECT_NE(committed.get(), flushed.get());
  EXPECT_EQ(*flushed, plan::StatisticsCatalog::from_manifest(session->snapshot().manifest->manifest));
  // The flush changes the statistics themselves, not just the object, because the staged nodes now
  // lie in files that the catalogue reads.
  EXPECT_NE(*flushed, *committed);
}

TEST_F(CatalogMemoTest, QueriesThatShareTheMemoAnswerAcrossWrites) {
  QueryControl control;
  // One memo is shared by all the queries below through the control, so a stale entry would be
  // carried from one query into the next.
  control.catalogs = std::make_shared<driver::CatalogMemo>();
  const auto count = [&]() -> std::string {
    auto r = run_cypher("MATCH (p:Person) RETURN count(*) AS c", {}, *session, control);
    if (!r.ok()) return "error: " + r.error().message;
    return exec_testing::render_rows(r->rows);
  };
  const std::string three = count();
  EXPECT_NE(three.find("3"), std::string::npos) << three;
  auto created = run_cypher("CREATE (:Person {name: 'Eve'})", {}, *session, control);
  ASSERT_TRUE(created.ok());
  const std::string four = count();
  EXPECT_NE(four.find("4"), std::string::npos) << four;
  Schema schema = session->snapshot().manifest->manifest.schema;
  zorbel::testing::expect_ok(session->flush(std::move(schema)));
  // Flushing moves the data without changing it, so the answer must stay at four even though the
  // manifest, and with it the catalogue, is new.
  EXPECT_EQ(count(), four);
}

}  // namespace
}  // namespace zorbel
