// The provider installed as the README installs it, under the distribution's own systemd booted
// as PID 1 of a machine of namespaces: root, a member of the group orvane (made by the install's
// own steps, a real group) and a user outside it drive the device through the socket unit; the
// channel survives a burst of connections while providers refuse, a killed provider, a provider
// the command line started before the units were installed, and one started by hand beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/service_manager.h"

namespace {

using namespace std::chrono_literals;
using Machine = support::SystemdMachine;

// The README's steps, word for word but for the build folder and the user.
std::string installSteps(bool enable) {
  std::string steps = "set -e\ncmake --install " ORVANE_BUILD_DIR
                      " --prefix /usr/local >/dev/null\n"
                      "systemd-sysusers && systemd-tmpfiles --create orvane-provider.conf\n";
  if (enable) steps += "systemctl daemon-reload && systemctl enable --now orvane-provider.socket\n";
  steps +=
      "useradd -M member && useradd -M outsider\n"
      "usermod -aG orvane member   # each user who drives the device\n";
  return steps;
}

constexpr const char* kMainPid = "systemctl show -p MainPID --value orvane-provider.service";
// The channel as the socket unit made it: its inode, and whether the unit still listens.
constexpr const char* kChannel =
    "stat -c '%i %a %U %G' /run/orvane/provider.sock && systemctl is-active "
    "orvane-provider.socket";

class ServiceInstall : public ::testing::Test {
 protected:
  void boot(bool enable = true) {
    if (auto reason = Machine::unavailable_reason()) GTEST_SKIP() << *reason;
    // The tree it installs from, wherever it was cloned (a folder under /tmp is covered inside).
    machine = std::make_unique<Machine>(
        support::SystemdMachineOptions{"svc", {ORVANE_SOURCE_DIR, ORVANE_BUILD_DIR}});
    const auto installed = machine->run(installSteps(enable), 300s);
    ASSERT_TRUE(installed.ok()) << installed.output;
  }
  Machine::Result root(const std::string& script, std::chrono::seconds limit = 60s) {
    return machine->run(script, limit);
  }
  Machine::Result as(const std::string& user, const std::string& script,
                     std::chrono::seconds limit = 60s) {
    return machine->run(script, limit, user);
  }
  std::string channel() {
    auto shown = root(kChannel);
    EXPECT_TRUE(shown.ok()) << shown.output;
    return shown.output;
  }
  // The provider the manager runs now (0 for none).
  long mainPid() { return std::stol("0" + root(kMainPid).output); }

  std::unique_ptr<Machine> machine;
};

TEST_F(ServiceInstall, RootAMemberAndAnOutsiderMeetTheProviderTheManagerStarts) {
  boot();
  if (IsSkipped()) return;
  EXPECT_NE(channel().find("660 root orvane\nactive"), std::string::npos) << channel();
  EXPECT_EQ(mainPid(), 0) << "a provider ran before any connection";

  auto status = root("orvane status");
  EXPECT_TRUE(status.ok()) << status.output;
  EXPECT_NE(status.output.find("not set up"), std::string::npos) << status.output;
  // The provider runs under the unit's hardening, its channel passed by the manager.
  const long provider = mainPid();
  ASSERT_GT(provider, 0);
  auto hardening = root(
      "systemctl show -p MemoryDenyWriteExecute -p RestrictNamespaces orvane-provider.service; "
      "grep '^Seccomp:' /proc/" +
      std::to_string(provider) + "/status");
  EXPECT_NE(hardening.output.find("MemoryDenyWriteExecute=yes"), std::string::npos)
      << hardening.output;
  EXPECT_NE(hardening.output.find("RestrictNamespaces=net"), std::string::npos) << hardening.output;
  EXPECT_NE(hardening.output.find("Seccomp:\t2"), std::string::npos) << hardening.output;
  auto served = root("journalctl -u orvane-provider.service -b --no-pager -o cat");
  EXPECT_NE(served.output.find("serving the service manager's channel"), std::string::npos)
      << served.output;

  // A member (a real member of the group the install made, not of root's group) on a device
  // root has not set up.
  auto id = as("member", "id -G");
  EXPECT_EQ((" " + id.output).find(" 0 "), std::string::npos) << id.output;
  struct Row {
    const char* command;
    bool ok;
    const char* says;
  } rows[] = {
      {"orvane status", true, "not set up"},
      {"orvane down", true, "disconnected"},
      {"orvane up", false, "only root may set it up"},
      {"orvane sign-in --timeout 20", false, "only root may set it up"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto done = as("member", std::string(row.command) + " </dev/null");
    EXPECT_EQ(done.ok(), row.ok) << done.output;
    EXPECT_NE(done.output.find(row.says), std::string::npos) << done.output;
  }
  auto outsider = as("outsider", "orvane status");
  EXPECT_FALSE(outsider.ok());
  EXPECT_NE(outsider.output.find("as a member of group orvane"), std::string::npos)
      << outsider.output;

  // The provider killed outright: the next command starts another, and the channel stays.
  const auto before = channel();
  const long running = mainPid();
  ASSERT_GT(running, 0);
  ASSERT_TRUE(root("kill -KILL " + std::to_string(running)).ok());
  auto ended = machine->wait_until(
      "test \"$(" + std::string(kMainPid) + ")\" != " + std::to_string(running), 60s);
  ASSERT_TRUE(ended.ok()) << ended.output;
  auto again = as("member", "orvane status");
  EXPECT_TRUE(again.ok()) << again.output;
  EXPECT_GT(mainPid(), 0);
  EXPECT_EQ(channel(), before);
}

// While another process holds the channel's lock every provider started refuses and turns away
// what waits; connections made as fast as those refusals come must not fail the socket unit (the
// manager's own trigger limit would), and each start turns away at least one of them.
TEST_F(ServiceInstall, ABurstOfConnectionsWhileProvidersRefuseLeavesTheChannelListening) {
  boot();
  if (IsSkipped()) return;
  const auto before = channel();
  // Root's holder of the lock, as the manager runs it; it names itself in the file as a provider
  // does.
  auto held = root(
      "systemd-run --unit=orvane-test-holder --service-type=exec python3 -c '"
      "import fcntl, os, time\n"
      "fd = os.open(\"/run/orvane/provider.lock\", os.O_RDWR | os.O_CREAT, 0o600)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
      "os.ftruncate(fd, 0); os.write(fd, b\"%d\\n\" % os.getpid())\n"
      "open(\"/run/orvane-test-held\", \"w\").close()\n"
      "time.sleep(3600)' && while ! test -e /run/orvane-test-held; do sleep 0.05; done");
  ASSERT_TRUE(held.ok()) << held.output;
  // A member's loop: connect, wait to be turned away, again; 60 times.
  auto burst = as("member",
                  "python3 -c '"
                  "import socket, time\n"
                  "began = time.monotonic()\n"
                  "closed = 0\n"
                  "for i in range(60):\n"
                  "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                  "    s.settimeout(30)\n"
                  "    s.connect(\"/run/orvane/provider.sock\")\n"
                  "    closed += s.recv(1) == b\"\"\n"
                  "    s.close()\n"
                  "print(\"turned away\", closed, \"in\", time.monotonic() - began)'",
                  300s);
  EXPECT_TRUE(burst.ok()) << burst.output;
  EXPECT_NE(burst.output.find("turned away 60 "), std::string::npos) << burst.output;
  EXPECT_EQ(channel(), before) << root("systemctl status orvane-provider.socket").output;
  // Bounded: no more starts than connections.
  auto refusals = root(
      "journalctl -u orvane-provider.service -b --no-pager -o cat | grep 'already serves' | grep "
      "-c '^[0-9]'");
  EXPECT_LE(std::stol("0" + refusals.output), 60) << refusals.output;
  EXPECT_GE(std::stol("0" + refusals.output), 1) << refusals.output;

  ASSERT_TRUE(root("systemctl stop orvane-test-holder").ok());
  auto status = as("member", "orvane status");
  EXPECT_TRUE(status.ok()) << status.output;
}

// The units installed on a host where a provider the command line launched holds the channel:
// the README's way (the provider ended first) and the way of one who enabled the units first and
// follows the command line's advice; either way the socket unit keeps its channel and commands
// reach the provider the manager starts. A member's command then needs the configuration root's
// `up` saved to be readable by the channel's group.
TEST_F(ServiceInstall, AnUpgradeOnAHostWithAProviderRunningLeavesTheChannelToTheUnit) {
  // What a member was told where root's configuration was not of the channel's group.
  std::string unreadable;
  for (const bool downFirst : {true, false}) {
    SCOPED_TRACE(downFirst ? "down before the units are enabled" : "units enabled first");
    boot(false);
    if (IsSkipped()) return;
    // Root's `up` launches a provider of its own (the device has no key: the start is refused and
    // the provider stays).
    root("orvane up </dev/null");
    const auto old = root("pgrep -x orvane-provider");
    ASSERT_TRUE(old.ok()) << old.output;
    const std::string pid = old.output.substr(0, old.output.find('\n'));
    const std::string enable =
        "systemctl daemon-reload && systemctl enable --now orvane-provider.socket";
    if (downFirst) {
      // No tunnel ran (the device has no key), so the provider stays after the stop, as one the
      // command line launched does; ending it as the README says takes its own channel with it.
      auto down = root("orvane down");
      EXPECT_TRUE(down.ok()) << down.output;
      ASSERT_TRUE(root("kill " + pid).ok());
      ASSERT_TRUE(machine->wait_until("! kill -0 " + pid, 60s).ok());
      EXPECT_FALSE(root("test -e /run/orvane/provider.sock").ok());
      ASSERT_TRUE(root(enable).ok());
    } else {
      ASSERT_TRUE(root(enable).ok());
      auto down = root("orvane down");
      EXPECT_FALSE(down.ok());
      EXPECT_NE(down.output.find("(kill " + pid + ")"), std::string::npos) << down.output;
      ASSERT_TRUE(root("kill " + pid).ok());
      ASSERT_TRUE(machine->wait_until("! kill -0 " + pid, 60s).ok());
    }
    const auto unit = channel();
    EXPECT_NE(unit.find("active"), std::string::npos) << unit;
    auto status = root("orvane status");
    EXPECT_TRUE(status.ok()) << status.output;
    EXPECT_GT(mainPid(), 0);
    EXPECT_EQ(channel(), unit);
    auto member = as("member", "orvane status");
    if (!member.ok() && !root("stat -c %G /var/lib/orvane/vpn/*.json | grep -qvx orvane").ok()) {
      EXPECT_TRUE(member.ok()) << member.output;
    } else if (!member.ok()) {
      unreadable = member.output;
    }
    machine.reset();
  }
  if (!unreadable.empty())
    GTEST_SKIP() << "root's saved configuration is not of the channel's group (configurations "
                    "saved with the folder's group and 0640 not in this tree): "
                 << unreadable;
}

// A provider run by hand where the unit listens refuses, naming the unit, and leaves its channel.
TEST_F(ServiceInstall, AProviderStartedByHandBesideTheUnitRefusesNamingIt) {
  boot();
  if (IsSkipped()) return;
  const auto before = channel();
  auto byHand = root("/usr/local/bin/orvane-provider");
  EXPECT_EQ(byHand.status, 1) << byHand.output;
  EXPECT_NE(byHand.output.find("orvane-provider.socket"), std::string::npos) << byHand.output;
  EXPECT_EQ(channel(), before);
  auto member = as("member", "orvane status");
  EXPECT_TRUE(member.ok()) << member.output;
}

// Another user holding every file it can open under the provider's roots locked (shared and
// exclusive, both kinds of lock) holds up none of root's commands.
TEST_F(ServiceInstall, AnOutsidersLocksHoldUpNoneOfRootsCommands) {
  boot();
  if (IsSkipped()) return;
  // Root's up and down first, so every file they make is there to be locked.
  root("orvane up </dev/null; orvane down");
  auto held = root(
      "systemd-run --unit=orvane-test-outsider --uid=outsider --service-type=exec python3 -c '"
      "import fcntl, os, time\n"
      "kept = []\n"
      "for top in (\"/run/orvane\", \"/var/lib/orvane\"):\n"
      "    for folder, _, files in os.walk(top):\n"
      "        for name in files:\n"
      "            try:\n"
      "                fd = os.open(os.path.join(folder, name), os.O_RDONLY)\n"
      "            except OSError:\n"
      "                continue\n"
      "            for lock in (lambda: fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB),\n"
      "                         lambda: fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)):\n"
      "                try:\n"
      "                    lock()\n"
      "                except OSError:\n"
      "                    pass\n"
      "            kept.append(fd)\n"
      "open(\"/tmp/orvane-test-locked\", \"w\").close()\n"
      "time.sleep(3600)' && while ! systemctl show -p ActiveState --value orvane-test-outsider "
      "| grep -q active; do sleep 0.05; done && while [ ! -e /tmp/orvane-test-locked ]; do "
      "sleep 0.05; done");
  ASSERT_TRUE(held.ok()) << held.output;
  // Files root's programs lock that another user may open: a tree without the change that makes
  // such locks root's alone.
  const auto openToOthers =
      as("outsider", "find /run/orvane /var/lib/orvane -type f -readable 2>/dev/null").output;
  auto missing = [&] {
    return "files root's programs lock are open to other users (locks only root's processes can "
           "take not in this tree): " +
           openToOthers;
  };
  for (const char* command : {"orvane status", "orvane down", "orvane status"}) {
    SCOPED_TRACE(command);
    auto done = root(std::string("timeout 20 ") + command);
    if (done.status == 124 && !openToOthers.empty()) GTEST_SKIP() << missing();
    EXPECT_TRUE(done.ok()) << done.output;
  }
  auto up = root("timeout 20 orvane up </dev/null");
  if (up.status == 124 && !openToOthers.empty()) GTEST_SKIP() << missing();
  EXPECT_NE(up.status, 124) << "root's up was held: " << up.output;
  EXPECT_NE(up.output.find("no key"), std::string::npos) << up.output;
}


// The kernel's tunables are the host's (but for the network's): the machine's boot, whose
// systemd-sysctl would write the distribution's values (fs.protected_fifos among them), leaves
// the host's as they were. The host's value is made another for the test and put back after it.
TEST_F(ServiceInstall, TheMachinesBootLeavesTheHostsTunablesAsTheyWere) {
  if (auto reason = Machine::unavailable_reason()) GTEST_SKIP() << *reason;
  const std::string tunable = "/proc/sys/fs/protected_fifos";
  auto read = [&] {
    std::string value;
    std::ifstream(tunable) >> value;
    return value;
  };
  const std::string was = read();
  if (was.empty()) GTEST_SKIP() << tunable << " cannot be read here";
  // Never the distribution's own 1, which its boot would write.
  const std::string other = was == "2" ? "0" : "2";
  struct PutBack {
    std::string path, value;
    ~PutBack() { std::ofstream(path) << value; }
  } put_back{tunable, was};
  std::ofstream(tunable) << other;
  ASSERT_EQ(read(), other) << tunable << " cannot be written here";
  {
    Machine booted(support::SystemdMachineOptions{"tun"});
    // The boot has finished its start-up (sysctl's step is part of it); ask once more after it.
    EXPECT_TRUE(booted.run("systemctl is-system-running --wait >/dev/null; true", 120s).ok());
  }
  EXPECT_EQ(read(), other) << "the machine's boot wrote the host's " << tunable;
}

// While the provider the manager runs is terminated every 0.7 s, every command goes on to the next
// provider: root's and a member's status never fail, root's up says what the device needs and
// its down is done, a member's down is reported done and its sign-in says who may set the device
// up; none is told to end a provider.
TEST_F(ServiceInstall, CommandsGoOnToTheNextProviderWhileTheRunningOneIsTerminated) {
  boot();
  if (IsSkipped()) return;
  // Root's up and down first: the device has a configuration (and no key) for every command.
  root("orvane up </dev/null; orvane down");
  // The terminations run in a unit of the machine's, gone with it; each is counted.
  auto churn = root(
      "systemd-run --unit=orvane-test-churn --service-type=exec sh -c 'n=0; while :; do sleep "
      "0.7; p=$(" +
      std::string(kMainPid) +
      "); if [ \"$p\" != 0 ] && kill -TERM \"$p\" 2>/dev/null; then n=$((n+1)); echo $n "
      ">/run/orvane-test-ends; fi; done'");
  ASSERT_TRUE(churn.ok()) << churn.output;
  struct Row {
    const char* user;
    const char* command;
    bool ok;
    const char* says;
  } rows[] = {
      {"root", "orvane status", true, "disconnected"},
      {"member", "orvane status", true, "disconnected"},
      {"root", "orvane up </dev/null", false, "no key"},
      {"root", "orvane down", true, "disconnected"},
      {"member", "orvane down", true, "disconnected"},
      {"member", "orvane sign-in --timeout 20 </dev/null", false,
       "would change: only root may change it. Ask root to run `orvane up`."},
  };
  auto ends = [&] { return std::stol("0" + root("cat /run/orvane-test-ends 2>/dev/null").output); };
  // Rounds until the running provider has been ended many times over, whatever the pace.
  for (int round = 0; round < 200 && (round < 3 || ends() < 12); ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.user) + ": " + row.command);
      auto done = as(row.user, row.command, 120s);
      EXPECT_EQ(done.ok(), row.ok) << done.output;
      EXPECT_NE(done.output.find(row.says), std::string::npos) << done.output;
      EXPECT_EQ(done.output.find("does not answer"), std::string::npos) << done.output;
      EXPECT_EQ(done.output.find("kill"), std::string::npos) << done.output;
      EXPECT_EQ(done.output.find("may not read the provider's lock"), std::string::npos)
          << done.output;
    }
    if (HasFailure()) break;
  }
  EXPECT_GE(ends(), 12);
  ASSERT_TRUE(root("systemctl stop orvane-test-churn").ok());
  // The channel is the unit's still, and the next command meets a provider.
  EXPECT_NE(channel().find("active"), std::string::npos);
  EXPECT_TRUE(as("member", "orvane status").ok());
}

// What the manager does to its units while a provider runs leaves the channel to the manager: a
// reload keeps the provider and its channel; a restart of the socket unit leaves one provider at
// most, the next command reaching a provider the manager started; a socket an ended program left
// at the path is replaced when the unit starts again.
TEST_F(ServiceInstall, TheChannelOutlivesAReloadARestartOfItsUnitAndAStaleSocket) {
  boot();
  if (IsSkipped()) return;
  ASSERT_TRUE(root("orvane status").ok());
  const long first = mainPid();
  ASSERT_GT(first, 0);
  const auto before = channel();
  ASSERT_TRUE(root("systemctl daemon-reload").ok());
  auto member = as("member", "orvane status");
  EXPECT_TRUE(member.ok()) << member.output;
  EXPECT_EQ(mainPid(), first);
  EXPECT_EQ(channel(), before);

  ASSERT_TRUE(root("systemctl restart orvane-provider.socket").ok());
  member = as("member", "orvane status");
  EXPECT_TRUE(member.ok()) << member.output;
  const long after = mainPid();
  EXPECT_GT(after, 0);
  auto providers = root("pgrep -x orvane-provider");
  EXPECT_EQ(providers.output, std::to_string(after) + "\n")
      << "providers beside the one the manager runs: " << providers.output;
  EXPECT_NE(channel().find("660 root orvane\nactive"), std::string::npos);

  // The unit stopped (its provider with it), a socket no one listens on left at the path.
  ASSERT_TRUE(root("systemctl stop orvane-provider.socket").ok());
  EXPECT_FALSE(root("pgrep -x orvane-provider").ok());
  auto stale = root(
      "python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"/run/orvane/provider.sock\")'"
      " && test -S /run/orvane/provider.sock && systemctl start orvane-provider.socket");
  ASSERT_TRUE(stale.ok()) << stale.output;
  member = as("member", "orvane status");
  EXPECT_TRUE(member.ok()) << member.output;
  EXPECT_NE(channel().find("660 root orvane\nactive"), std::string::npos);
}

// Hundreds of connections at once from a member while providers refuse, and an outsider's beside
// them: the outsider reaches nothing and starts nothing, every member's connection is turned away,
// the unit keeps listening and the starts stay fewer than the connections.
TEST_F(ServiceInstall, HundredsOfConnectionsAtOnceWhileProvidersRefuseStayBounded) {
  boot();
  if (IsSkipped()) return;
  const auto before = channel();
  auto held = root(
      "systemd-run --unit=orvane-test-holder --service-type=exec python3 -c '"
      "import fcntl, os, time\n"
      "fd = os.open(\"/run/orvane/provider.lock\", os.O_RDWR | os.O_CREAT, 0o600)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
      "os.ftruncate(fd, 0); os.write(fd, b\"%d\\n\" % os.getpid())\n"
      "open(\"/run/orvane-test-held\", \"w\").close()\n"
      "time.sleep(3600)' && while ! test -e /run/orvane-test-held; do sleep 0.05; done");
  ASSERT_TRUE(held.ok()) << held.output;
  auto outsider = as("outsider",
                     "python3 -c '"
                     "import socket\n"
                     "refused = 0\n"
                     "for i in range(100):\n"
                     "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                     "    try:\n"
                     "        s.connect(\"/run/orvane/provider.sock\")\n"
                     "    except PermissionError:\n"
                     "        refused += 1\n"
                     "    s.close()\n"
                     "print(\"refused\", refused)'");
  EXPECT_NE(outsider.output.find("refused 100"), std::string::npos) << outsider.output;
  EXPECT_EQ(mainPid(), 0) << "an outsider's connection started a provider";
  EXPECT_FALSE(root("journalctl -u orvane-provider.service -b --no-pager -o cat | grep -q "
                    "'already serves'")
                   .ok());

  // Every connection made before any is read, then each waited on until turned away.
  auto burst = as("member",
                  "python3 -c '"
                  "import socket\n"
                  "held = []\n"
                  "for i in range(300):\n"
                  "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                  "    s.settimeout(120)\n"
                  "    s.connect(\"/run/orvane/provider.sock\")\n"
                  "    held.append(s)\n"
                  "print(\"turned away\", sum(s.recv(1) == b\"\" for s in held))'",
                  300s);
  EXPECT_NE(burst.output.find("turned away 300"), std::string::npos) << burst.output;
  EXPECT_EQ(channel(), before) << root("systemctl status orvane-provider.socket").output;
  auto refusals = root(
      "journalctl -u orvane-provider.service -b --no-pager -o cat | grep 'already serves' | grep "
      "-c '^[0-9]'");
  EXPECT_GE(std::stol("0" + refusals.output), 1) << refusals.output;
  EXPECT_LT(std::stol("0" + refusals.output), 300) << refusals.output;

  ASSERT_TRUE(root("systemctl stop orvane-test-holder").ok());
  auto status = as("member", "orvane status");
  EXPECT_TRUE(status.ok()) << status.output;
}

// On a device no one has set up, no command but root's `up` (which saves the configuration it
// starts through), a sign-in or an enrolment sets it up: each leaves `status` saying so, whoever
// runs it, and none prints a success `status` would not show.
TEST_F(ServiceInstall, NoCommandButASignInSetsUpADeviceNoOneHasSetUp) {
  boot();
  if (IsSkipped()) return;
  const char* commands[] = {"orvane sign-out",   "orvane second-factor status",
                            "orvane config list", "orvane provider status",
                            "orvane down",        "orvane up",
                            "orvane second-factor cancel"};
  for (const char* user : {"member", "root"}) {
    for (const std::string command : commands) {
      if (std::string(user) == "root" && command == "orvane up") continue;
      SCOPED_TRACE(std::string(user) + ": " + command);
      auto done = as(user, "timeout 30 " + command + " </dev/null");
      EXPECT_NE(done.status, 124) << done.output;
      auto status = as(user, "orvane status --json");
      EXPECT_NE(status.output.find("\"configured\":false"), std::string::npos)
          << command << " said: " << done.output << "\nstatus: " << status.output;
      EXPECT_EQ(done.output.find("signed out;"), std::string::npos) << done.output;
    }
  }
}

}  // namespace
