// A server on a socket a service manager holds: it serves the socket as passed, and a withdrawal
// (a provider about to end) leaves the path and the manager's queue alone, so what connects
// meanwhile is answered by whichever server takes the socket next.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/ipc/client.h"
#include "host/ipc/passed_socket.h"
#include "host/ipc/server.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;

// The manager's socket at `path`, as the provider would make it.
int managersSocket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::chmod(path.c_str(), kChannelMode), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

std::unique_ptr<Server> serve(const std::filesystem::path& path, int manager, std::string name) {
  ServerOptions options;
  options.path = path;
  options.group = ::getgrgid(::getegid())->gr_name;
  // The server owns the copy it is given; the manager keeps its own.
  options.listen_fd = ::fcntl(manager, F_DUPFD_CLOEXEC, 0);
  auto started = Server::start(
      options, [name](Request request, Reply reply) { reply.send(request.kind, name); });
  EXPECT_TRUE(started) << (started ? "" : started.error().description);
  return started ? std::move(*started) : nullptr;
}

TEST(PassedChannel, AWithdrawnServerLeavesWhatConnectsToTheNext) {
  ::support::TempDir dir{"ipc-passed"};
  const auto path = dir / "provider.sock";
  const int manager = managersSocket(path);
  auto first = serve(path, manager, "first");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->passed());
  auto early = Client::connect(path);
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)->call(5, "", 30s)->payload, "first");

  first->withdraw();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the manager's socket keeps its path";
  auto waiting = Client::connect(path);
  ASSERT_TRUE(waiting) << "the manager's queue takes it";
  EXPECT_FALSE((*waiting)->call(5, "", 300ms)) << "a withdrawn server takes no connection";
  // A connection taken before stays served.
  EXPECT_EQ((*early)->call(5, "", 30s)->payload, "first");
  // Taken again (a provider that found itself busy after all), then gone for good.
  first->resume();
  EXPECT_EQ((*waiting)->call(5, "", 30s)->payload, "first");
  first->withdraw();
  auto next_ones = Client::connect(path);
  ASSERT_TRUE(next_ones);
  first.reset();

  auto second = serve(path, manager, "second");
  ASSERT_TRUE(second);
  EXPECT_EQ((*next_ones)->call(5, "", 30s)->payload, "second");
  ::close(manager);
}

TEST(PassedChannel, AServerRefusesAPassedSocketThatIsNotTheChannel) {
  ::support::TempDir dir{"ipc-passed"};
  const auto path = dir / "provider.sock";
  const int manager = managersSocket(path);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ServerOptions options;
  options.path = path;
  options.group = ::getgrgid(::getegid())->gr_name;
  options.listen_fd = ::fcntl(manager, F_DUPFD_CLOEXEC, 0);
  auto refused = Server::start(options, [](Request, Reply) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().user_info.at("step"), "passed socket");
  EXPECT_NE(refused.error().description.find("has mode 0666, not 0660"), std::string::npos)
      << refused.error().description;
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(manager);
}

}  // namespace
}  // namespace orvane::host::ipc
