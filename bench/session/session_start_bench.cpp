// Run start to the first Connected report and to the first configure_tunnel, on local fakes
// (literal addresses, no STUN, no relay), on the scripted data plane and on the real one with its
// command pump, beside a bare login, Subscribe and rendezvous Open timed in the same run. Prints
// p50 and p95 of 20 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/encryption/keys.h"
#include "core/mgmt_client/sync.h"
#include "core/signal_client/stream.h"
#include "core/virarov/session/session.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/scripted_data_plane.h"
#include "tests/support/session/session_fakes.h"

namespace {

using namespace std::chrono_literals;
using namespace orvane;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
namespace vs = orvane::virarov::session;
namespace session_fakes = support::session_fakes;
using Call = support::FakePlatform::CallKind;
// Runs per data plane, so the loop in main makes twice as many rounds. The table heading spells
// out 20 and has to change with it.
constexpr int kRuns = 20;

grpc_transport::Endpoint loopback(int port) {
  return {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

}  // namespace

int main() {
  // Both fakes are created before the runtime and so outlive it. The login reply names the
  // rendezvous port, so that server must exist before the answers are set up.
  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  session_fakes::answer_logins(
      mgmt, session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port()), "", ""));
  async::Runtime runtime("session-bench", 2);
  grpc_transport::ChannelSettings channel;
  // One settings object serves the connections to both fakes, so it has to carry the root
  // certificates of both.
  channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
  const std::string mgmt_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
  const std::string signal_url = "https://127.0.0.1:" + std::to_string(rendezvous.port());

  session_fakes::Percentiles connected, configured, real_connected, real_configured, bare;
  // 40 rounds alternate between the two data planes, 20 each, so a slow drift of the machine
  // touches both series alike.
  for (int i = 0; i < 2 * kRuns; ++i) {
    // Even rounds run the scripted data plane, odd ones the real data plane and command pump.
    const bool real = i % 2 == 1;
    {
      // Queued before the session starts, so the update is ready when it subscribes.
      mgmt.add_subscribe({mgmt_test::SendUpdate{session_fakes::bare_map(1)}});
      auto platform = std::make_shared<support::FakePlatform>();
      vs::SessionEnvironment env;
      // Leaving data_plane unset is what selects the real one.
      if (!real) {
        env.data_plane =
            support::scripted_data_plane(std::make_shared<support::ScriptedDataPlaneLog>());
      }
      env.channel = channel;
      vs::ConnectedSessionConfig config;
      config.management_url = mgmt_url;
      config.private_key = secret::Array<32>(encryption::PrivateKey::generate().bytes());
      // Port 0 lets the system choose a free port, so successive rounds do not compete for a fixed
      // one.
      config.udp_bind = *vs::SocketAddr::parse("127.0.0.1:0");
      auto session =
          vs::Session::new_with_platform_cache(std::move(config), {}, platform, {}, std::move(env));
      // Taken after the session is constructed, so the figures cover the run and not its setup.
      const auto start = Clock::now();
      auto task = async::spawn(runtime.executor(), std::move(*vs::Session::run_owned(session)));
      // A wait that runs out after 30 s adds no sample instead of stopping the benchmark; the n
      // column then shows fewer than 20.
      if (auto took = session_fakes::ms_until_connected(*platform, start, 30s)) {
        (real ? real_connected : connected).ms.push_back(*took);
      }
      if (platform->wait_for(Call::ConfigureTunnel, 1, 30s)) {
        (real ? real_configured : configured).ms.push_back(Ms(Clock::now() - start).count());
      }
      // Stopping and joining inside the scope ends this session before the baseline or the next
      // round starts, so they do not overlap.
      session->control().stop();
      (void)task.join_blocking();
    }
    // The baseline follows scripted rounds only, which gives it 20 attempts as well.
    if (real) continue;

    // The baseline: login, Subscribe and rendezvous Open, nothing else.
    mgmt.add_subscribe({});
    const auto bare_start = Clock::now();
    // The lambda captures nothing. Its arguments are copied into the coroutine frame, so they
    // remain valid across every suspension.
    auto ok = runtime.block_on([](std::string mgmt_url, std::string signal_url, int mgmt_port,
                                  int signal_port,
                                  grpc_transport::ChannelSettings channel)
                                   -> boost::asio::awaitable<bool> {
      struct Accept final : grpc_transport::SocketProtector {
        tl::expected<void, grpc_transport::ProtectError> protect(int) override { return {}; }
      };
      auto protector = std::make_shared<Accept>();
      auto key = encryption::PrivateKey::generate();
      auto connecting = mgmt_client::login::Client::connect_resolved(
          mgmt_url, {loopback(mgmt_port)}, protector, key, channel);
      auto client = co_await std::move(connecting);
      if (!client) co_return false;
      mgmt_client::login::LoginParameters parameters;
      auto sync = std::move(*client).into_sync(parameters);
      auto next = sync.next_event();
      // Waiting for the first event proves that the Subscribe stream is answering, not merely that
      // the login went through.
      auto first = co_await std::move(next);
      if (!first) co_return false;
      auto opening = signal_client::stream::Client::connect_resolved(
          signal_url, {loopback(signal_port)}, protector, key, {}, channel);
      auto signal = co_await std::move(opening);
      if (!signal) co_return false;
      // events_rx is not read, but it stays in the frame so the channel keeps its receiver while
      // the loop runs.
      auto [events_tx, events_rx] = async::channel<signal_client::stream::ClientEvent>(256);
      auto [shutdown_tx, shutdown_rx] = async::watch(false);
      auto executor = co_await boost::asio::this_coro::executor;
      // Obtained before the loop is spawned, so no status change can slip by unobserved.
      auto status = (*signal)->subscribe_status();
      // Spawned rather than awaited, because run() has to make progress while this coroutine
      // watches the status.
      auto loop = async::spawn(executor, (*signal)->run(std::move(events_tx), shutdown_rx));
      while (status.get() != signal_client::stream::StreamStatus::Connected) {
        const bool changed = co_await status.changed();
        if (!changed) co_return false;
      }
      // The loop is told to stop and then joined, so it has ended before the client and channels
      // in this frame are destroyed.
      shutdown_tx.send(true);
      auto joining = loop.join();
      auto ended = co_await std::move(joining);
      (void)ended;
      co_return true;
    }(mgmt_url, signal_url, mgmt.port(), rendezvous.port(), channel));
    // The clock is read after block_on returns, so key generation and the shutdown of the signal
    // loop are part of the baseline. A failed attempt adds no sample.
    if (ok) bare.ms.push_back(Ms(Clock::now() - bare_start).count());
  }
  // n is the number of samples actually collected, so a value below 20 means some runs timed out
  // or failed.
  std::printf("%-44s %8s %8s %4s\n", "case (20 runs)", "p50 ms", "p95 ms", "n");
  std::printf("%-44s %8.1f %8.1f %4zu\n", "baseline: login + Subscribe + Open", bare.at(0.5),
              bare.at(0.95), bare.ms.size());
  std::printf("%-44s %8.1f %8.1f %4zu\n", "run start to Connected", connected.at(0.5),
              connected.at(0.95), connected.ms.size());
  std::printf("%-44s %8.1f %8.1f %4zu\n", "run start to first configure_tunnel",
              configured.at(0.5), configured.at(0.95), configured.ms.size());
  std::printf("%-44s %8.1f %8.1f %4zu\n", "real data plane: start to Connected",
              real_connected.at(0.5), real_connected.at(0.95), real_connected.ms.size());
  std::printf("%-44s %8.1f %8.1f %4zu\n", "real data plane: start to configure_tunnel",
              real_configured.at(0.5), real_configured.at(0.95), real_configured.ms.size());
  return 0;
}
