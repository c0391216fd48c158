// The application's provider requests beside the bare channel, measured in the same run:
//  - status() through the provider-backed client, VPN manager and Linux VPN service over the
//    provider channel, beside a bare channel round trip of the same request and reply bytes;
//  - a 1,000-peer peerSessionSnapshot through the same path.
//  - the snapshot's reply encoded and decoded alone (the contract's JSON writer and reader);
//  - a status change at the provider to the VPN manager's status handler, beside a bare
//    notification post to the wake of its observer; and on to the published tunnel state.
// Budgets: status p50 at most bare + 50 µs, p99 at most bare + 250 µs; snapshot p99 under 5 ms;
// status change to the handler at most bare notification + 1 ms (p99), to the published state
// at most the reconciliation delay (100 ms) + 5 ms.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/runtime/continuous_clock.h"
#include "app/vpn/provider_message_client.h"
#include "app/vpn/tunnel_core_client.h"
#include "contract/provider_reply.h"
#include "host/ipc/client.h"
#include "host/ipc/server.h"
#include "host/notify/notifier.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "host/vpn/linux_vpn_service.h"
#include "tests/support/host/tunnel/memory_tunnel.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// Sorts the samples in place and publishes two of them as counters, turned from nanoseconds to
// microseconds. The percentile is picked by integer index without interpolation: 3,000 samples
// give p50 at index 1500 and p99 at index 2970. The index stays below the size for a non-empty
// vector, and an empty one leaves the counters unset.
void report(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

std::string snapshotReply(std::size_t peers) {
  contract::PeerSessionSnapshot snapshot;
  snapshot.tunnelState = contract::TunnelState::connected(std::nullopt);
  for (std::size_t i = 0; i < peers; ++i) {
    contract::Peer p;
    // The index makes each key distinct, and the 28 filler characters lengthen it.
    p.publicKey = "peer-public-key-" + std::to_string(i) + std::string(28, 'k');
    // Dividing by 250 carries into the third octet, so addresses stay unique and in range: peer
    // 999 becomes 100.64.3.249.
    p.ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    p.fqdn = "peer-" + std::to_string(i) + ".orvane.example";
    p.status = contract::Peer::Status::connected;
    p.routedNetworks = {"100.65.0.0/16"};
    snapshot.peerSnapshot.peers.push_back(std::move(p));
  }
  return contract::encodeJson(contract::ProviderReply::peerSessionSnapshot(snapshot));
}

// Answers requests from two replies encoded when the object is built, so a request costs the
// provider a text search and no JSON encoding. Start and stop complete before they return, which
// keeps provider work out of the measured status changes.
class Provider final : public host::tunnel_host::TunnelProvider {
 public:
  void start_tunnel(host::PropertyDictionary, host::tunnel_host::Caller,
                    host::tunnel_host::StartCompletion done) override {
    done(std::nullopt);
  }
  void stop_tunnel(host::tunnel_host::StopReason, std::function<void()> done) override { done(); }
  void handle_app_message(std::string bytes, host::tunnel_host::Caller,
                          host::tunnel_host::MessageCompletion done) override {
    // A message can arrive with no completion to call; there is then nothing to answer.
    if (!done) return;
    // The request is not decoded: text that contains the snapshot message's name gets the
    // 1,000-peer reply, and whatever else arrives gets the status reply.
    done(bytes.find("getPeerSessionSnapshot") != std::string::npos ? snapshot : status);
  }
  std::string status = contract::encodeJson(contract::ProviderReply::status(contract::TunnelState::connected(std::nullopt)));
  std::string snapshot = snapshotReply(1000);
};

// Retains nothing: a load finds no configuration, while a save reports success, so the host never
// depends on files of an earlier run.
class Store final : public host::tunnel_host::ConfigurationStore {
 public:
  std::optional<host::PropertyDictionary> load(std::string_view) override { return {}; }
  bool save(std::string_view, const host::PropertyDictionary&) override { return true; }
};

// A provider channel served in this process, and the application's side over it.
struct World {
  // Builds the provider's side first and the application's side on top of it, then brings the
  // tunnel up. The callbacks given to the host and the server capture this object's address, so it
  // has to stay where it was built.
  World() {
    roots.run = dir / "run";
    roots.state = dir / "state";
    // The provider's socket is created inside this directory, so it has to exist before the server
    // starts.
    std::filesystem::create_directories(roots.run);
    tunnelHost = std::make_unique<host::tunnel_host::PacketTunnelHost>(
        "io.orvane.bench.network-extension", store, tunnel,
        [this](host::tunnel_host::FrameKind kind, std::string_view payload) {
          // The host is built before the server, so this callback can run while the pointer is
          // still null; such a frame is dropped.
          if (server) server->broadcast(static_cast<std::uint8_t>(kind), payload);
        });
    // Set before the server starts, so the first request that comes in already finds a provider.
    tunnelHost->set_provider(&provider);
    host::ipc::ServerOptions options;
    options.path = roots.run / "provider.sock";
    // The lookup gives null when the effective group has no entry in the group database; the name
    // then falls back to root.
    auto* g = ::getgrgid(::getegid());
    options.group = g ? g->gr_name : "root";
    server = std::move(*host::ipc::Server::start(options, [this](host::ipc::Request r, host::ipc::Reply reply) {
      tunnelHost->handle(std::move(r), std::move(reply));
    }));
    // The service and its notifier get the same roots as the server, which is how they come to
    // share the socket and notification locations.
    service = std::make_shared<host::vpn::LinuxVpnService>(roots, host::vpn::LinuxVpnServiceOptions{},
                                                           std::make_shared<host::notify::FileNotifier>(roots));
    app::TenantConfig config;
    config.bundleIDBase = "io.orvane.bench";
    config.defaultMgmtURL = "https://mgmt.example:443";
    config.displayName = "Bench";
    // The manager works on this object's io_context, which has no thread of its own: it advances
    // only while run() or a benchmark's own loop drives it.
    manager = app::VPNManager::create(io.get_executor(), service, app::ContinuousClock::shared(), config);
    client = std::make_shared<app::TunnelCoreClient>(manager);
    // Each step is run to its end before the next begins: preference loaded, tunnel started, then
    // a wait bounded at five seconds for the system's state to settle, so no start-up work falls
    // into the first samples.
    run(manager->loadTunnelPreference());
    run(manager->startEnrolmentTunnel({app::VPNManager::EnrolmentStartOptions::AuthMode{}}));
    run(manager->waitForOSSettled(std::chrono::seconds(5)));
  }
  // Drives the io_context on the calling thread until the operation has stored its result, then
  // returns without draining the rest; handlers still queued run in the next call. The optional
  // lets T be a type without a default constructor.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    boost::asio::co_spawn(io, [&out, o = std::move(op)]() mutable -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(o));
    }, [](std::exception_ptr) {});
    while (!out) {
      // An io_context that runs out of work enters the stopped state, where run_one returns at
      // once. Restarting it lets handlers queued later, for instance from another thread, still
      // run.
      io.restart();
      io.run_one();
    }
    return std::move(*out);
  }

  // Declared first and so destroyed last: the directory object outlives the server, service and
  // manager that work inside it.
  support::TempDir dir{"orvane-bench"};
  host::HostRoots roots;
  Store store;
  support::MemoryTunnel tunnel;
  Provider provider;
  std::unique_ptr<host::ipc::Server> server;
  std::unique_ptr<host::tunnel_host::PacketTunnelHost> tunnelHost;
  // Declared before the manager and client, so it is still alive while they are destroyed.
  boost::asio::io_context io;
  std::shared_ptr<host::vpn::LinuxVpnService> service;
  std::shared_ptr<app::VPNManager> manager;
  std::shared_ptr<app::TunnelCoreClient> client;
};

// Built on the first call and shared by the benchmarks that use it, which call it ahead of their
// timed loops. A benchmark therefore starts from the tunnel state the one before it left behind.
World& world() {
  static World w;
  return w;
}

void BM_BareChannelStatus(benchmark::State& state) {
  auto& w = world();
  auto client = std::move(*host::ipc::Client::connect(w.roots.run / "provider.sock"));
  // Encoded once ahead of the loop, so the samples hold the round trip and not the building of the
  // request.
  auto request = "\1" + contract::encodeJson(contract::ProviderMessage::getStatus());
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = client->call(3, request, std::chrono::seconds(5));
    benchmark::DoNotOptimize(reply);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  report(state, ns);
}
// The fixed count gives p99 a stable base, with 29 samples above it. Real time is used because the
// reply is produced outside the calling thread's own CPU time.
BENCHMARK(BM_BareChannelStatus)->Iterations(3000)->UseRealTime();

void BM_LibraryStatus(benchmark::State& state) {
  auto& w = world();
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The sample includes spawning the coroutine and driving the io_context, so both count towards
    // the distance from the bare channel.
    auto status = w.run(w.client->status());
    benchmark::DoNotOptimize(status);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  report(state, ns);
}
BENCHMARK(BM_LibraryStatus)->Iterations(3000)->UseRealTime();

void BM_LibraryPeerSessionSnapshot1000(benchmark::State& state) {
  auto& w = world();
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto snapshot = w.run(w.client->peerSessionSnapshot());
    // Guards against timing an error or a shortened reply as if it were a fast snapshot.
    if (!snapshot || snapshot->peerSnapshot.peers.size() != 1000) state.SkipWithError("bad snapshot");
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  report(state, ns);
}
BENCHMARK(BM_LibraryPeerSessionSnapshot1000)->Iterations(300)->UseRealTime();

void BM_BareChannelPeerSessionSnapshot1000(benchmark::State& state) {
  auto& w = world();
  auto client = std::move(*host::ipc::Client::connect(w.roots.run / "provider.sock"));
  auto request = "\1" + contract::encodeJson(contract::ProviderMessage::getPeerSessionSnapshot());
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = client->call(3, request, std::chrono::seconds(5));
    // The reply is left undecoded, so the gap to the library's snapshot includes the cost of
    // reading the JSON.
    benchmark::DoNotOptimize(reply);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  report(state, ns);
}
BENCHMARK(BM_BareChannelPeerSessionSnapshot1000)->Iterations(300)->UseRealTime();

// Decodes the reply text once and hands each caller its own copy, so the encoder is measured on a
// value that came through the contract's reader.
contract::ProviderReply snapshotValue() {
  static const auto value = *contract::decodeJson<contract::ProviderReply>(snapshotReply(1000));
  return value;
}

void BM_EncodePeerSessionSnapshot1000(benchmark::State& state) {
  auto value = snapshotValue();
  std::vector<double> ns;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto text = contract::encodeJson(value);
    // Taken while the text is still alive, so freeing it stays out of the sample.
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    bytes = text.size();
  }
  report(state, ns);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePeerSessionSnapshot1000)->Iterations(300)->UseRealTime();

void BM_DecodePeerSessionSnapshot1000(benchmark::State& state) {
  auto text = snapshotReply(1000);
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Goes through the application's own decoding entry point, not the contract's reader called
    // directly as in snapshotValue().
    auto value = app::decodeProviderReply(text);
    if (!value) state.SkipWithError("bad reply");
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  report(state, ns);
}
BENCHMARK(BM_DecodePeerSessionSnapshot1000)->Iterations(300)->UseRealTime();

// Baseline: one notification post to the wake of its observer's callback.
void BM_BareNotifyPostToWake(benchmark::State& state) {
  auto& w = world();
  host::notify::FileNotifier notifier(w.roots);
  // Zero means not woken yet; otherwise it holds the clock's tick count at the wake. It is atomic
  // because the callback may run on another thread than the waiting loop.
  std::atomic<std::int64_t> woke{0};
  auto observation = notifier.observe("orvane.bench.wake", [&] {
    woke = Clock::now().time_since_epoch().count();
  });
  std::vector<double> ns;
  for (auto _ : state) {
    // Cleared before the post; a value left from the previous round would end the wait at once.
    woke = 0;
    auto t0 = Clock::now();
    notifier.post("orvane.bench.wake");
    while (woke.load() == 0) std::this_thread::yield();
    // Subtracts raw clock ticks, which the usual Linux standard libraries count in nanoseconds,
    // the unit report() expects.
    ns.push_back(static_cast<double>(woke.load() - t0.time_since_epoch().count()));
    // Posts that land together are seen as one: let this one settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  report(state, ns);
}
BENCHMARK(BM_BareNotifyPostToWake)->Iterations(300)->UseRealTime();

// The provider ends its tunnel; timed to the manager's first reaction (its status handler) and
// to the published state's change. The tunnel is started again between iterations, untimed.
void BM_ProviderStatusChangeToApp(benchmark::State& state) {
  auto& w = world();
  using contract::TunnelState;
  // Each holds the first matching moment since the last reset; later callbacks in the same
  // iteration leave it alone.
  std::optional<Clock::time_point> handled, published;
  auto onManager = w.manager->observeManager([&] {
    if (!handled) handled = Clock::now();
  });
  auto onState = w.manager->observeOSTunnelState([&] {
    // Other state changes also call this observer, so the time is taken only once the published
    // state reads as disconnected.
    if (!published && w.manager->osTunnelState() == TunnelState::disconnected()) published = Clock::now();
  });
  std::vector<double> toHandler, toState;
  // Runs the io_context in slices of at most 200 µs and tests the condition between them, giving
  // up after ten seconds. The observers take their own timestamps, so the slice length does not
  // round the samples.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < deadline) {
      w.io.restart();
      w.io.run_for(std::chrono::microseconds(200));
    }
    return done();
  };
  auto connected = [&] {
    // Tests only which kind of state it is, since a connected state also carries a value that
    // could differ.
    return std::holds_alternative<TunnelState::Connected>(w.manager->osTunnelState().value());
  };
  for (auto _ : state) {
    state.PauseTiming();
    // Skipped when the tunnel is already up, as it can be on the first iteration.
    if (!connected()) {
      (void)w.service->start(*w.manager->installedConfiguration(), host::PropertyDictionary{});
      if (!pumpUntil(connected)) state.SkipWithError("no restart");
      // Let the reconciliations of the start end.
      auto settled = Clock::now() + std::chrono::milliseconds(400);
      // Waits by pumping instead of sleeping, because the manager's pending work runs only while
      // the io_context is driven.
      pumpUntil([&] { return Clock::now() >= settled; });
    }
    // Cleared only after the restart has settled: the start also triggers the observers, and its
    // times would precede t0.
    handled.reset();
    published.reset();
    state.ResumeTiming();
    auto t0 = Clock::now();
    // Called directly on the host in this process, so no request to the provider is part of the
    // measured path.
    w.tunnelHost->cancel_tunnel_with_error(std::nullopt);
    if (!pumpUntil([&] { return published.has_value(); })) state.SkipWithError("no change seen");
    // The handler's time is recorded only if it was seen, so this vector can be shorter than the
    // other.
    if (handled) toHandler.push_back(std::chrono::duration<double, std::nano>(*handled - t0).count());
    toState.push_back(std::chrono::duration<double, std::nano>(*published - t0).count());
  }
  report(state, toHandler);
  // Computed here because report() has fixed counter names, already used for the handler. With 40
  // samples the p99 index is 39, the slowest one.
  std::sort(toState.begin(), toState.end());
  state.counters["state_p50_us"] = toState[toState.size() / 2] / 1000.0;
  state.counters["state_p99_us"] = toState[toState.size() * 99 / 100] / 1000.0;
}
BENCHMARK(BM_ProviderStatusChangeToApp)->Iterations(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
