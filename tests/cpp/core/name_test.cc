/*
 * Checks that names compare by the bytes of their text whether or not they share storage, and that
 * a table gives back one stored text for equal requests. Sharing is checked on names kept from
 * earlier calls, also after the table has been copied and moved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/name.h"

namespace zorbel {
namespace {

TEST(Name, ComparesAsItsTextWhetherSharedOrNot) {
  const Name a = std::string("Person");
  const Name same_text = std::string("Person");
  const Name copy = a;
  EXPECT_TRUE(copy.shares_text(a));
  EXPECT_FALSE(same_text.shares_text(a));
  EXPECT_EQ(a, same_text);
  EXPECT_EQ(a, copy);
  EXPECT_EQ(a, std::string("Person"));
  EXPECT_EQ(a.str(), "Person");
  EXPECT_EQ(Name(), Name(std::string()));
  EXPECT_TRUE(Name().empty());
  // Bytes compare unsigned, a proper prefix first.
  const std::vector<Name> ordered = {Name(), Name("A"), Name("P"), Name("Pe"), Name("\xc3\xa9")};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      // Matching the order of the indices checks less, equal and greater in both directions, with
      // equality where i == j.
      EXPECT_EQ(ordered[i] <=> ordered[j], i <=> j) << i << " " << j;
    }
  }
}

TEST(NameTable, GivesOneSharedNamePerText) {
  NameTable table;
  const Name person = table.intern("Person");
  const Name knows = table.intern("KNOWS");
  EXPECT_TRUE(table.intern("Person").shares_text(person));
  EXPECT_TRUE(table.intern(std::string("KNOWS")).shares_text(knows));
  EXPECT_TRUE(table.intern_name(Name("Person")).shares_text(person));
  const Name fresh("Tag");
  // No "Tag" is stored yet, so the table adopts this very name, and later requests get its
  // storage.
  EXPECT_TRUE(table.intern_name(fresh).shares_text(fresh));
  EXPECT_TRUE(table.intern("Tag").shares_text(fresh));
  // A copied table hands out the same names.
  NameTable copied = table;
  EXPECT_TRUE(copied.intern("Person").shares_text(person));
  NameTable moved = std::move(copied);
  EXPECT_TRUE(moved.intern("KNOWS").shares_text(knows));
  EXPECT_EQ(table.intern("").str(), "");
}

}  // namespace
}  // namespace zorbel
