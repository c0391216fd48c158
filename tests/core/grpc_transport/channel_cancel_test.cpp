// Calls through the gRPC channel abandoned at random moments, against the gRPC C++ echo server
// in a process of its own. Each call operation hops to the connection's strand, so an abort can
// meet the hop at any point: before the body starts, while it waits, or as it ends. Under the
// address and thread sanitizers any use of freed forwarding state shows; without them the
// channel must simply stay usable.
#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "core/grpc_transport/grpc_channel.h"
#include "echo.pb.h"
#include "lib/async/task.h"
#include "tests/core/grpc_transport/test_util.h"
#include "tests/support/grpc_fake/fake_server.h"
#include "tests/support/grpc_fake/process.h"

namespace orvane::grpc_transport {
namespace {

namespace asio = boost::asio;
using transport_test::EchoReply;
using transport_test::EchoRequest;

asio::awaitable<int> one_call(Channel channel, int kind, int round) {
  EchoRequest request;
  request.set_text("r" + std::to_string(round));
  if (kind == 0) {
    auto reply = co_await channel->unary("/transport_test.Echo/Unary", request.SerializeAsString());
    co_return reply ? 1 : 0;
  }
  request.set_count(3);
  auto call = co_await channel->start_call(kind == 1 ? "/transport_test.Echo/ServerStream"
                                                     : "/transport_test.Echo/Bidi");
  if (!call) co_return 0;
  auto written = co_await (*call)->write(request.SerializeAsString());
  if (!written) co_return 0;
  auto closed = co_await (*call)->writes_done();
  if (!closed) co_return 0;
  int messages = 0;
  for (;;) {
    auto message = co_await (*call)->read();
    if (!message || !*message) break;
    ++messages;
  }
  co_return messages;
}

TEST(ChannelCancelStress, CallsAbortedAtRandomPointsLeaveTheChannelSound) {
  transport_test::TestPki pki;
  transport_test::Process server(
      {ECHO_SERVER_PATH, pki.server_cert.string(), pki.server_key.string()});
  const std::string port_line = server.read_line();
  ASSERT_FALSE(port_line.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(port_line));

  transport_test::Runtime runtime(4);
  auto protector = std::make_shared<transport_test::RecordingProtector>();
  ChannelSettings settings;
  settings.extra_roots_pem = pki.ca_pem;
  auto channel = runtime.run(connect_https_resolved(
      "https://localhost:" + std::to_string(port),
      {Endpoint(asio::ip::make_address("127.0.0.1"), port)}, protector, settings));
  ASSERT_TRUE(channel) << channel.error().message();

  std::mt19937 random(777);
  constexpr int kRounds = 2000;
  std::atomic<unsigned> spun{0};
  int finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto task = async::spawn(runtime.io().get_executor(),
                             one_call(*channel, static_cast<int>(random() % 3), round));
    const auto spin = random() % 20000;
    for (unsigned i = 0; i < spin; ++i) spun.fetch_add(1, std::memory_order_relaxed);
    task.abort();
    auto joined = task.join_blocking();
    if (joined) {
      ++finished;
    } else {
      ASSERT_EQ(joined.error().kind, async::JoinError::Kind::Aborted) << "round " << round;
    }
  }
  EXPECT_LT(finished, kRounds);

  // Whatever the aborts left behind, the next calls complete.
  for (int kind = 0; kind < 3; ++kind) {
    const int replies[] = {1, 3, 1};  // unary, three streamed, one echo
    EXPECT_EQ(runtime.run(one_call(*channel, kind, -1)), replies[kind]) << kind;
  }
}

}  // namespace
}  // namespace orvane::grpc_transport
