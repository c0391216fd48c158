// Time to a connected gRPC channel when the first address is silent (expected: the 250 ms
// stagger plus the handshake), beside the same connect with the good address first.
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/grpc_transport/grpc_channel.h"
#include "tests/support/grpc_fake/fake_server.h"

namespace {

namespace asio = boost::asio;
namespace gt = orvane::grpc_transport;

class Allow final : public gt::SocketProtector {
 public:
  tl::expected<void, gt::ProtectError> protect(int) override { return {}; }
};

struct Setup {
  transport_test::TestPki pki;
  transport_test::EchoServer server{pki.server_cert, pki.server_key};
  asio::io_context io;
  // Full accept queue: further connection requests are dropped, so connects stay pending.
  asio::ip::tcp::acceptor silent{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket filler{io};
  Setup() {
    silent.listen(0);
    filler.connect(silent.local_endpoint());
  }
};

void connect_once(Setup& s, std::vector<gt::Endpoint> list, benchmark::State& state) {
  asio::io_context io;
  gt::ChannelSettings settings;
  settings.extra_roots_pem = s.pki.ca_pem;
  std::promise<bool> done;
  asio::co_spawn(io,
                 gt::connect_https_resolved("https://localhost", std::move(list),
                                            std::make_shared<Allow>(), settings),
                 [&](std::exception_ptr, tl::expected<gt::Channel, gt::TransportError> r) {
                   done.set_value(r.has_value());
                 });
  io.run();
  if (!done.get_future().get()) state.SkipWithError("connect failed");
}

void run(benchmark::State& state, bool silent_first) {
  static Setup setup;
  const gt::Endpoint good{asio::ip::make_address("127.0.0.1"),
                          static_cast<std::uint16_t>(setup.server.port())};
  const gt::Endpoint silent = setup.silent.local_endpoint();
  for (auto _ : state) {
    connect_once(
        setup,
        silent_first ? std::vector<gt::Endpoint>{silent, good} : std::vector<gt::Endpoint>{good},
        state);
  }
}

void BM_ConnectFirstAddressSilent(benchmark::State& state) {
  run(state, true);
}
void BM_BaselineConnectFirstAddressGood(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_ConnectFirstAddressSilent)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineConnectFirstAddressGood)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
