/*
 * Tests the files that processes share in an app-group container: JSON records named after a
 * namespace, one lock file used by different namespaces, and the installation id. Threads, forked
 * children and a python process compete for the lock or race to create the id. Forked children
 * report through shared anonymous memory and exit codes, since ordinary variables are copied at
 * the fork. Damaged content is planted straight into the container to see which error a load gives
 * and whether the file survives.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/sso/sso_credential_coordination.h"
#include "lib/files/files.h"
#include "tests/app/sso/sso_fixture.h"
#include "tests/support/child_process.h"

namespace orvane::app::testing {
namespace {

using namespace std::chrono_literals;
using K = SsoStoreError::Kind;

class SsoCoordinationTest : public SsoFixture {
 protected:
  // Each call builds a new object over the same container, so two of them meet only through the
  // files and the lock. The namespace changes the record names but not the lock file.
  AppGroupSsoCredentialCoordination coordination(std::string_view ns = kService) {
    return AppGroupSsoCredentialCoordination(containers_, std::string(kGroup), ns, exclusion_);
  }
  // Replaces the content in place, bypassing the record code; the temporary stream is flushed and
  // closed by the end of the statement.
  void plant(const std::string& name, std::string_view content) {
    std::ofstream(container_ / name) << content;
  }
};

// The hash is case-sensitive, so "Svc" and "svc" get separate records.
TEST_F(SsoCoordinationTest, FileNamesFollowTheNamespaceHash) {
  auto a = coordination("Svc");
  auto b = coordination("svc");
  EXPECT_NE(a.reservationFileName(), b.reservationFileName());
  EXPECT_EQ(a.deletionFenceFileName(),
            ".orvane-sso-deletion-" + ssoNamespaceHash("Svc") + ".json");
  // SHA-256 of "abc".
  EXPECT_EQ(ssoNamespaceHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SsoCoordinationTest, RecordsLoadStoreAndClear) {
  auto c = coordination();
  // The outer result says whether the load worked, the inner optional whether a record exists. A
  // missing file is therefore a success with nothing in it, and clearing one succeeds as well.
  EXPECT_FALSE(*c.loadReservation());
  EXPECT_TRUE(c.clearCoreClearFence());
  EXPECT_FALSE(std::filesystem::exists(container_ / c.coreClearFenceFileName()));

  SsoCoreClearFence fence{1, 7, "OP"};
  ASSERT_TRUE(c.storeCoreClearFence(fence));
  EXPECT_EQ(**c.loadCoreClearFence(), fence);
  // Storing again replaces the record: generation 7 becomes 8 without a clear in between.
  ASSERT_TRUE(c.storeCoreClearFence({1, 8, "OP2"}));
  EXPECT_EQ((*c.loadCoreClearFence())->logoutGeneration, 8u);
  ASSERT_TRUE(c.clearCoreClearFence());
  EXPECT_FALSE(*c.loadCoreClearFence());

  // Another version counts as corrupt, while the unknown field "more" in a version 1 record is
  // ignored.
  plant(c.reservationFileName(),
        R"({"version":2,"reservationID":"R","derivedFromLogoutGeneration":0,"candidateEpoch":"C"})");
  EXPECT_EQ(c.loadReservation().error().kind, K::corruptCredential);
  plant(c.reservationFileName(),
        R"({"version":1,"reservationID":"R","derivedFromLogoutGeneration":0,"candidateEpoch":"C",)"
        R"("more":[1]})");
  EXPECT_EQ((*c.loadReservation())->reservationID, "R");
  plant(c.deletionFenceFileName(), "{");
  EXPECT_EQ(c.loadDeletionFence().error().kind, K::corruptCredential);
  // A record that cannot be parsed is reported but left on disk.
  EXPECT_TRUE(std::filesystem::exists(container_ / c.deletionFenceFileName()));
}

TEST_F(SsoCoordinationTest, UnknownGroupIsNotConfigured) {
  AppGroupSsoCredentialCoordination c(containers_, "group.missing", kService, exclusion_);
  EXPECT_EQ(c.loadReservation().error().kind, K::invalidConfiguration);
  // The error comes back in place of the body's 1.
  EXPECT_EQ(c.withLock([]() -> SsoResult<int> { return 1; }).error().kind,
            K::invalidConfiguration);
  EXPECT_EQ(loadOrCreateInstallationID(containers_, "group.missing", *exclusion_).error().kind,
            K::invalidConfiguration);
}

// Bodies in this process (two namespaces), forked processes and a python `lockf` holder: at
// most one runs at a time, and a failing body releases the lock.
TEST_F(SsoCoordinationTest, LockExcludesAcrossProcessesAndStores) {
  // Mapped shared and before any fork, so parent and children update the same two counters.
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  auto* inside = new (&shared[0]) std::atomic<int>(0);
  auto* worst = new (&shared[1]) std::atomic<int>(0);
  auto body = [&](AppGroupSsoCredentialCoordination& c, bool fail) {
    return c.withLock([&]() -> SsoResult<void> {
      // Counts this body in, then raises the recorded maximum. Alone, now is 1; if a second body
      // got in, now would be 2 and worst would become 2. A failed exchange reloads seen, so the
      // loop ends once another body has stored a value at least as large.
      int now = inside->fetch_add(1) + 1;
      int seen = worst->load();
      while (now > seen && !worst->compare_exchange_weak(seen, now)) {
      }
      // Another store of this process opening and closing the lock file mid-body must not
      // release our hold.
      ::close(::open((container_ / kSsoLockFileName).c_str(), O_RDONLY));
      ::usleep(500);
      // Counted out before the failure return, so a failing body does not inflate later counts.
      inside->fetch_sub(1);
      if (fail) return ssoFailure(K::temporarilyUnavailable);
      return {};
    });
  };
  // The children are forked before the thread below starts: a fork copies only the calling thread,
  // and a mutex held by another would stay locked in the child.
  std::vector<support::Child> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(support::Child::fork([&](support::Child::Progress&) {
      auto c = coordination();
      for (int n = 0; n < 40; ++n) (void)body(c, n % 5 == 0);
      return 0;
    }));
  }
  std::thread other([&] {
    auto c = coordination("another.service");
    for (int n = 0; n < 40; ++n) (void)body(c, false);
  });
  auto c = coordination();
  for (int n = 0; n < 40; ++n) {
    auto r = body(c, n % 3 == 0);
    // Bodies 0, 3, 6 and so on fail, and their error passes through withLock. The success that
    // follows each one shows the lock was released.
    EXPECT_EQ(r.has_value(), n % 3 != 0);
  }
  other.join();
  for (auto& child : children) EXPECT_EQ(child.wait(60s), 0);
  // Exactly 1 means that bodies ran and no two of the 200 overlapped.
  EXPECT_EQ(worst->load(), 1);
  ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

TEST_F(SsoCoordinationTest, WaitsForAnIndependentLockfHolder) {
  auto python = support::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 not installed";
  auto lockPath = container_ / kSsoLockFileName;
  auto released = dir_ / "released";
  // The holder creates the ".held" file once it has the lock, and the released file just before
  // unlocking.
  auto holder = support::Child::spawn(
      {*python, "-c",
       // Its file only this user may open, as every taker of ours makes it: one others could
       // open is replaced, since another user may hold a lock on it that root would wait for.
       "import fcntl,os,sys,time\n"
       "os.umask(0o077); f=open(sys.argv[1],'a+'); fcntl.lockf(f, fcntl.LOCK_EX)\n"
       "open(sys.argv[2]+'.held','w').close(); time.sleep(0.3)\n"
       "open(sys.argv[2],'w').close(); fcntl.lockf(f, fcntl.LOCK_UN)\n",
       lockPath.string(), released.string()});
  // Waits up to 2000 times 5 ms, about ten seconds, for the holder to have the lock; starting
  // earlier could win the lock and prove nothing.
  for (int i = 0; i < 2000 && !std::filesystem::exists(released.string() + ".held"); ++i) {
    ::usleep(5000);
  }
  ASSERT_TRUE(std::filesystem::exists(released.string() + ".held"));
  auto c = coordination();
  // The released file appears while python still holds the lock, so the body sees it only if
  // withLock really waited.
  auto sawRelease = c.withLock([&]() -> SsoResult<bool> { return std::filesystem::exists(released); });
  ASSERT_TRUE(sawRelease);
  EXPECT_TRUE(*sawRelease);
  EXPECT_EQ(holder.wait(30s), 0);
}

TEST_F(SsoCoordinationTest, InstallationIdentity) {
  auto path = container_ / kSsoInstallationIDFileName;
  auto first = loadOrCreateInstallationID(containers_, kGroup, *exclusion_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->freshlyCreated);
  EXPECT_EQ(first->id.size(), 36u);
  // The file holds the id alone, with no newline added.
  EXPECT_EQ(*files::read_capped(path, 100), first->id);
  auto again = loadOrCreateInstallationID(containers_, kGroup, *exclusion_);
  EXPECT_EQ(*again, (SsoInstallationIdentity{first->id, false}));

  // An existing id is taken as it stands: neither its length nor a trailing newline is checked or
  // trimmed.
  for (std::string content : {"abc", "abc\n"}) {
    plant(std::string(kSsoInstallationIDFileName), content);
    EXPECT_EQ(*loadOrCreateInstallationID(containers_, kGroup, *exclusion_),
              (SsoInstallationIdentity{content, false}));
  }
  // Empty content and bytes that are not UTF-8 are refused, and the file is kept rather than
  // replaced by a new identity.
  for (std::string content : {"", "\xff\xfe"}) {
    plant(std::string(kSsoInstallationIDFileName), content);
    EXPECT_EQ(loadOrCreateInstallationID(containers_, kGroup, *exclusion_).error().kind,
              K::temporarilyUnavailable);
    EXPECT_EQ(*files::read_capped(path, 100), content);
  }
  std::filesystem::remove(path);
  // If the backup exclusion fails, no id file may remain, or the next call would adopt it as an
  // existing identity. The retry then creates a new one.
  exclusion_->fail = true;
  EXPECT_EQ(loadOrCreateInstallationID(containers_, kGroup, *exclusion_).error().kind,
            K::temporarilyUnavailable);
  EXPECT_FALSE(std::filesystem::exists(path));
  exclusion_->fail = false;
  auto retried = loadOrCreateInstallationID(containers_, kGroup, *exclusion_);
  EXPECT_TRUE(retried->freshlyCreated);
  EXPECT_NE(retried->id, first->id);
}

TEST_F(SsoCoordinationTest, RacingProcessesCreateOneIdentity) {
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(container_ / kSsoInstallationIDFileName);
    auto* fresh = static_cast<std::atomic<int>*>(::mmap(
        nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (fresh) std::atomic<int>(0);
    std::vector<support::Child> children;
    for (int i = 0; i < 4; ++i) {
      children.push_back(support::Child::fork([&](support::Child::Progress&) {
        auto id = loadOrCreateInstallationID(containers_, kGroup, *exclusion_);
        // Exit code 2 means the call failed and 3 that the file does not match the returned id;
        // the parent expects 0 from each child.
        if (!id) return 2;
        if (id->freshlyCreated) fresh->fetch_add(1);
        auto onDisk = files::read_capped(container_ / kSsoInstallationIDFileName, 100);
        return onDisk && *onDisk == id->id ? 0 : 3;
      }));
    }
    for (auto& child : children) EXPECT_EQ(child.wait(30s), 0);
    // One child creates the id and the other three must adopt it.
    EXPECT_EQ(fresh->load(), 1);
    ::munmap(fresh, sizeof(std::atomic<int>));
  }
  // Losing a race must not leave temporary files behind either.
  for (auto& entry : std::filesystem::directory_iterator(container_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::app::testing
