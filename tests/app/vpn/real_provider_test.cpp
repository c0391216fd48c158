// The VPN manager and the provider-backed client over the Linux VPN service and a real provider
// process on the provider channel: cold requests, a start and its settling, time limits,
// cancellation, a provider killed under a request, and a planted setup key that must reach the
// provider and nothing else.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/runtime/continuous_clock.h"
#include "app/vpn/tunnel_core_client.h"
#include "app/vpn/tunnel_start_errors.h"
#include "host/ipc/client.h"
#include "host/ipc/frame.h"
#include "host/ipc/process_lock.h"
#include "host/notify/notifier.h"
#include "host/vpn/linux_vpn_service.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using contract::TunnelState;

std::string groupName() {
  auto* g = ::getgrgid(::getegid());
  return g ? g->gr_name : "root";
}

class RealProvider : public ::testing::Test {
 protected:
  RealProvider() {
    roots.run = dir / "run";
    roots.state = dir / "state";
    std::filesystem::create_directories(roots.run);
    host::vpn::LinuxVpnServiceOptions options;
    options.providers["io.orvane.test.network-extension"] = {ORVANE_FAKE_PROVIDER,
                                                             "--socket",
                                                             (roots.run / "provider.sock").string(),
                                                             "--group",
                                                             groupName(),
                                                             "--pid-file",
                                                             (dir / "provider.pid").string(),
                                                             "--requests",
                                                             (dir / "requests.jsonl").string()};
    notifier = std::make_shared<host::notify::FileNotifier>(roots);
    service = std::make_shared<host::vpn::LinuxVpnService>(roots, options, notifier);
    TenantConfig config;
    config.bundleIDBase = "io.orvane.test";
    config.defaultMgmtURL = "https://mgmt.example:443";
    config.displayName = "Orvane Test";
    manager = VPNManager::create(io.get_executor(), service, ContinuousClock::shared(), config);
    client = std::make_shared<TunnelCoreClient>(manager);
  }
  ~RealProvider() override {
    killProvider(SIGKILL);
    manager.reset();
    client.reset();
    io.poll();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation, boost::asio::cancellation_signal* cancel = nullptr,
        std::chrono::milliseconds cancelAfter = 0ms) {
    std::optional<T> out;
    auto body = [&out, op = std::move(operation)]() mutable -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(op));
    };
    if (cancel) {
      boost::asio::co_spawn(
          io, std::move(body),
          boost::asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
    } else {
      boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    auto deadline = start + 60s;
    while (!out && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
      if (cancel && !cancelled && std::chrono::steady_clock::now() - start >= cancelAfter) {
        cancelled = true;
        cancel->emit(boost::asio::cancellation_type::all);
      }
    }
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  pid_t providerPid() {
    std::ifstream in(dir / "provider.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Gone, or a zombie that its new parent has not reaped yet.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }
  // Whether `pid` still holds the provider's lock. A killed provider whose main thread is already
  // a zombie keeps its descriptors, and so its lock and its socket, until its other threads end.
  bool holdsLock(pid_t pid) {
    auto seen = host::ipc::probe_lock(roots.run / "provider.lock");
    return seen.holder == host::ipc::LockState::Holder::held && seen.pid == pid;
  }
  void killProvider(int signal) {
    if (auto pid = providerPid(); pid > 0 && ::kill(pid, signal) == 0) {
      for (int i = 0; i < 500 && (alive(pid) || (signal == SIGKILL && holdsLock(pid))); ++i)
        std::this_thread::sleep_for(10ms);
      std::filesystem::remove(dir / "provider.pid");
    }
  }
  // The requests of `type` the provider has received (the stand-in records each).
  int requestsOf(const std::string& type) {
    const std::string line = "{\"type\":\"" + type + "\"}";
    std::ifstream in(dir / "requests.jsonl");
    int seen = 0;
    for (std::string l; std::getline(in, l);) seen += l == line;
    return seen;
  }
  // Waits (at most a minute) until the provider has received `count` requests of `type`.
  void waitForRequests(const std::string& type, int count) {
    for (int i = 0; i < 6000 && requestsOf(type) < count; ++i) std::this_thread::sleep_for(10ms);
  }
  // Waits for the provider to be gone from the channel (its watcher sees the close).
  void waitDisconnected() {
    for (int i = 0; i < 500; ++i) {
      if (service->status(*manager->installedConfiguration()) == host::vpn::Status::disconnected)
        return;
      std::this_thread::sleep_for(10ms);
    }
  }

  support::TempDir dir{"orvane-vpn"};
  host::HostRoots roots;
  boost::asio::io_context io;
  std::shared_ptr<host::notify::FileNotifier> notifier;
  std::shared_ptr<host::vpn::LinuxVpnService> service;
  std::shared_ptr<VPNManager> manager;
  std::shared_ptr<TunnelCoreClient> client;
};

TEST_F(RealProvider, ColdRequestsLaunchTheProviderAndOthersAreRefused) {
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  EXPECT_EQ(manager->osTunnelState(), TunnelState::disconnected());
  auto status = run(client->status());
  ASSERT_FALSE(status);
  EXPECT_EQ(std::get<CoreClientError>(status.error()),
            CoreClientError(CoreClientError::Case::tunnelNotRunning));
  EXPECT_EQ(providerPid(), 0);  // nothing was launched for a refused request
  EXPECT_EQ(run(client->probeSso()), Result<bool>(true));
  EXPECT_GT(providerPid(), 0);
  auto tenants = run(client->listMyTenants());
  ASSERT_TRUE(tenants);
  EXPECT_EQ(tenants->selectionId, "sel-1");
  ASSERT_EQ(tenants->tenants.size(), 2u);
  EXPECT_EQ(tenants->tenants[1].accountId, "acct-two");
  EXPECT_EQ(*run(client->ssoSessionRemainingSeconds()), std::optional<std::uint32_t>(842));
  EXPECT_TRUE(run(client->keepAlive()));
  auto unsupported = run(client->inspectSelectionMigration());
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(describe(unsupported.error()), "Extension error NotImplemented: not implemented");
}

TEST_F(RealProvider, StartSettlesConnectedAndWarmRequestsFlow) {
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  const std::string planted = "PLANTED-SETUP-KEY-7f3a9c";
  ASSERT_TRUE(run(manager->startEnrolmentTunnel(
      {VPNManager::EnrolmentStartOptions::SetupKey{secret::String(planted), "laptop"}})));
  EXPECT_EQ(manager->osTunnelState(), TunnelState::connecting());
  ASSERT_TRUE(run(manager->waitForOSSettled(TunnelStartTiming::appSettleTimeout)));
  EXPECT_TRUE(std::holds_alternative<TunnelState::Connected>(manager->osTunnelState().value()));
  auto status = run(client->status());
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<TunnelState::Connected>(status->value()));

  // The key went to the provider in the start frame and nowhere else: no file under either
  // root, and no process's command line.
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content.find(planted), std::string::npos) << entry.path();
  }
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    EXPECT_EQ(support::read_proc_file(entry.path() / "cmdline").find(planted), std::string::npos)
        << entry.path();
  }

  ASSERT_TRUE(run(manager->stopFirstIfNeeded()));
  // The status notification's reconciliation publishes the stopped state.
  for (int i = 0; i < 1000 && manager->osTunnelState() != TunnelState::disconnected(); ++i) {
    io.restart();
    io.run_for(5ms);
  }
  EXPECT_EQ(manager->osTunnelState(), TunnelState::disconnected());
}

TEST_F(RealProvider, DiagnosticsEndAfterThreeSecondsAndACancelledRequestAtOnce) {
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  ASSERT_TRUE(run(manager->startEnrolmentTunnel({VPNManager::EnrolmentStartOptions::AuthMode{}})));
  ASSERT_TRUE(run(manager->waitForOSSettled(TunnelStartTiming::appSettleTimeout)));
  auto start = std::chrono::steady_clock::now();
  auto diagnostics = run(client->diagnostics());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(diagnostics);
  EXPECT_EQ(std::get<CoreClientError>(diagnostics.error()),
            CoreClientError(CoreClientError::Case::requestTimedOut));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);

  boost::asio::cancellation_signal cancel;
  start = std::chrono::steady_clock::now();
  auto cancelled = run(client->diagnostics(), &cancel, 100ms);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(describe(cancelled.error()),
            "Extension error IpcCancelled: The request was cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(RealProvider, AProviderKilledUnderARequestAnswersItWithNoBytes) {
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  ASSERT_TRUE(run(manager->startEnrolmentTunnel({VPNManager::EnrolmentStartOptions::AuthMode{}})));
  ASSERT_TRUE(run(manager->waitForOSSettled(TunnelStartTiming::appSettleTimeout)));
  // Warm: the request has no limit; the provider dies under it (once it has the request: the
  // client asks for the sign-in's status).
  std::thread killer([&] {
    waitForRequests("getSsoStatus", 1);
    killProvider(SIGKILL);
  });
  auto warm = run(client->awaitSsoResult("attempt-1"));
  killer.join();
  ASSERT_FALSE(warm);
  ASSERT_TRUE(std::holds_alternative<VPNManagerError>(warm.error())) << describe(warm.error());
  EXPECT_EQ(std::get<VPNManagerError>(warm.error()), VPNManagerError::emptyProviderResponse);
  waitDisconnected();
  // Cold: the request launches the provider again, which dies under it.
  const int seen = requestsOf("getSsoStatus");
  std::thread killer2([&] {
    waitForRequests("getSsoStatus", seen + 1);
    killProvider(SIGKILL);
  });
  auto cold = run(client->awaitSsoResult("attempt-2"));
  killer2.join();
  ASSERT_FALSE(cold);
  ASSERT_TRUE(std::holds_alternative<CoreClientError>(cold.error())) << describe(cold.error());
  EXPECT_EQ(std::get<CoreClientError>(cold.error()),
            CoreClientError(CoreClientError::Case::extensionExited));
}

// A caller that asks for it (the command line) has a read cut off by a provider's end asked
// once more of the next provider, and only once: a second end under it is reported.
TEST_F(RealProvider, AReadCutOffByAProvidersEndIsAskedOnceMoreOfTheNext) {
  manager->setRepeatsReadsAfterHandOver(true);
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  ASSERT_TRUE(run(manager->startEnrolmentTunnel({VPNManager::EnrolmentStartOptions::AuthMode{}})));
  ASSERT_TRUE(run(manager->waitForOSSettled(TunnelStartTiming::appSettleTimeout)));
  const int seen = requestsOf("getSsoStatus");
  std::thread killer([&] {
    waitForRequests("getSsoStatus", seen + 1);
    killProvider(SIGKILL);
    waitForRequests("getSsoStatus", seen + 2);
    killProvider(SIGKILL);
  });
  auto read = run(client->awaitSsoResult("attempt-1"));
  killer.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(requestsOf("getSsoStatus"), seen + 2);
}

TEST_F(RealProvider, AFailedStartIsTheLastDisconnectErrorAndReadsAsSignInRequired) {
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  auto configuration = *manager->installedConfiguration();
  ASSERT_EQ(service->start(configuration, host::PropertyDictionary{{"fail", "engine"}}),
            std::nullopt);
  std::optional<PlatformError> error;
  for (int i = 0; i < 500 && !error; ++i) {
    error = run(manager->fetchLastDisconnectError());
    if (!error) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "OrvaneEngine.SessionExpired");
  EXPECT_EQ(TunnelStartErrors::liveState(error, TunnelStartErrors::DisconnectContext::startAttempt),
            TunnelState::signInRequired());
  // Kept past the provider's exit.
  killProvider(SIGKILL);
  EXPECT_EQ(run(manager->fetchLastDisconnectError())->domain, "OrvaneEngine.SessionExpired");
}

// The provider answers the failed start before it announces the tunnel disconnected, but the two
// arrive on different threads here: whoever sees the status must find the error on record.
TEST_F(RealProvider, TheDisconnectedStatusOfAFailedStartComesWithItsError) {
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  auto configuration = *manager->installedConfiguration();
  const auto record = roots.state / "vpn" / "last-disconnect-error";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(record);
    ASSERT_EQ(service->start(configuration, host::PropertyDictionary{{"fail", "engine"}}),
              std::nullopt);
    bool disconnected = false;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !disconnected && std::chrono::steady_clock::now() < end;) {
      disconnected = service->status(configuration) == host::vpn::Status::disconnected;
      if (!disconnected) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(disconnected);
    auto error = run(manager->fetchLastDisconnectError());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "OrvaneEngine.SessionExpired");
  }
}

std::size_t residentBytes(pid_t pid) {
  return host::ipc::support::resident_bytes(pid);
}

// A member of the channel's group who is not root holds its share of connections and writes
// status requests on each as fast as the channel takes them, never reading an answer, opening a
// new connection for each one closed. Root's status is answered within its usual time
// throughout, and the provider does not grow by the answers left unread.
TEST_F(RealProvider, AMemberFloodingTheChannelNeitherSilencesRootNorGrowsTheProvider) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to flood the channel as another user";
  ASSERT_TRUE(run(manager->loadTunnelPreference()));
  ASSERT_EQ(run(client->probeSso()), Result<bool>(true));
  const pid_t pid = providerPid();
  ASSERT_GT(pid, 0);
  const auto socket = roots.run / "provider.sock";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  std::filesystem::permissions(roots.run, std::filesystem::perms(0755));
  auto rootStatus = [&] {
    auto channel = host::ipc::Client::connect(socket);
    if (!channel) return false;
    auto answer = (*channel)->call(5, "", 20s);
    return answer && !answer->payload.empty();
  };
  ASSERT_TRUE(rootStatus());
  const std::size_t before = residentBytes(pid);
  ASSERT_GT(before, 0u);

  // Made here: the flood is a copy of this threaded process and makes only system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::string batch;
  for (int i = 0; i < 5000; ++i) batch += host::ipc::encode_frame(5, 1, "");
  struct Stream {
    int fd = -1;
    std::size_t at = 0;
  };
  std::vector<Stream> streams(8);
  auto flood = support::Child::fork_plain([&](support::Child::Progress& progress) {
    if (!host::ipc::support::become(65534, ::getegid())) return 3;
    auto connectOne = [&addr] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    };
    for (auto& s : streams) s.fd = connectOne();
    progress.tick();
    for (;;) {
      bool wrote = false;
      for (auto& s : streams) {
        if (s.fd < 0) {
          s.fd = connectOne();
          s.at = 0;
          if (s.fd < 0) continue;
        }
        auto n = ::send(s.fd, batch.data() + s.at, batch.size() - s.at, MSG_NOSIGNAL);
        if (n > 0) {
          s.at = (s.at + static_cast<std::size_t>(n)) % batch.size();
          wrote = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ::close(s.fd);
          s.fd = -1;
        }
      }
      if (!wrote) ::usleep(2000);
    }
  });
  ASSERT_TRUE(flood.wait_ticks(1, 20s));

  auto worst = std::chrono::steady_clock::duration::zero();
  std::size_t most = before;
  int answered = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(rootStatus());
    worst = std::max(worst, std::chrono::steady_clock::now() - begun);
    ++answered;
    most = std::max(most, residentBytes(pid));
    std::this_thread::sleep_for(100ms);
  }
  flood.kill();
  std::printf(
      "a member's flood: root's worst answer %lld ms over %d, provider grew %zu MiB\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
      answered, (most - before) >> 20);
  EXPECT_LT(worst, 3s * ::support::kSlowdown) << answered << " status requests";
  // The quota's connections each hold at most their budget of unread answers.
  EXPECT_LT(most - before, (std::size_t{64} << 20) + ::support::kSanitiserMemory);
  EXPECT_TRUE(rootStatus());
}

}  // namespace
}  // namespace orvane::app
