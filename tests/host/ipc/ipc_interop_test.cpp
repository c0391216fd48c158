#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "host/ipc/client.h"

#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_fixture.h"

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;
using support::Channel;

TEST(ProviderChannel, PeersOutsideTheGroupAreRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  if (!::support::find_program("runuser")) GTEST_SKIP() << "runuser missing";
  std::string group = "orvane-t28-" + std::to_string(::getpid());
  ASSERT_TRUE(::support::run_command({"groupadd", group}).ok());
  struct Cleanup {
    std::string g;
    ~Cleanup() { ::support::run_command({"groupdel", g}); }
  } cleanup{group};

  ServerOptions options;
  options.group = group;
  Channel channel(options, true);
  std::filesystem::permissions(channel.dir.path(), std::filesystem::perms(0755));
  auto as_nobody = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"runuser", "-u", "nobody"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (auto s : {"--", "python3", ORVANE_FRAME_CLIENT}) argv.push_back(s);
    argv.push_back(channel.path().string());
    argv.push_back("request");
    argv.push_back("4:9:hello");
    return ::support::run_command(argv);
  };
  // A client that may not open the socket file never reaches the check; let it connect.
  ASSERT_EQ(::chmod(channel.path().c_str(), 0666), 0);
  auto refused = as_nobody({});
  EXPECT_EQ(refused.output, "closed\n");
  EXPECT_EQ(channel.requests.load(), 0);

  auto member = as_nobody({"-G", group});
  EXPECT_EQ(member.output, "reply 9 4 hello\n");
  EXPECT_EQ(channel.requests.load(), 1);
}

// A client sends nothing to a channel served by a user other than root or its own: it is refused
// at connect, in words that name the server, and the server reads no byte.
TEST(ProviderChannel, AChannelServedByAnotherUserIsToldAndSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a channel as nobody";
  ::support::TempDir dir{"orvane-ipc-impostor"};
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto folder = dir / "theirs";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const auto path = folder / "provider.sock";
  int ready[2];
  int told[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: listen, take one connection and count what it sends until it goes.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      _exit(3);
    }
    ::chmod(path.c_str(), 0666);
    if (::write(ready[1], "r", 1) != 1) _exit(4);
    int peer = ::accept(fd, nullptr, nullptr);
    unsigned char count = 0;
    pollfd p{peer, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 20000) > 0) {
      auto n = ::read(peer, buf, sizeof buf);
      if (n <= 0) break;
      count = static_cast<unsigned char>(std::min<long>(255, count + n));
    }
    (void)!::write(told[1], &count, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(told[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  {
    auto client = Client::connect(path);
    if (client) (void)(*client)->call(4, "a configuration", 500ms);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().user_info["uid"], "65534");
    EXPECT_EQ(client.error().user_info["pid"], std::to_string(child));
    EXPECT_NE(client.error().description.find("the provider channel " + path.string() +
                                              " is served by process " + std::to_string(child) +
                                              " of user 65534, not by root or this user"),
              std::string::npos)
        << client.error().description;
  }
  unsigned char count = 255;
  EXPECT_EQ(::read(told[0], &count, 1), 1);
  EXPECT_EQ(count, 0) << "the server read what the client sent";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(told[0]);
}

}  // namespace
}  // namespace orvane::host::ipc
