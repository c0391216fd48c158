#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_fixture.h"

namespace orvane::host::ipc {
namespace {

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

}  // namespace
}  // namespace orvane::host::ipc
