// The provider as a service manager runs it: started on a connection with the channel passed
// (systemd-socket-activate, and the test support's manager that holds the channel across runs),
// it serves that socket and leaves it to the manager when it ends; a passed socket that is not
// the channel it would have made is refused before anything is touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ipc/client.h"
#include "host/ipc/process_lock.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "tests/platform/provider/member_group.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/service_manager.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using host::tunnel_host::FrameKind;
using namespace std::chrono_literals;

std::string ownGroup() {
  return provider_test::member_group_name();
}

// A provider's device: its roots, and as root a machine of its own (one provider runs in a
// network namespace, and nothing of the host's is touched).
struct Device {
  support::TempDir dir{"provider-activation"};
  std::optional<support::netns::Namespace> machine =
      support::netns::unavailable_reason()
          ? std::nullopt
          : std::optional<support::netns::Namespace>(support::netns::make_offline_machine("pa"));
  Device() {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "state");
    std::filesystem::permissions(dir / "state", std::filesystem::perms::owner_all);
  }
  std::filesystem::path socket() const { return dir / "run/provider.sock"; }
  std::vector<std::string> environment() const {
    return {"ORVANE_RUN_ROOT=" + (dir / "run").string(),
            "ORVANE_STATE_ROOT=" + (dir / "state").string()};
  }
  std::function<bool()> enter() const {
    return [this] { return !machine || machine->join(); };
  }
};

// The status frame on a new connection, answered within `wait`.
std::optional<std::string> statusOf(const std::filesystem::path& socket,
                                    std::chrono::milliseconds wait = 30s) {
  auto client = host::ipc::Client::connect(socket);
  if (!client) return std::nullopt;
  auto answer = (*client)->call(static_cast<std::uint8_t>(FrameKind::status), "", wait);
  if (!answer) return std::nullopt;
  return answer->payload;
}

int unixSocket(int type, const std::filesystem::path& path, bool listening, mode_t mode,
               std::optional<gid_t> group = std::nullopt,
               std::optional<uid_t> owner = std::nullopt) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  EXPECT_EQ(
      ::chown(path.c_str(), owner.value_or(static_cast<uid_t>(-1)), group.value_or(provider_test::member_gid())),
      0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return fd;
}

TEST(ProviderActivation, APassedSocketThatIsNotTheChannelIsRefusedBeforeAnythingIsTaken) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    bool needs_root;
    // The descriptors passed (from 3 on), made in the device's run folder.
    std::function<std::vector<int>(const Device&)> make;
    // LISTEN_PID: the started process itself when empty.
    std::string listen_pid;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"a TCP socket", false,
       [](const Device&) {
         const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         EXPECT_EQ(::listen(fd, 16), 0);
         return std::vector<int>{fd};
       },
       "", "it is an IPv4 socket, not a Unix socket"},
      {"a datagram socket at the channel's path", false,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_DGRAM, d.socket(), false, 0660)};
       },
       "", "it is a datagram socket, not a stream socket"},
      {"a socket at another path", false,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_STREAM, d.dir / "run/other.sock", true, 0660)};
       },
       "", "it is bound at "},
      {"a socket that does not listen", false,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_STREAM, d.socket(), false, 0660)};
       },
       "", "it does not listen"},
      {"a socket open to everyone", false,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_STREAM, d.socket(), true, 0666)};
       },
       "", "its file has mode 0666, not 0660"},
      {"a socket of another user", true,
       [](const Device& d) {
         return std::vector<int>{
             unixSocket(SOCK_STREAM, d.socket(), true, 0660, std::nullopt, 65534)};
       },
       "", "its file belongs to user 65534, not to root"},
      {"a socket of another group", true,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_STREAM, d.socket(), true, 0660, 65534)};
       },
       "", "its file is of group 65534, not of the channel's group"},
      {"not a socket", false,
       [](const Device& d) {
         return std::vector<int>{
             ::open((d.dir / "run/file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
       },
       "", "it is not a socket"},
      {"the channel, meant for another process", false,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_STREAM, d.socket(), true, 0660)};
       },
       "1", "LISTEN_PID is \"1\", this process is "},
      {"the channel and one more descriptor", false,
       [](const Device& d) {
         return std::vector<int>{unixSocket(SOCK_STREAM, d.socket(), true, 0660),
                                 unixSocket(SOCK_STREAM, d.dir / "run/second.sock", true, 0660)};
       },
       "", "passed 2 descriptors; the provider takes exactly one"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && !root) continue;
    Device device;
    const auto fds = row.make(device);
    const auto env = device.environment();
    const std::string count = std::to_string(fds.size());
    const auto enter = device.enter();
    // Made before the fork: the child only makes system calls and sets its environment.
    auto child = support::Child::spawn(
        {ORVANE_PROVIDER_BINARY, "--group", ownGroup()}, [&fds, &env, &count, &row, &enter] {
          for (std::size_t i = 0; i < fds.size(); ++i) {
            if (::dup2(fds[i], 100 + static_cast<int>(i)) < 0) return false;
          }
          for (std::size_t i = 0; i < fds.size(); ++i) {
            if (::dup2(100 + static_cast<int>(i), 3 + static_cast<int>(i)) < 0) return false;
          }
          for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
          char pid[24];
          std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
          ::setenv("LISTEN_PID", row.listen_pid.empty() ? pid : row.listen_pid.c_str(), 1);
          ::setenv("LISTEN_FDS", count.c_str(), 1);
          return enter();
        });
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << child.output();
    EXPECT_EQ(*status, 1) << child.output();
    EXPECT_NE(child.output().find(row.expected), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("; not starting"), std::string::npos) << child.output();
    // Refused before either lock was taken, and what was passed is left where it was.
    EXPECT_FALSE(std::filesystem::exists(device.dir / "run/provider.lock"));
    for (int fd : fds) ::close(fd);
  }
}

// The manager listens while no provider runs: a connection starts one, which serves it, says so,
// and ends once no tunnel runs and no one is connected; the socket stays the manager's. A
// connection made once a provider has begun to end waits, and the next provider answers it.
TEST(ProviderActivation, TheManagersChannelOutlivesEachProviderAndStartsTheNext) {
  Device device;
  support::ServiceManager manager(
      {device.socket(),
       ownGroup(),
       0660,
       {ORVANE_PROVIDER_BINARY, "--group", ownGroup(), "--idle-exit", "1"},
       device.environment(),
       device.enter()});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager.starts(), 0u) << "no provider runs before anyone connects";

  EXPECT_EQ(statusOf(device.socket()), "disconnected") << manager.output();
  EXPECT_EQ(manager.starts(), 1u);
  ASSERT_TRUE(manager.running());
  EXPECT_EQ(host::ipc::lock_holder(device.dir / "run/provider.lock"), manager.running());
  EXPECT_TRUE(manager.wait_notification("READY=1", 1, 30s)) << manager.output();

  // Nothing to do: it ends by itself, and the manager's socket stays where it was.
  ASSERT_TRUE(manager.wait_stopped(60s)) << manager.output();
  EXPECT_EQ(manager.exits(), std::vector<int>{0}) << manager.output();
  EXPECT_TRUE(manager.wait_notification("STOPPING=1", 1, 30s)) << manager.output();
  struct stat st {};
  ASSERT_EQ(::lstat(device.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = host::ipc::Client::connect(device.socket());
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->call(static_cast<std::uint8_t>(FrameKind::status), "", 30s))
        << manager.output();
    // Every provider before this one has ended, each saying so once.
    const auto started = manager.starts();
    const auto ending = manager.running();
    ASSERT_TRUE(ending);
    ::kill(*ending, SIGTERM);
    // Once it says it stops it takes no connection; this one is the next provider's.
    ASSERT_TRUE(manager.wait_notification("STOPPING=1", started, 30s)) << manager.output();
    EXPECT_EQ(statusOf(device.socket()), "disconnected") << manager.output();
    EXPECT_EQ(manager.starts(), started + 1);
    EXPECT_NE(manager.running(), ending);
  }
  ASSERT_TRUE(manager.wait_stopped(60s)) << manager.output();
  for (int status : manager.exits()) EXPECT_EQ(status, 0) << manager.output();
}

// A provider started on a connection that will not serve (another process holds the channel's
// lock, the channel's group is missing, the passed socket is not the channel, the state root is
// open to everyone) turns away what waits on the manager's socket before it ends: the client
// learns at once that nothing answers, and the manager, finding nothing waiting, starts it once,
// not again and again for the same connection (as the service manager does, until it gives up
// the socket for every user).
TEST(ProviderActivation, AProviderThatWillNotServeTurnsAwayWhatWaitsAndIsStartedOnce) {
  struct Row {
    const char* name;
    std::string group;  // the provider's --group
    mode_t mode = 0660;
    std::function<std::function<void()>(const Device&)> arrange;  // its undo, run at the end
    std::string expected;
  };
  const std::vector<Row> rows{
      {"another process holds the channel's lock", ownGroup(), 0660,
       [](const Device& d) -> std::function<void()> {
         auto held = std::make_shared<std::unique_ptr<host::ipc::ProcessLock>>();
         auto taken = host::ipc::ProcessLock::take(d.dir / "run/provider.lock");
         EXPECT_TRUE(taken);
         if (taken) *held = std::move(*taken);
         return [held] { held->reset(); };
       },
       "already serves"},
      {"the channel's group does not exist", "orvane-no-such-group", 0660,
       [](const Device&) -> std::function<void()> { return [] {}; },
       "the channel's group orvane-no-such-group does not exist"},
      {"the passed socket is open to everyone", ownGroup(), 0666,
       [](const Device&) -> std::function<void()> { return [] {}; },
       "its file has mode 0666, not 0660"},
      {"the state root is open to everyone", ownGroup(), 0660,
       [](const Device& d) -> std::function<void()> {
         std::filesystem::permissions(d.dir / "state", std::filesystem::perms::all);
         return [] {};
       },
       "not starting"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Device device;
    const auto undo = row.arrange(device);
    std::vector<std::string> argv{ORVANE_PROVIDER_BINARY, "--group", row.group, "--idle-exit", "1"};
    support::ServiceManager manager(
        {device.socket(), ownGroup(), row.mode, argv, device.environment(), device.enter()});
    // A client that sends nothing and waits for the channel's answer, or its end.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, device.socket().c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const timeval wait{60, 0};
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char byte = 0;
    const auto got = ::recv(client, &byte, 1, 0);
    const int err = errno;
    EXPECT_TRUE(got == 0 || (got < 0 && err == ECONNRESET))
        << "the waiting connection was not turned away (recv " << got << ", errno " << err
        << "); starts: " << manager.starts() << "\n"
        << manager.output();
    ::close(client);
    ASSERT_TRUE(manager.wait_stopped(60s)) << manager.output();
    // Nothing waits any more, so nothing starts another.
    EXPECT_EQ(manager.starts(), 1u) << manager.output();
    EXPECT_EQ(manager.exits(), std::vector<int>{1}) << manager.output();
    EXPECT_NE(manager.output().find(row.expected), std::string::npos) << manager.output();
    undo();
  }
}

// The systemd package's own tool: the provider is executed in its place on the first connection,
// with the socket it made (given the channel's group and mode, as a socket unit gives them).
TEST(ProviderActivation, SystemdSocketActivateStartsItOnAConnection) {
  const auto tool = support::find_program("systemd-socket-activate");
  if (!tool) GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
  Device device;
  std::vector<std::string> argv{*tool, "-l", device.socket().string()};
  for (const auto& e : device.environment()) {
    argv.push_back("-E");
    argv.push_back(e);
  }
  argv.insert(argv.end(), {ORVANE_PROVIDER_BINARY, "--group", ownGroup(), "--idle-exit", "1"});
  auto activate = support::Child::spawn(argv, device.enter());
  // The socket's file is there once bound, but a connection is refused until the tool listens,
  // which it says.
  const auto listening = [&] {
    return activate.output().find("Listening on " + device.socket().string()) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!listening() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listening()) << activate.output();
  ASSERT_EQ(::chown(device.socket().c_str(), static_cast<uid_t>(-1), provider_test::member_gid()), 0);
  ASSERT_EQ(::chmod(device.socket().c_str(), 0660), 0);
  EXPECT_FALSE(std::filesystem::exists(device.dir / "run/provider.lock"))
      << "nothing runs before the first connection";

  EXPECT_EQ(statusOf(device.socket()), "disconnected") << activate.output();
  // Executed in the tool's place: the channel's lock names the tool's own process.
  EXPECT_EQ(host::ipc::lock_holder(device.dir / "run/provider.lock"), activate.pid());
  const auto status = activate.wait(60s);
  ASSERT_TRUE(status) << activate.output();
  EXPECT_EQ(*status, 0) << activate.output();
  EXPECT_NE(activate.output().find("serving the service manager's channel"), std::string::npos)
      << activate.output();
  EXPECT_TRUE(std::filesystem::exists(device.socket())) << "the manager's socket is not removed";
}

}  // namespace
}  // namespace orvane::provider
