// The provider's end while the serving thread still works: a peer owed a large answer it has not
// read yet, the end flushing what is owed, and a start handled on the serving thread that
// broadcasts its status meanwhile. Everything owed reaches the peer before the end reports it
// flushed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/orvane-provider/served_channel.h"
#include "tests/support/host/ipc/channel_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider_channel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kLarge = 1;
constexpr std::uint8_t kStart = 2;
constexpr std::uint8_t kStatusEvent = 16;

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 6000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

TEST(ServedChannel, AnswersOwedAtTheEndAreSentWhileTheServingThreadBroadcasts) {
  support::TempDir dir{"served-channel"};
  const auto socket = dir / "provider.sock";
  ServedChannel channel;
  host::ipc::Server* server = nullptr;
  std::atomic<bool> starting{false};
  const std::string large(1 << 20, 'a');
  auto refused = channel.open([&] {
    host::ipc::ServerOptions options;
    options.path = socket;
    options.group = host::ipc::support::own_group();
    auto started =
        host::ipc::Server::start(options, [&](host::ipc::Request request, host::ipc::Reply reply) {
          if (request.kind == kLarge) return reply.send(kLarge, large);
          // As a start does on the serving thread: the status event, then its own answer.
          starting = true;
          channel.broadcast(kStatusEvent, "connecting");
          reply.send(kStart, "started");
        });
    if (started) server = started->get();
    return started;
  });
  ASSERT_FALSE(refused) << refused->description;

  // A peer that reads nothing yet: most of the large answer waits for the serving thread.
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto ask = [&](std::uint8_t kind, std::uint64_t id) {
    const auto frame = host::ipc::encode_frame(kind, id, "");
    return ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  };
  ASSERT_TRUE(ask(kLarge, 1));
  ASSERT_TRUE(eventually([&] { return server->queued_output() > 0; }));

  std::atomic<bool> flushed{false};
  std::thread ending([&] { flushed = channel.end(10s); });
  // The end has begun once the socket's path is gone; then the start arrives.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket); }));
  EXPECT_TRUE(ask(kStart, 2));
  EXPECT_TRUE(eventually([&] { return starting.load(); }));

  // The peer reads now, until both answers are in.
  std::map<std::uint64_t, std::string> answers;
  std::string in;
  timeval wait{0, 100000};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buffer[65536];
  while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const auto n = ::recv(peer, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
    while (in.size() >= host::ipc::kHeaderSize) {
      const auto header = host::ipc::read_header(in.data());
      if (in.size() < host::ipc::kHeaderSize + header.length) break;
      if (header.id != host::ipc::kEventId)
        answers[header.id] = in.substr(host::ipc::kHeaderSize, header.length);
      in.erase(0, host::ipc::kHeaderSize + header.length);
    }
  }
  ending.join();
  ::close(peer);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(answers[1].size(), large.size());
  EXPECT_EQ(answers[2], "started");
}

}  // namespace
}  // namespace orvane::provider_channel
