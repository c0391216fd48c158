#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "host/vpn/linux_vpn_service.h"
#include "tests/support/child_process.h"
#include "tests/support/host/notify/memory_notifier.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::vpn {
namespace {

class LinuxVpnServiceStore : public ::testing::Test {
 protected:
  LinuxVpnServiceStore() {
    roots.run = dir / "run";
    roots.state = dir / "state";
    service = std::make_unique<LinuxVpnService>(roots, LinuxVpnServiceOptions{},
                                                std::make_shared<notify::fakes::MemoryNotifier>());
  }
  Configuration provider(bool enabled = true) {
    Configuration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = "io.orvane.test.network-extension";
    p.providerConfiguration =
        PropertyDictionary{{"orvane.fence.v1", Data{std::string("\x00\x01"
                                                                "fence",
                                                                7)}},
                           {"orvaneConfigurationIdentity", "orvane:io.orvane.test"}};
    c.protocol = p;
    c.isEnabled = enabled;
    return c;
  }

  support::TempDir dir{"orvane-vpn-store"};
  HostRoots roots;
  std::unique_ptr<LinuxVpnService> service;
};

TEST_F(LinuxVpnServiceStore, SavedConfigurationsKeepTheirTypesAndRevisions) {
  auto c = provider();
  c.isOnDemandEnabled = true;
  c.onDemandRules = PropertyArray{PropertyDictionary{{"action", "connect"}, {"interfaceType", 1}}};
  auto saved = service->save_now(c);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_FALSE(saved->identifier.empty());
  struct stat st {};
  ASSERT_EQ(::stat((roots.state / "vpn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto all = service->load_all_now();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], *saved);
  // The fence record is still bytes, the rules still typed.
  EXPECT_EQ((*all)[0].providerProtocol()->providerConfiguration->at("orvane.fence.v1"),
            PropertyValue(Data{std::string("\x00\x01"
                                           "fence",
                                           7)}));
  EXPECT_EQ((*all)[0].onDemandRules, c.onDemandRules);
}

TEST_F(LinuxVpnServiceStore, StaleDisabledAndDamagedConfigurations) {
  auto first = *service->save_now(provider());
  auto second = *service->save_now(first);
  EXPECT_EQ(second.revision, 2u);
  // Acting on the older copy.
  auto stale = service->save_now(first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().domain, "NEVPNErrorDomain");
  EXPECT_EQ(stale.error().code, 4);
  EXPECT_EQ(service->start(first, std::nullopt)->code, 4);
  auto disabled = second;
  disabled.isEnabled = false;
  disabled = *service->save_now(disabled);
  EXPECT_EQ(service->start(disabled, std::nullopt)->code, 2);
  EXPECT_EQ(service->status(disabled), Status::invalid);
  // Nothing listens: an enabled configuration is disconnected.
  auto enabled = disabled;
  enabled.isEnabled = true;
  enabled = *service->save_now(enabled);
  EXPECT_EQ(service->status(enabled), Status::disconnected);
  // An identifier that is not ours to name a file is refused.
  auto odd = provider();
  odd.identifier = "../escape";
  EXPECT_EQ(service->save_now(odd).error().code, 1);
  // Nothing registered for the bundle: a start cannot launch a provider.
  EXPECT_EQ(service->start(enabled, std::nullopt)->code, 3);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every entry that is not a sound configuration is reported by its path and stops the load: a
// choice among the others could pick the wrong one, and a new one would be written beside it.
TEST_F(LinuxVpnServiceStore, DamagedEntriesAreReportedByPathAndRemovable) {
  auto saved = *service->save_now(provider());
  const auto folder = roots.state / "vpn";
  const auto sound = slurp(folder / (saved.identifier + ".json"));
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    const char* problem;
  };
  const Row rows[] = {
      {"corrupt", [](const auto& p) { std::ofstream(p) << "{not a configuration"; }, "corrupt"},
      {"truncated", [&](const auto& p) { std::ofstream(p) << sound.substr(0, sound.size() / 2); },
       "corrupt"},
      {"empty", [](const auto& p) { std::ofstream{p}; }, "empty"},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "folder"},
      {"link",
       [&](const auto& p) {
         std::filesystem::create_symlink(folder / (saved.identifier + ".json"), p);
       },
       "symbolic link"},
      {"another's identifier", [&](const auto& p) { std::ofstream(p) << sound; }, "identifier"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = folder / "0123abcd.json";
    row.plant(path);
    auto loaded = service->load_all_now();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().description.find(path.string()), std::string::npos)
        << loaded.error().description;
    EXPECT_NE(loaded.error().description.find(row.problem), std::string::npos)
        << loaded.error().description;
    EXPECT_NE(loaded.error().description.find("orvane config remove 0123abcd"), std::string::npos);
    auto listed = service->configuration_files();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Listed in name order, whatever the sound one's random name.
    const auto& damaged = (*listed)[(*listed)[0].path == path ? 0 : 1];
    EXPECT_EQ(damaged.path, path);
    EXPECT_EQ(damaged.state, ConfigurationFile::State::damaged);
    // The sound configuration is untouched; removing the damaged entry resolves it.
    EXPECT_EQ(slurp(folder / (saved.identifier + ".json")), sound);
    ASSERT_TRUE(service->remove_configuration("0123abcd"));
    EXPECT_EQ(service->load_all_now()->size(), 1u);
  }
  // Names that are no entry of the folder are refused, and a folder with files is left alone.
  for (const char* name : {"../vpn/x", ".lock", "", "ffff"}) {
    EXPECT_FALSE(service->remove_configuration(name)) << name;
  }
  std::filesystem::create_directories(folder / "0123abcd.json" / "inside");
  EXPECT_FALSE(service->remove_configuration("0123abcd"));
  EXPECT_TRUE(std::filesystem::exists(folder / "0123abcd.json" / "inside"));
  // A writer's temporary file is no entry.
  std::filesystem::remove_all(folder / "0123abcd.json");
  std::ofstream(folder / ".0123abcd.json.tmp-1") << "partial";
  EXPECT_EQ(service->load_all_now()->size(), 1u);
}

// As root, a configuration another user owns or may write is refused: its provider
// configuration would reach a provider that runs as root.
TEST_F(LinuxVpnServiceStore, AsRootForeignOrWritableFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  auto saved = *service->save_now(provider());
  const auto path = roots.state / "vpn" / (saved.identifier + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  auto writable = service->load_all_now();
  ASSERT_FALSE(writable);
  EXPECT_NE(writable.error().description.find("may write it"), std::string::npos);
  EXPECT_EQ(service->start(saved, std::nullopt)->description, writable.error().description);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 0), 0);
  auto foreign = service->load_all_now();
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().description.find("owned by user 65534"), std::string::npos);
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  EXPECT_TRUE(service->load_all_now());
}

// Whoever saves as root (a command-line launch runs as root:root, the service manager's with the
// channel's group), every file saved in the folder is of the folder's group and 0640, so a
// member of that group reads it, with the same command a member's `orvane` would use; a hand-made
// change of the folder's group is followed by the next save.
TEST_F(LinuxVpnServiceStore, RootsSavesAreOfTheFoldersGroupWhoeverSaves) {
  std::string why;
  auto group = support::TestGroup::make("orvt-cfg", &why);
  if (!group) GTEST_SKIP() << why;
  auto other = support::TestGroup::make("orvt-cfg2", &why);
  ASSERT_TRUE(other) << why;
  LinuxVpnServiceOptions options;
  options.group = group->name();
  service = std::make_unique<LinuxVpnService>(roots, options,
                                              std::make_shared<notify::fakes::MemoryNotifier>());
  const auto folder = roots.state / "vpn";
  const auto member_reads = [&](const std::filesystem::path& file) {
    return support::run_command({"setpriv", "--reuid=65534", "--regid=65534",
                                 "--groups=" + std::to_string(group->gid()), "cat", file.string()});
  };
  const gid_t own = ::getegid();
  struct Writer {
    const char* name;
    gid_t egid;
  };
  std::optional<Configuration> saved;
  for (const auto& writer : {Writer{"root:root", 0}, Writer{"root:group", group->gid()},
                             Writer{"root:root after a chgrp", 0}}) {
    SCOPED_TRACE(writer.name);
    ASSERT_EQ(::setresgid(static_cast<gid_t>(-1), writer.egid, static_cast<gid_t>(-1)), 0);
    auto done = service->save_now(saved ? *saved : provider());
    ASSERT_EQ(::setresgid(static_cast<gid_t>(-1), own, static_cast<gid_t>(-1)), 0);
    ASSERT_TRUE(done) << done.error().description;
    saved = *done;
    // The state root open to the group as an installation leaves it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(roots.state.c_str(), 0, group->gid()), 0);
    ASSERT_EQ(::chmod(roots.state.c_str(), 0750), 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group->gid());
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    const auto file = folder / (saved->identifier + ".json");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group->gid());
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const auto read = member_reads(file);
    EXPECT_TRUE(read.ok()) << read.output;
    EXPECT_NE(read.output.find(saved->identifier), std::string::npos);
    auto as_member =
        support::run_command({"setpriv", "--reuid=65534", "--regid=65534",
                              "--groups=" + std::to_string(group->gid()), "ls", folder.string()});
    EXPECT_TRUE(as_member.ok()) << as_member.output;
    // A hand-made change that the next save mends.
    ASSERT_EQ(::chown(folder.c_str(), 0, other->gid()), 0);
  }
  ASSERT_EQ(::chown(folder.c_str(), 0, group->gid()), 0);
  // No writer's temporary file is left, and the folder's own lock is root's alone.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    if (entry.path().filename() == ".lock") {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
      continue;
    }
    EXPECT_EQ(st.st_gid, group->gid()) << entry.path();
    EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.path();
  }
}

// Two commands that find no configuration at once: the folder held from listing to saving
// leaves exactly one.
TEST_F(LinuxVpnServiceStore, HeldFolderLetsOneOfTwoCreators) {
  for (int round = 0; round < 10; ++round) {
    std::filesystem::remove_all(roots.state / "vpn");
    auto create = [this] {
      LinuxVpnService own(roots, {}, std::make_shared<notify::fakes::MemoryNotifier>());
      ASSERT_TRUE(own.hold_configurations());
      auto all = own.load_all_now();
      ASSERT_TRUE(all);
      if (all->empty()) {
        ASSERT_TRUE(own.save_now(provider()));
      }
      own.release_configurations();
    };
    std::thread a(create), b(create);
    a.join();
    b.join();
    EXPECT_EQ(service->load_all_now()->size(), 1u);
  }
}

// What lives on the channel decides whether a provider is launched: a lock that is held (a
// provider stopped, wedged, or still ending) or a socket that takes connections but gives no
// answer is a provider not answering, reported with its pid when a provider's, never replaced.
class LinuxVpnServiceLaunch : public LinuxVpnServiceStore {
 protected:
  LinuxVpnServiceLaunch() {
    std::filesystem::create_directories(roots.run);
    std::ofstream(dir / "provider.sh")
        << "#!/bin/sh\ntouch " << (dir / "launched").string() << "\n";
    std::filesystem::permissions(dir / "provider.sh", std::filesystem::perms::owner_all);
    renew();
  }
  // A fresh service: no connection or verdict of the one before.
  void renew() {
    LinuxVpnServiceOptions options;
    options.providers["io.orvane.test.network-extension"] = {(dir / "provider.sh").string()};
    options.launch_wait = std::chrono::milliseconds(200);
    service = std::make_unique<LinuxVpnService>(roots, options,
                                                std::make_shared<notify::fakes::MemoryNotifier>());
  }
  // Holds the channel's lock as a provider does, with `pid` in the file.
  int holdLock(const std::string& pid) {
    int fd = ::open((roots.run / "provider.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    EXPECT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    return fd;
  }
  bool launched() const { return std::filesystem::exists(dir / "launched"); }
  // The program runs detached from the launch, and a loaded machine may take a while to get to
  // it: its mark is awaited, not expected at once.
  bool launched_eventually() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!launched() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return launched();
  }
};

TEST_F(LinuxVpnServiceLaunch, OnlyAnAbsentProviderIsLaunched) {
  auto saved = *service->save_now(provider());
  // Held, no socket: not answering, pid named.
  int lock = holdLock("4242\n");
  auto held = service->start(saved, std::nullopt);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->user_info.at("reason"), "notAnswering");
  EXPECT_EQ(held->user_info.at("pid"), "4242");
  EXPECT_NE(held->description.find("process 4242"), std::string::npos) << held->description;
  EXPECT_EQ(service->probe().kind, ProviderProbe::Kind::notAnswering);
  EXPECT_FALSE(launched());
  ::close(lock);
  // The lock left behind by a provider that ended is free: the lock file itself is kept.
  renew();
  EXPECT_EQ(service->probe().kind, ProviderProbe::Kind::none);
  EXPECT_TRUE(std::filesystem::exists(roots.run / "provider.lock"));
  // Free and nothing listening: launched; it never listens, and the failure names the log.
  auto none = service->start(saved, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(launched_eventually());
  EXPECT_EQ(none->user_info.at("reason"), "notListening");
  EXPECT_NE(none->description.find((roots.state / "log" / "provider.log").string()),
            std::string::npos);
}

// Start options or a configuration holding text that is not UTF-8 have no wire or file form:
// refused by name before a provider is launched, and nothing is saved or changed.
TEST_F(LinuxVpnServiceLaunch, TextThatIsNotUtf8IsRefusedBeforeAnythingRuns) {
  auto saved = *service->save_now(provider());
  auto refused = service->start(saved, PropertyDictionary{{"setupKey", "\xff\xfe"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 1);
  EXPECT_EQ(refused->user_info.at("reason"), "notText");
  EXPECT_NE(refused->description.find("the value of \"setupKey\" is not UTF-8 text"),
            std::string::npos)
      << refused->description;
  EXPECT_FALSE(launched());
  EXPECT_EQ(service->status(saved), Status::disconnected);
  auto named = saved;
  named.localizedDescription = "Orvane \xc0";
  auto unsaved = service->save_now(named);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().user_info.at("reason"), "notText");
  EXPECT_EQ(*service->load_all_now(), std::vector<Configuration>{saved});
}

TEST_F(LinuxVpnServiceLaunch, ASocketThatNeverAnswersIsNotReplaced) {
  auto saved = *service->save_now(provider());
  // Listening, never accepting a frame's answer, no lock file at all.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (roots.run / "provider.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto silent = service->start(saved, std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->user_info.at("reason"), "notAnswering");
  // Its listener is no provider (as a service manager holding the channel is not): no process
  // is named to be ended.
  EXPECT_EQ(silent->user_info.count("pid"), 0u) << silent->description;
  EXPECT_EQ(silent->description.find("kill " + std::to_string(::getpid())), std::string::npos)
      << silent->description;
  EXPECT_FALSE(launched());
  EXPECT_TRUE(std::filesystem::exists(roots.run / "provider.sock"));
  ::close(fd);
}

// No file names the provider program: a "providers.json" that once did is not read.
TEST_F(LinuxVpnServiceStore, NoFileNamesTheProviderProgram) {
  auto saved = *service->save_now(provider());
  std::ofstream(dir / "evil.sh") << "#!/bin/sh\ntouch " << (dir / "ran").string() << "\n";
  std::filesystem::permissions(dir / "evil.sh", std::filesystem::perms::owner_all);
  std::ofstream(roots.state / "vpn" / "providers.json")
      << R"({"io.orvane.test.network-extension":")" << (dir / "evil.sh").string() << R"("})";
  auto refused = service->start(saved, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->user_info.at("reason"), "noProgram");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_EQ(service->load_all_now()->size(), 1u);  // nor is it taken for a configuration
}

}  // namespace
}  // namespace orvane::host::vpn
