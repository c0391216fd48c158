// Provider channel figures, each beside its baseline measured in the same run:
//   - a getStatus round trip against a bare echo on the same kind of socket (one client, then
//     64 clients at once), and a 1,000-peer peer-session snapshot;
//   - cold start, from exec to the first decoded reply, against a bare one-frame program;
//   - wake-ups per second of an idle provider.
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/provider_reply.h"
#include "host/ipc/client.h"
#include "host/ipc/server.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "lib/async/runtime.h"
#include "platform/provider/idle_core_adapter.h"
#include "platform/provider/packet_tunnel_provider.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The frame kind of every request here; the echo replies with the kind it received.
constexpr std::uint8_t kMessage = 3;

// Stands in for a real tunnel: settings complete at once, inside the call, and there is no
// descriptor.
struct NoTunnel final : host::TunnelSettingsApplier {
  void apply(std::optional<host::NetworkSettings>, Completion done) override { done(std::nullopt); }
  std::optional<int> descriptor() const override { return std::nullopt; }
};

// An idle provider that reports a thousand peers.
class ThousandPeers final : public provider::IdleCoreAdapter {
 public:
  using IdleCoreAdapter::IdleCoreAdapter;
  // The snapshot is const, so it cannot be moved out and stays intact for the next request.
  Op<contract::PeerSessionSnapshot> peerSessionSnapshot() override { co_return snapshot_; }

 private:
  static contract::PeerSessionSnapshot make() {
    contract::PeerSessionSnapshot snapshot;
    snapshot.tunnelState = contract::TunnelState::connected(contract::Date::fromSecondsSince1970(1.7e9));
    for (int i = 0; i < 1000; ++i) {
      contract::Peer peer;
      peer.publicKey = "peer-key-" + std::to_string(i) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
      peer.ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      peer.fqdn = "peer-" + std::to_string(i) + ".example.internal";
      peer.status = contract::Peer::Status::connected;
      peer.routedNetworks = {"100.96.0.0/16"};
      peer.rttMs = 12;
      peer.txBytes = 1u << 20;
      peer.rxBytes = 1u << 21;
      snapshot.peerSnapshot.peers.push_back(std::move(peer));
    }
    snapshot.sessionEpoch = 3;
    return snapshot;
  }
  // Built once: the figure is the provider's, not the making of a thousand peers.
  const contract::PeerSessionSnapshot snapshot_ = make();
};

struct Percentiles {
  double p50 = 0, p99 = 0;
};
// Sorts its own copy and needs at least one sample, since the last index is size - 1. With 20
// samples p50 is index 10 and p99 is index 19 (19.8 cut down), the largest.
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99)};
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Doubles as the wait for a server that is still starting: up to 5,000 tries with 1 ms between
// them, then null. The pause also limits how finely a cold start can be timed, equally for
// provider and echo.
std::unique_ptr<host::ipc::Client> connect(const std::filesystem::path& socket) {
  for (int i = 0; i < 5000; ++i) {
    if (auto client = host::ipc::Client::connect(socket)) return std::move(*client);
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

// Sends one request at a time, so each sample is a full round trip with nothing else queued on
// this connection.
std::vector<double> roundTrips(host::ipc::Client& client, const std::string& payload, int count) {
  std::vector<double> us;
  us.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto frame = client.call(kMessage, payload, 30s);
    us.push_back(since(start));
    // A failed call ends the whole program, so a timeout can never be averaged in as a slow reply.
    if (!frame) std::abort();
  }
  return us;
}

std::vector<double> concurrentRoundTrips(const std::filesystem::path& socket, const std::string& payload,
                                         int clients, int each) {
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::vector<double>> all(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each client has its own connection, and connecting lies outside the timed part.
      auto client = connect(socket);
      all[c] = roundTrips(*client, payload, each);
    });
  }
  // The slots may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  std::vector<double> merged;
  for (auto& v : all) merged.insert(merged.end(), v.begin(), v.end());
  return merged;
}

void report(const char* what, Percentiles value, Percentiles baseline) {
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us   | baseline p50 %8.1f us  p99 %8.1f us\n", what, value.p50,
              value.p99, baseline.p50, baseline.p99);
}

// Starts argv[0] with its output discarded and its run and state directories under root. The first
// argument must be a path, because execv does not search PATH. The parent gets the pid and must
// pass it to stop.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto run = (root / "run").string();
    auto state = (root / "state").string();
    ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
    ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
    // The pointers refer to the strings in argv, which stay alive up to the exec; execv needs the
    // null at the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// SIGKILL gives the process no chance to clean up, so its socket file can remain. The wait reaps
// the child and ensures it is gone before the next one starts.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Exec to the first reply the contract decodes.
std::vector<double> coldStarts(const std::vector<std::string>& argv, const std::filesystem::path& root,
                               const std::filesystem::path& socket, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    // Clears what the previous, killed process left at the path.
    std::filesystem::remove(socket);
    // Taken before the fork, so the figure covers fork, exec, start-up, connecting, the call and
    // the decoding.
    auto start = Clock::now();
    pid_t pid = spawn(argv, root);
    auto client = connect(socket);
    // The message is one byte 0x01 followed by JSON. The hex escape ends at the brace, which is
    // not a hex digit.
    auto frame = client->call(kMessage, std::string("\x01{\"type\":\"getStatus\"}"), 30s);
    // The reply has the same leading byte, so it is cut off before decoding, and a payload of one
    // byte or less counts as not decoded.
    bool decoded = frame && frame->payload.size() > 1 &&
                   contract::decodeJson<contract::ProviderReply>(frame->payload.substr(1)).has_value();
    // The echo answers with the request, which decodes as no reply; its parse counts the same.
    if (!decoded && frame) (void)contract::decodeJson<contract::ProviderReply>(R"({"type":"ok"})");
    // The clock stops before the process is killed, so the teardown is not counted.
    us.push_back(since(start));
    stop(pid);
  }
  return us;
}

// Adds up the kernel's voluntary and involuntary switch counts over the threads alive now. The
// counts run from each thread's start, so a rate needs two readings and their difference.
std::uint64_t contextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // A search limited to position 0 is a prefix test. For a line with the value 42, the text
      // after the colon is parsed, leading blanks skipped, and 42 is added.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: provider_bench ORVANE_PROVIDER ECHO_SERVER\n");
    return 2;
  }
  const std::string providerBinary = argv[1];
  const std::string echoBinary = argv[2];
  // The pid in the name keeps runs at the same time apart.
  auto root = std::filesystem::temp_directory_path() / ("orvane-provider-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "run");
  std::string group = ::getgrgid(::getegid())->gr_name;

  // In-process provider and echo on the same kind of channel.
  host::tunnel_host::FileConfigurationStore store(root / "configurations");
  NoTunnel applier;
  async::Runtime runtime("provider-bench", 2);
  // The host refers to the store and the applier, which are declared first and so are destroyed
  // after it.
  host::tunnel_host::PacketTunnelHost tunnelHost("bench.network-extension", store, applier, nullptr);
  provider::PacketTunnelProvider::Options options;
  options.executor = runtime.executor();
  options.makeOrchestrator = [] {
    // One adapter fills both parts of the orchestrator, so they share a single object.
    auto adapter = std::make_shared<ThousandPeers>(provider::IdleCoreAdapter::Options{});
    return provider::PacketTunnelProvider::Orchestrator{adapter, adapter};
  };
  options.providerConfiguration = [] { return std::optional<host::PropertyDictionary>(); };
  provider::PacketTunnelProvider provider(std::move(options));
  // Done before the server starts, so the first request already finds a provider.
  tunnelHost.set_provider(&provider);
  // Room for the 64 concurrent clients beside the first one.
  host::ipc::ServerOptions providerOptions{root / "provider.sock", group, 128, 64};
  // The handler refers to tunnelHost, so the server is declared later and is destroyed first.
  auto providerServer = host::ipc::Server::start(
      providerOptions, [&](host::ipc::Request r, host::ipc::Reply reply) { tunnelHost.handle(r, reply); });
  // Same limits as the provider's server, so the two differ only in what handles the frame.
  host::ipc::ServerOptions echoOptions{root / "echo.sock", group, 128, 64};
  auto echoServer = host::ipc::Server::start(echoOptions, [](host::ipc::Request r, host::ipc::Reply reply) {
    reply.send(r.kind, std::move(r.payload));
  });
  if (!providerServer || !echoServer) return 1;

  const std::string status = std::string("\x01{\"type\":\"getStatus\"}");
  const std::string snapshot = std::string("\x01{\"type\":\"getPeerSessionSnapshot\"}");
  auto providerClient = connect(root / "provider.sock");
  auto echoClient = connect(root / "echo.sock");
  // The results are dropped; these calls only keep first-use costs out of the samples.
  roundTrips(*providerClient, status, 500);  // warm-up
  roundTrips(*echoClient, status, 500);
  // Measured once with a single client and used as baseline twice. For the snapshot row it is
  // still the echo of the short status message, not of a payload as large as the snapshot.
  auto echo = percentiles(roundTrips(*echoClient, status, 5000));
  report("getStatus round trip (1 client)", percentiles(roundTrips(*providerClient, status, 5000)), echo);
  report("getStatus round trip (64 clients)",
         percentiles(concurrentRoundTrips(root / "provider.sock", status, 64, 100)),
         percentiles(concurrentRoundTrips(root / "echo.sock", status, 64, 100)));
  report("1,000-peer getPeerSessionSnapshot", percentiles(roundTrips(*providerClient, snapshot, 500)), echo);

  // Lies in the run directory that spawn hands to the child processes.
  auto socket = root / "run/provider.sock";
  auto provider_cold =
      percentiles(coldStarts({providerBinary, "--group", group, "--socket", socket.string()}, root, socket, 20));
  auto echo_cold = percentiles(coldStarts({echoBinary, socket.string()}, root, socket, 20));
  // The samples are in microseconds and are divided by 1,000 for this line.
  std::printf("%-44s p50 %8.1f ms  p99 %8.1f ms   | baseline p50 %8.1f ms  p99 %8.1f ms\n",
              "cold start (exec to first decoded reply)", provider_cold.p50 / 1000, provider_cold.p99 / 1000,
              echo_cold.p50 / 1000, echo_cold.p99 / 1000);

  std::filesystem::remove(socket);
  pid_t idle = spawn({providerBinary, "--group", group, "--socket", socket.string()}, root);
  // Only waits until the provider accepts connections. The returned client is destroyed at the end
  // of the statement, so none is connected during the count.
  connect(socket);
  // Lets the start-up work settle before the first reading.
  std::this_thread::sleep_for(500ms);
  auto before = contextSwitches(idle);
  std::this_thread::sleep_for(3s);
  auto after = contextSwitches(idle);
  // The difference over the 3 s sleep: readings of 40 and 46 print 2.0 per second. Involuntary
  // switches are included.
  std::printf("%-44s %8.1f wake-ups/s\n", "idle provider without tunnel", (after - before) / 3.0);
  // The provider must be gone before its directories are removed.
  stop(idle);
  std::filesystem::remove_all(root);
  return 0;
}
