#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/ipc/client.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_fixture.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/other_user.h"

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;
using support::Channel;

TEST(ProviderChannel, PeersOutsideTheGroupAreRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  if (!::support::find_program("runuser")) GTEST_SKIP() << "runuser missing";
  // The client script and its interpreter as nobody reaches them, wherever the tree is.
  const auto python = ::support::program_for("python3", 65534, 65534);
  if (!python) GTEST_SKIP() << "python3 is missing (for user 65534)";
  std::string why;
  auto client = ::support::StagedProgram::stage(ORVANE_FRAME_CLIENT, 65534, 65534, {}, &why);
  if (!client) GTEST_SKIP() << why;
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
    for (const auto& s : {std::string("--"), *python, client->path().string()}) argv.push_back(s);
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
  support::ForeignServer server(path, 65534);
  {
    auto client = Client::connect(path);
    if (client) (void)(*client)->call(4, "a configuration", 500ms);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().user_info["uid"], "65534");
    EXPECT_EQ(client.error().user_info["pid"], std::to_string(server.pid()));
    EXPECT_NE(client.error().description.find("the provider channel " + path.string() +
                                              " is served by process " +
                                              std::to_string(server.pid()) +
                                              " of user 65534, not by root or this user"),
              std::string::npos)
        << client.error().description;
  }
  EXPECT_EQ(server.bytes_read(), 0u) << "the server read what the client sent";
}

}  // namespace
}  // namespace orvane::host::ipc
