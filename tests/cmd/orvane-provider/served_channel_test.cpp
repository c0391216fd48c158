// The provider's end while the serving thread still works: a start handled on that thread
// answers a large reply, then broadcasts its status, then answers itself, while the end flushes
// what is owed. Everything owed reaches the peer before the end reports it flushed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/orvane-provider/served_channel.h"
#include "host/ipc/client.h"
#include "tests/support/host/ipc/channel_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider_channel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kHeld = 1;
constexpr std::uint8_t kStart = 2;
constexpr std::uint8_t kStatusEvent = 16;

TEST(ServedChannel, AnswersOwedAtTheEndAreSentWhileTheServingThreadBroadcasts) {
  support::TempDir dir{"served-channel"};
  const auto socket = dir / "provider.sock";
  ServedChannel channel;
  std::mutex mutex;
  std::optional<host::ipc::Reply> held;
  const std::string large(1 << 20, 'a');
  auto refused = channel.open([&] {
    host::ipc::ServerOptions options;
    options.path = socket;
    options.group = host::ipc::support::own_group();
    return host::ipc::Server::start(options,
                                    [&](host::ipc::Request request, host::ipc::Reply reply) {
                                      std::lock_guard lock(mutex);
                                      if (request.kind == kHeld) {
                                        held = std::move(reply);
                                        return;
                                      }
                                      // As a start does on the serving thread: an answer larger
                                      // than the socket takes at once, the status event, then its
                                      // own answer.
                                      if (held) held->send(kHeld, large);
                                      channel.broadcast(kStatusEvent, "connecting");
                                      reply.send(kStart, "started");
                                    });
  });
  ASSERT_FALSE(refused) << refused->description;
  auto client = host::ipc::Client::connect(socket);
  ASSERT_TRUE(client) << client.error().description;

  tl::expected<host::ipc::Frame, host::ipc::Error> first = tl::unexpected(host::ipc::Error{});
  std::thread asking([&] { first = (*client)->call(kHeld, "", 60s); });
  auto isHeld = [&] {
    std::lock_guard lock(mutex);
    return held.has_value();
  };
  for (int i = 0; i < 6000 && !isHeld(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(isHeld());

  std::atomic<bool> flushed{false};
  std::thread ending([&] { flushed = channel.end(10s); });
  // The end has begun once the socket's path is gone.
  for (int i = 0; i < 6000 && std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(5ms);
  auto started = (*client)->call(kStart, "", 60s);
  ending.join();
  asking.join();
  EXPECT_TRUE(flushed);
  ASSERT_TRUE(started) << started.error().description;
  EXPECT_EQ(started->payload, "started");
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(first->payload.size(), large.size());
}

}  // namespace
}  // namespace orvane::provider_channel
