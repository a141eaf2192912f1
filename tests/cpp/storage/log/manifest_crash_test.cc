// A writer process killed between writing a manifest body and swapping the
// pointer (or between the two puts of a bootstrap) leaves a namespace that
// the next open takes over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/log/manifest.h"
#include "storage/store/uri.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

// Runs `step` in a child process, which reports on a pipe when it is done
// and then waits; the parent kills it with SIGKILL at that point.
template <typename F>
void run_and_kill(F&& step) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    char ok = step() ? 'y' : 'n';
    if (::write(fds[1], &ok, 1) != 1) ::_exit(3);
    while (true) ::pause();
  }
  ::close(fds[1]);
  char ok = 0;
  ASSERT_EQ(::read(fds[0], &ok, 1), 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ok, 'y') << "the child's step failed";
}

class ManifestCrash : public ::testing::Test {
 protected:
  NamespaceStore open() {
    auto ns = parse_storage_uri("file://" + tmp.path() + "?ns=acme");
    EXPECT_TRUE(ns.ok()) << ns.error().to_string();
    return *ns;
  }
  testing::TempDir tmp;
};

TEST_F(ManifestCrash, KilledBetweenBodyAndPointerSwap) {
  {
    NamespaceStore ns = open();
    auto h = bootstrap_namespace(ns, new_uuid_v7());
    ASSERT_TRUE(h.ok());
    auto claim = claim_epoch(ns);  // version 1, epoch 1
    ASSERT_TRUE(claim.ok());
  }
  run_and_kill([&] {
    NamespaceStore ns = open();
    auto base = load_manifest(ns);
    if (!base.ok()) return false;
    WriterIdentity w{new_uuid_v7(), base->manifest.epoch};
    return write_manifest_body(ns, w, *base, next_manifest(base->manifest, w.writer_id)).ok();
  });
  NamespaceStore ns = open();
  ASSERT_TRUE(ns.store->head(manifest_body_key(ns, 2)).ok());  // the orphan
  auto before = load_manifest(ns);
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_EQ(before->manifest.version, 1u);
  auto claim = claim_epoch(ns);
  ASSERT_TRUE(claim.ok()) << claim.error().to_string();
  EXPECT_EQ(claim->handle.manifest.version, 3u);
  EXPECT_EQ(claim->epoch, 2u);
  auto commit = commit_manifest(ns, {claim->writer_id, claim->epoch}, claim->handle,
                                next_manifest(claim->handle.manifest, claim->writer_id));
  ASSERT_TRUE(commit.ok()) << commit.error().to_string();
  EXPECT_EQ(load_manifest(ns)->manifest.version, 4u);
}

TEST_F(ManifestCrash, KilledBetweenTheTwoPutsOfABootstrap) {
  run_and_kill([&] {
    NamespaceStore ns = open();
    Manifest genesis;
    genesis.writer_id = new_uuid_v7();
    genesis.created_at = UtcTimestamp::now();
    return put_if_absent(ns, manifest_body_key(ns, 0), Bytes(genesis.to_json())).ok();
  });
  NamespaceStore ns = open();
  auto loaded = load_manifest(ns);
  ASSERT_FALSE(loaded.ok());
  ASSERT_TRUE(loaded.error().is_not_found());
  auto h = bootstrap_namespace(ns, new_uuid_v7());
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(load_manifest(ns)->manifest.version, 0u);
  EXPECT_TRUE(claim_epoch(ns).ok());
}

}  // namespace
}  // namespace zorbel
