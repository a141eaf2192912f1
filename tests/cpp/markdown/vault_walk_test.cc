// Walking a vault directory: which files are notes, and hostile layouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "markdown/walk.h"

namespace zorbel::markdown {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class VaultWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zorbel_vault_walk_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // remove_all deletes symbolic links without following them, so what a linked directory outside
  // the root contains is left in place.
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // The relative paths found, sorted.
  Strings walk_paths(Status<VaultError>* status = nullptr) {
    std::vector<VaultFile> files;
    auto s = walk_vault(root_.string(), root_.string(), files);
    if (status != nullptr) {
      *status = std::move(s);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().chain_text();
    }
    Strings paths;
    for (const VaultFile& f : files) paths.push_back(f.rel_path);
    // Sorted so that the expectations do not depend on the order in which the walk reports files.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  fs::path root_;
};

// The suffix match is case-sensitive and needs a name before it, so "Readme.MD" and ".md" are left
// out. The dot rule is for directories: ".draft.md" is taken, while anything under ".hidden" or
// "sub/.git" is not. "_templates" is skipped at any depth, but "_other" shows that a leading
// underscore alone does not matter.
TEST_F(VaultWalk, TakesNotesByExtensionAndSkipsHiddenDirectories) {
  for (const char* rel : {"a.md", "x.markdown", "Readme.MD", ".md", ".draft.md", "notes.txt", "sub/b.md",
                          "sub/deeper/c.md", ".hidden/h.md", "_templates/t.md", "sub/_templates/t2.md",
                          "sub/.git/g.md", "_other/o.md", "md", "a.md.bak"}) {
    write(rel, "text");
  }
  // In byte order, where "." sorts before "_" and "_" before the lowercase letters.
  EXPECT_EQ(walk_paths(), (Strings{".draft.md", "_other/o.md", "a.md", "sub/b.md", "sub/deeper/c.md", "x.markdown"}));
}

TEST_F(VaultWalk, ReadsWholeText) {
  write("n.md", "---\ntitle: T\n---\nbody \xC3\xA9\n");
  std::vector<VaultFile> files;
  ASSERT_TRUE(walk_vault(root_.string(), root_.string(), files).ok());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].text, "---\ntitle: T\n---\nbody \xC3\xA9\n");
}

// A lone E9 byte is not valid UTF-8. One such file fails the whole walk, even with a readable note
// beside it, and the error names the file while its cause holds the reason.
TEST_F(VaultWalk, InvalidUtf8FailsWithThePath) {
  write("ok.md", "fine");
  write("bad.md", "caf\xE9");
  Status<VaultError> status = Ok();
  walk_paths(&status);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "reading " + (root_ / "bad.md").string());
  // Fatal, because the next line dereferences the cause.
  ASSERT_NE(status.error().cause, nullptr);
  EXPECT_EQ(status.error().cause->message, "stream did not contain valid UTF-8");
}

TEST_F(VaultWalk, MissingDirectoryFails) {
  std::vector<VaultFile> files;
  auto s = walk_vault((root_ / "nope").string(), (root_ / "nope").string(), files);
  ASSERT_FALSE(s.ok());
  // The bare system error for the root, without the "reading ..." message that a failing file
  // gets.
  EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
}

TEST_F(VaultWalk, FollowsLinksButWalksEachDirectoryOnce) {
  write("real/n.md", "x");
  fs::create_directory_symlink(root_ / "real", root_ / "zlink");  // sorts after "real"
  fs::create_directory_symlink(root_, root_ / "real" / "loop");   // a cycle back to the root
  // A relative target resolves from the directory that holds the link, so ".." inside real is the
  // root again.
  fs::create_directory_symlink("..", root_ / "real" / "up");
  fs::create_symlink(root_ / "real" / "n.md", root_ / "alias.md");
  // Directories are visited once, but files are not merged: n.md appears under its own path and
  // under its alias. Nothing is listed below zlink, loop or up, since their targets have been
  // walked already.
  EXPECT_EQ(walk_paths(), (Strings{"alias.md", "real/n.md"}));
}

TEST_F(VaultWalk, LinkedDirectoryOutsideIsWalked) {
  const fs::path outside = root_.string() + "_outside";
  fs::create_directories(outside);
  std::ofstream(outside / "o.md") << "o";
  fs::create_directory_symlink(outside, root_ / "ext");
  // The path is built from the link's name, not from the target's location. A mismatch does not
  // end the test, so the cleanup below still runs; TearDown would delete just the link.
  EXPECT_EQ(walk_paths(), (Strings{"ext/o.md"}));
  fs::remove_all(outside);
}

// A broken link is not skipped when its name makes it a note: the failed read stops the walk.
TEST_F(VaultWalk, DanglingLinkNamedLikeANoteFails) {
  fs::create_symlink(root_ / "missing", root_ / "gone.md");
  Status<VaultError> status = Ok();
  walk_paths(&status);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "reading " + (root_ / "gone.md").string());
}

// Opening a FIFO for plain reading blocks until a writer appears, and /dev/zero never reaches an
// end, so reading either like a note would hang the walk.
TEST_F(VaultWalk, SpecialFilesAreRefusedNotWaitedOn) {
  ASSERT_EQ(mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
  Status<VaultError> status = Ok();
  walk_paths(&status);
  ASSERT_FALSE(status.ok());
  ASSERT_NE(status.error().cause, nullptr);
  EXPECT_EQ(status.error().cause->message, "not a regular file");

  // The pipe has to go first, or it could be the cause of the second failure as well. The link to
  // /dev/zero shows that the type check looks at the target.
  fs::remove(root_ / "pipe.md");
  fs::create_symlink("/dev/zero", root_ / "zero.md");
  walk_paths(&status);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().cause->message, "not a regular file");
}

// One byte over the limit is enough to be refused. The limit in the message, 67108864, is 64 *
// 1024 * 1024.
TEST_F(VaultWalk, HugeFileIsRefused) {
  {
    std::ofstream(root_ / "huge.md") << "x";
  }
  fs::resize_file(root_ / "huge.md", kMaxNoteBytes + 1);  // sparse: nothing is written
  Status<VaultError> status = Ok();
  walk_paths(&status);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain_text(),
            "reading " + (root_ / "huge.md").string() + ": file is larger than 67108864 bytes");
}

TEST_F(VaultWalk, RelativePathsUseSlashesAndRepairNames) {
  // On Linux a backslash is an ordinary character in a file name, so this is one file directly in
  // the root, reported as if it lay in a folder a. The ill-formed byte in the next name is
  // replaced with U+FFFD, whereas in a note's text it would fail the walk.
  write("a\\b.md", "x");
  write("dir/caf\xE9.md", "y");
  EXPECT_EQ(walk_paths(), (Strings{"a/b.md", "dir/caf\xEF\xBF\xBD.md"}));
}

TEST_F(VaultWalk, DeepNestingDoesNotRecurse) {
  fs::path p = root_;
  std::string rel;
  // Builds 200 nested directories and the matching relative path, which is "d/" 200 times, or 400
  // bytes, before the file name.
  for (int i = 0; i < 200; ++i) {
    p /= "d";
    rel += "d/";
  }
  fs::create_directories(p);
  std::ofstream(p / "deep.md") << "x";
  EXPECT_EQ(walk_paths(), (Strings{rel + "deep.md"}));
}

}  // namespace
}  // namespace zorbel::markdown
