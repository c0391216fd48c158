// Time to receive one 1.6 MB reply (the size of a large network map) from the gRPC C++ echo
// server over loopback, with the channel's flow-control windows beside HTTP/2's initial 64 KiB
// windows (the baseline).
#include <benchmark/benchmark.h>

#include "echo.pb.h"
#include "lib/grpc/channel.h"
#include "tests/support/grpc_fake/async_runner.h"
#include "tests/support/grpc_fake/fake_server.h"
#include "tests/support/grpc_fake/tcp_transport.h"

namespace {

constexpr int kReplySize = 1'600'000;

struct Setup {
  transport_test::EchoServer server{transport_test::EchoServer::Plaintext{}};
  transport_test::AsyncRunner runner{2};
};

void run(benchmark::State& state, bool initial_windows) {
  static Setup setup;
  rpc::ChannelOptions options;
  options.scheme = "http";
  options.authority = "localhost";
  if (initial_windows) {
    options.stream_window = 65'535;
    options.connection_window = 65'535;
  }
  auto channel = setup.runner.run(
      rpc::Channel::connect(transport_test::tcp_connector(setup.server.port()), options));
  if (!channel) {
    state.SkipWithError("connect failed");
    return;
  }
  transport_test::EchoRequest request;
  request.set_text("m");
  request.set_reply_size(kReplySize);
  const std::string bytes = request.SerializeAsString();
  for (auto _ : state) {
    auto reply = setup.runner.run((*channel)->unary("/transport_test.Echo/Unary", bytes));
    if (!reply || reply->message.size() < kReplySize) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kReplySize);
}

void BM_LargeReply(benchmark::State& state) {
  run(state, false);
}
void BM_BaselineLargeReplyInitialWindows(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_LargeReply)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BaselineLargeReplyInitialWindows)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
