// The locks `down` holds while it clears what an ended provider left, against the locks providers
// take: a provider that holds its channel or its network namespace keeps the clean-up out, and a
// provider (the real program) that starts while the clean-up holds them is refused and changes
// nothing. The clean-up leaves no lock file or process id of its own behind.
#include "cmd/orvane/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "host/dns/resolv_conf_writer.h"
#include "host/ipc/process_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;
using host::ipc::ProcessLock;
using State = CleanUpLocks::State;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string pid_text(pid_t pid) {
  return std::to_string(pid);
}

bool already_served_by(const host::ipc::Error& error, pid_t pid) {
  auto it = error.user_info.find("pid");
  return error.code == static_cast<std::int64_t>(host::ipc::Code::AlreadyServed) &&
         it != error.user_info.end() && it->second == pid_text(pid);
}

class CleanUpLocking : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "netns", ec);
    fs::permissions(dir / "netns", fs::perms(0700));
    // As an ended provider leaves it: its own 0600 file with its process id.
    std::ofstream(lock) << left;
    fs::permissions(lock, fs::perms(0600));
  }
  // The namespace lock files in the folder (the clean-up's own is gone once it lets go).
  std::size_t namespace_locks() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir / "netns")) n += entry.is_regular_file();
    return n;
  }

  support::TempDir dir{"orvane-cleanup-locks"};
  std::error_code ec;
  const fs::path lock = dir / "run" / "provider.lock";
  const std::string left = "4190001\n";
};

// A provider that holds either lock keeps the clean-up out; none that ever ran leaves nothing to
// hold. Whatever the answer, the channel's lock file says what it said, and the clean-up leaves no
// namespace lock of its own.
TEST_F(CleanUpLocking, AProvidersLockKeepsTheCleanUpOut) {
  {
    auto provider = host::ipc::take_namespace_lock(dir / "netns");
    ASSERT_TRUE(provider) << provider.error().description;
    auto locks = takeCleanUpLocks(lock, dir / "netns");
    EXPECT_EQ(locks.state, State::namespaceOwned);
    EXPECT_EQ(locks.owner, ::getpid());
    EXPECT_FALSE(locks.channel);
    EXPECT_EQ(slurp(lock), left);
    EXPECT_EQ(slurp((*provider)->path()), pid_text(::getpid()) + "\n");
    if (::geteuid() == 0) {
      // Nothing of the namespace is touched, and `down` is told whose it is.
      const host::HostRoots roots{dir / "run", dir / "state"};
      auto cleaned = cleanUpAfterEndedProvider(roots, lock, dir / "netns");
      EXPECT_EQ(cleaned.outcome, LeftoverCleanUp::Outcome::namespaceOwned);
      EXPECT_EQ(cleaned.owner, ::getpid());
    }
    (*provider)->remove_file();  // as the provider does at its end
  }
  {
    auto provider = ProcessLock::take(lock);
    ASSERT_TRUE(provider) << provider.error().description;
    auto locks = takeCleanUpLocks(lock, dir / "netns");
    EXPECT_EQ(locks.state, State::channelServed);
    EXPECT_EQ(locks.owner, ::getpid());
    EXPECT_EQ(namespace_locks(), 0u);
  }
  fs::remove(lock);
  EXPECT_EQ(takeCleanUpLocks(lock, dir / "netns").state, State::noProvider);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(namespace_locks(), 0u);
}

// While the clean-up holds the locks, a provider's taking of either fails, naming the clean-up's
// process; once it lets go, the namespace's lock file is gone, the channel's says again what it
// said, and a provider takes both.
TEST_F(CleanUpLocking, AProviderStartingDuringTheCleanUpIsRefused) {
  {
    auto locks = takeCleanUpLocks(lock, dir / "netns");
    ASSERT_EQ(locks.state, State::held) << locks.detail;
    auto channel = ProcessLock::take(lock);
    ASSERT_FALSE(channel);
    EXPECT_TRUE(already_served_by(channel.error(), ::getpid()));
    auto ns = host::ipc::take_namespace_lock(dir / "netns");
    ASSERT_FALSE(ns);
    EXPECT_TRUE(already_served_by(ns.error(), ::getpid()));
    EXPECT_EQ(namespace_locks(), 1u);
    // A second clean-up meanwhile is kept out as a provider is.
    EXPECT_EQ(takeCleanUpLocks(lock, dir / "netns").state, State::channelServed);
  }
  EXPECT_EQ(slurp(lock), left);
  EXPECT_EQ(namespace_locks(), 0u);
  auto channel = ProcessLock::take(lock);
  ASSERT_TRUE(channel) << channel.error().description;
  EXPECT_TRUE(host::ipc::take_namespace_lock(dir / "netns"));
}

// Whoever may write the namespace locks' folder may replace the locks in it: a folder others may
// write, or a link in its place, is refused, and nothing is made in it.
TEST_F(CleanUpLocking, ANamespaceLockFolderOthersMayWriteIsRefused) {
  struct Row {
    const char* what;
    std::function<fs::path()> make;
  };
  const Row rows[] = {
      {"group-writable",
       [&] {
         fs::create_directory(dir / "open");
         fs::permissions(dir / "open", fs::perms(0770));
         return dir / "open";
       }},
      {"world-writable and sticky",
       [&] {
         fs::create_directory(dir / "sticky");
         fs::permissions(dir / "sticky", fs::perms(01777));
         return dir / "sticky";
       }},
      {"a link to a sound folder",
       [&] {
         fs::create_directory_symlink(dir / "netns", dir / "link");
         return dir / "link";
       }},
  };
  for (const auto& row : rows) {
    const auto folder = row.make();
    const auto taken = host::ipc::take_namespace_lock(folder);
    EXPECT_FALSE(taken) << row.what;
    if (!taken) {
      EXPECT_EQ(taken.error().user_info.at("folder"), folder.string()) << row.what;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "open"));
  EXPECT_TRUE(fs::is_empty(dir / "sticky"));
  EXPECT_EQ(namespace_locks(), 0u);
  EXPECT_TRUE(host::ipc::take_namespace_lock(dir / "netns"));
}

// A file not as a holder makes it (another's, or one others may read) is held as it stands:
// never written, never replaced.
TEST_F(CleanUpLocking, AForeignLockFileIsHeldUnwritten) {
  fs::permissions(lock, fs::perms(0644));
  {
    auto locks = takeCleanUpLocks(lock, dir / "netns");
    ASSERT_EQ(locks.state, State::held) << locks.detail;
    EXPECT_EQ(slurp(lock), left);
  }
  EXPECT_EQ(slurp(lock), left);
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0644));
}

// The real provider, started in a namespace while a clean-up there holds the locks: refused on
// the channel with the clean-up's process named, and, with roots of its own, refused on the
// namespace; the clean-up's locks stay held, and nothing of theirs is removed.
TEST_F(CleanUpLocking, TheProviderProgramIsRefusedDuringTheCleanUp) {
  if (auto why = support::netns::unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = support::netns::Namespace::create("cleanup");
  std::optional<CleanUpLocks> locks;
  ns.call(
      [&] { locks.emplace(takeCleanUpLocks(lock, fs::path(host::ipc::kNamespaceLockFolder))); });
  ASSERT_EQ(locks->state, State::held) << locks->detail;
  ASSERT_TRUE(locks->network_namespace);
  const auto namespaceLock = locks->network_namespace->path();
  const auto provider = [&](const fs::path& home) {
    return ns.run({"env", "ORVANE_RUN_ROOT=" + (home / "run").string(),
                   "ORVANE_STATE_ROOT=" + (home / "state").string(), ORVANE_PROVIDER_BINARY});
  };
  const auto me = pid_text(::getpid());
  auto same = provider(dir.path());
  EXPECT_NE(same.status, 0) << same.output;
  const auto sameLog = slurp(dir / "state" / "log" / "provider.log") + same.output;
  EXPECT_NE(sameLog.find("(pid " + me + ") already serves"), std::string::npos) << sameLog;

  support::TempDir other{"orvane-cleanup-other"};
  auto second = provider(other.path());
  EXPECT_NE(second.status, 0) << second.output;
  const auto otherLog = slurp(other / "state" / "log" / "provider.log") + second.output;
  EXPECT_NE(otherLog.find("(pid " + me + ") already runs in this network namespace"),
            std::string::npos)
      << otherLog;

  EXPECT_EQ(slurp(namespaceLock), me + "\n");
  EXPECT_EQ(slurp(lock), me + "\n");
  EXPECT_EQ(host::ipc::probe_lock(namespaceLock).holder, host::ipc::LockState::Holder::held);
  locks.reset();
  EXPECT_FALSE(fs::exists(namespaceLock));
  EXPECT_EQ(slurp(lock), left);
}

// Without root, `down` changes nothing but says what is left. A resolver file still the tunnel's,
// in a namespace whose channel lock is root's (a killed root provider's, which this user may not
// look at), is left to root in words, not taken for nothing left; a lock a running provider of
// this user's holds keeps the file its own, and nothing is said.
TEST_F(CleanUpLocking, WithoutRootALeftResolverFileIsLeftToRoot) {
  if (auto why = support::netns::unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = support::netns::Namespace::create("leftdns");
  const support::netns::EtcFolder folder(ns.name());
  const auto& etc = folder.path();
  std::ofstream(etc / "resolv.conf")
      << host::ResolvConfWriter::kMarker << "\nnameserver 10.9.0.53\n";
  for (const auto& open : {dir.path(), dir / "run"}) fs::permissions(open, fs::perms(0755));
  const host::HostRoots roots{dir / "run", dir / "state"};
  // On a thread of its own, as nobody (the thread's credentials alone).
  const auto as_nobody = [&] {
    return ns.call([&] {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        return LeftoverCleanUp{LeftoverCleanUp::Outcome::failed, "could not become nobody", {}};
      }
      return cleanUpAfterEndedProvider(roots, lock, dir / "netns");
    });
  };
  const auto left = as_nobody();
  EXPECT_EQ(left.outcome, LeftoverCleanUp::Outcome::needsRoot) << left.detail;
  EXPECT_EQ(left.detail, (etc / "resolv.conf").string());

  // A provider of nobody's runs: its lock, held, says the file is its own.
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
  EXPECT_EQ(as_nobody().outcome, LeftoverCleanUp::Outcome::nothing);
  ::close(held);
  EXPECT_TRUE(host::ResolvConfWriter({etc / "resolv.conf", dir / "state"}).in_place());
}

}  // namespace
}  // namespace orvane::cmd
