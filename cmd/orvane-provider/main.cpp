// The packet-tunnel provider process: the tunnel host serves the provider channel, the provider
// object answers its start, stop and message frames, and a completed stop ends the process.
//
//   orvane-provider [--socket PATH] [--group NAME] [--idle-exit SECONDS]
//
// Host roots come from ORVANE_RUN_ROOT and ORVANE_STATE_ROOT (absolute paths); the channel
// defaults to <run>/provider.sock, open to root, this user and members of the group "orvane".
// Started by a service manager that holds the channel (socket activation), it serves the socket
// passed, once it has checked that it is that channel, and tells the manager when it serves and
// when it ends; it also ends once no tunnel runs and no one has been connected for the idle
// time (10 s by default), and the manager starts the next one for the next connection.
// Started by hand where another program (the socket unit) listens on the channel, it refuses,
// naming the unit, rather than binding over it.
// One provider serves a channel: it holds provider.lock beside the socket for its whole life; and
// one provider runs in a network namespace, whatever its channel or roots: as root it holds the
// namespace's lock in /run/orvane-netns too.
// It logs to <state>/log/provider.log, to standard output and to syslog where there is one.
// Whatever it put on the host (resolver file, routing rules, socket) is undone on every exit it
// sees; what a process killed outright left is undone by the next one at its start.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "cmd/orvane-provider/provider_log.h"
#include "cmd/orvane-provider/served_channel.h"
#include "host/dns/resolv_conf_writer.h"
#include "host/ipc/passed_socket.h"
#include "host/ipc/process_lock.h"
#include "host/ipc/server.h"
#include "host/notify/notifier.h"
#include "host/storage/containers.h"
#include "host/storage/host_roots.h"
#include "host/system/build_settings.h"
#include "host/system/system_info.h"
#include "host/tunnel/tunnel_settings.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "lib/async/runtime.h"
#include "lib/log/log.h"
#include "platform/provider/core/tunnel_identity.h"
#include "platform/provider/idle_core_adapter.h"
#include "platform/provider/packet_tunnel_provider.h"
#ifdef ORVANE_PROVIDER_REAL_CORE
#include "host/dns/host_dns_reader.h"
#include "host/netmon/path_monitor.h"
#include "platform/orchestrator/orchestrator.h"
#include "platform/orchestrator/real_core/real_core.h"
#include "platform/provider/start_gate.h"
#endif

#ifdef ORVANE_PROVIDER_TESTING
// Test builds only: the local fakes' roots and management URL (tests/platform/provider).
namespace orvane::provider::testing {
struct Settings {
  std::optional<std::string> managementUrl;
  std::optional<logging::Level> logLevel;
};
Settings installTestSettings();
}  // namespace orvane::provider::testing
#endif

namespace {

using namespace orvane;

// Opens the TUN device only when settings are first applied, so an idle provider needs no
// privilege for it.
class LazyTunnel final : public host::TunnelSettingsApplier {
 public:
  explicit LazyTunnel(host::LinuxTunnel::Options options) : options_(std::move(options)) {}

  void apply(std::optional<host::NetworkSettings> settings, Completion done) override {
    std::unique_lock lock(mutex_);
    if (!tunnel_) {
      if (!settings) {
        lock.unlock();
        done(std::nullopt);
        return;
      }
      auto created = host::LinuxTunnel::create(options_);
      if (!created) {
        lock.unlock();
        done(created.error());
        return;
      }
      tunnel_ = std::move(*created);
    }
    auto* tunnel = tunnel_.get();
    lock.unlock();
    tunnel->apply(std::move(settings), std::move(done));
  }
  std::optional<int> descriptor() const override {
    std::lock_guard lock(mutex_);
    return tunnel_ ? tunnel_->descriptor() : std::nullopt;
  }
  // For a process about to end: the tunnel's resolver file and rules go (the device goes with
  // the process). True when there was nothing to clear or the clear completed.
  bool clearForExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto* tunnel = tunnel_.get();
    lock.unlock();
    return tunnel == nullptr || tunnel->clear_now(limit);
  }

 private:
  const host::LinuxTunnel::Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<host::LinuxTunnel> tunnel_;
};

int usage() {
  std::fprintf(stderr,
               "usage: orvane-provider [--socket PATH] [--group NAME] [--idle-exit SECONDS]\n");
  return 2;
}

#ifdef ORVANE_PROVIDER_REAL_CORE
// The orchestrator's way to the tunnel: settings go through the tunnel host (which answers the
// app's own frames in order with them), the descriptor is the applier's TUN device.
class HostTunnelTarget final : public provider::TunnelSettingsTarget {
 public:
  HostTunnelTarget(host::tunnel_host::PacketTunnelHost& host, LazyTunnel& applier)
      : host_(host), applier_(applier) {}
  void setTunnelNetworkSettings(std::optional<host::NetworkSettings> settings,
                                std::function<void(std::optional<std::string>)> done) override {
    host_.set_tunnel_network_settings(
        std::move(settings), [done = std::move(done)](std::optional<host::ipc::Error> error) {
          done(error ? std::optional<std::string>(error->description) : std::nullopt);
        });
  }
  std::optional<int> tunnelFileDescriptor() override { return applier_.descriptor(); }

 private:
  host::tunnel_host::PacketTunnelHost& host_;
  LazyTunnel& applier_;
};

// The host's resolver state as the host-DNS controllers sample it: the resolver file (or the copy
// saved while the tunnel's is in place) and the links of this namespace.
provider::HostDNSController::Options hostDNSOptions(const host::ResolvConfWriter::Paths& paths,
                                                    const std::string& category) {
  provider::HostDNSController::Options options;
  options.category = category;
  options.queueLabel = provider::TunnelIdentity::hostBundleID() + ".host-dns";
  options.read = [paths] { return host::read_host_dns(paths); };
  options.makeMonitor = [] {
    return std::make_unique<host::RtnlPathMonitor>(
        host::RtnlPathMonitor::Options{{}, {host::LinkKind::other, host::LinkKind::loopback}});
  };
  return options;
}
#endif

// The users the channel always admits: root, this process's user and the owner of the
// configurations' folder (the person whose tunnel this is).
std::vector<uid_t> admittedUsers(const host::HostRoots& roots) {
  std::vector<uid_t> users{0, ::geteuid()};
  struct stat st {};
  if (::lstat((roots.state / "vpn").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    users.push_back(st.st_uid);
  }
  return users;
}

// The network namespace's lock, before anything of the namespace is touched: nullopt when
// another provider runs in it (or its lock could not be had), a null lock when this process
// changes nothing of the namespace (without root it can change neither its routing rules nor
// its resolver file).
std::optional<std::unique_ptr<host::ipc::ProcessLock>> takeNamespaceLock(
    const std::shared_ptr<spdlog::logger>& log) {
  const std::string folder(host::ipc::kNamespaceLockFolder);
  auto taken = host::ipc::take_namespace_lock(folder);
  if (taken) return std::move(*taken);
  const auto& error = taken.error();
  auto info = [&](const char* key) {
    auto it = error.user_info.find(key);
    return it != error.user_info.end() ? it->second : std::string("-");
  };
  if (error.code == static_cast<std::int64_t>(host::ipc::Code::AlreadyServed)) {
    log->critical(
        "another provider, or `orvane down` clearing what an ended one left, (pid {}) already "
        "runs in this network namespace (lock in {}); not starting",
        info("pid"), folder);
    return std::nullopt;
  }
  if (::geteuid() != 0 && info("step") == "folder" &&
      (info("errno") == std::to_string(EACCES) || info("errno") == std::to_string(EPERM))) {
    log->info(
        "not root: this provider changes nothing of the network namespace and takes no "
        "namespace lock");
    return std::unique_ptr<host::ipc::ProcessLock>();
  }
  if (info("step") == "folder") {
    log->critical(
        "the namespace lock folder {} must be a folder of root's that no one else may "
        "write (errno {}); mend it with `chown root {} && chmod 0700 {}` and start again",
        folder, info("errno"), folder, folder);
  } else {
    log->critical("the network namespace lock in {} failed: {} (step {}, errno {})", folder,
                  error.description, info("step"), info("errno"));
  }
  return std::nullopt;
}

void flushLogs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

static int runProvider(int argc, char** argv) {
#ifdef ORVANE_PROVIDER_TESTING
  const auto testing = provider::testing::installTestSettings();
#endif
  auto roots = host::HostRoots::from_environment();
  std::filesystem::path socket = roots.run / "provider.sock";
  std::string group = "orvane";
  auto idleExit = std::chrono::milliseconds(10'000);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--group" && i + 1 < argc) {
      group = argv[++i];
    } else if (arg == "--idle-exit" && i + 1 < argc) {
      const std::string value = argv[++i];
      if (value.empty() || value.size() > 5 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        return usage();
      idleExit = std::chrono::seconds(std::stoi(value));
    } else {
      return usage();
    }
  }
  // Nothing is looked up relative to the folder this was started in, which another user may own.
  if (std::error_code cwdError; socket.is_relative()) {
    socket = std::filesystem::absolute(socket, cwdError);
    if (cwdError) return usage();
  }
  if (::chdir("/") != 0) {
    std::perror("orvane-provider: chdir /");
    return 1;
  }

  logging::Options logOptions;
  logOptions.subsystem = provider::TunnelIdentity::bundleID();
  // Syslog only where a system logger listens; the log file is kept either way.
  std::error_code ec;
  logOptions.to_syslog = std::filesystem::exists("/dev/log", ec);
  // The roots are judged before anything is made in them, the log's folder first of all: a
  // refused root gets no log file, and the refusal goes to standard output and syslog.
  const auto unsoundRoot = roots.unsound(true);
  const auto logFile = provider_log::file_for(roots.state);
  tl::expected<std::shared_ptr<provider_log::RotatingFileSink>, std::string> fileSink =
      tl::unexpected(std::string("the state folder is refused"));
  if (!unsoundRoot) fileSink = provider_log::RotatingFileSink::open(logFile);
  if (fileSink) logOptions.extra_sinks.push_back(*fileSink);
  logging::init(logOptions);
  // Parts of the core log through spdlog's default logger (its session loop's exits among them):
  // it becomes the "Core" category, so those lines reach the provider's sinks at its level.
  spdlog::set_default_logger(logging::logger("Core"));
#ifdef ORVANE_PROVIDER_TESTING
  if (testing.logLevel) logging::set_level(*testing.logLevel);
#endif
  auto log = logging::logger("PacketTunnelProvider");
  if (unsoundRoot) {
    log->critical("{}; not starting", *unsoundRoot);
    flushLogs();
    return 1;
  }
  if (!fileSink) log->warn("no log file: {}", fileSink.error());

  // The socket and the channel's lock are made and replaced by path in this folder: it is made
  // 0755 when missing, and refused when anyone but its owner could change what is in it.
  if (auto folder = host::ipc::prepare_socket_folder(socket.parent_path()); !folder) {
    log->critical("{}; not starting", folder.error().description);
    flushLogs();
    return 1;
  }
  // A channel the service manager holds is taken only when it is the one this provider would
  // have made, before any lock is taken or anything of the host touched.
  std::optional<int> passedSocket;
  if (host::ipc::socket_passed()) {
    const auto gid = host::ipc::group_id(group);
    if (!gid) {
      log->critical("the channel's group {} does not exist; not starting", group);
      flushLogs();
      return 1;
    }
    auto passed = host::ipc::take_passed_channel({socket, *gid});
    if (!passed) {
      log->critical("{}; not starting", passed.error().description);
      flushLogs();
      return 1;
    }
    passedSocket = *passed;
  }
  // One provider per channel, decided before the socket or the host is touched: a second one
  // leaves the first's socket, tunnel and resolver file alone.
  auto channelLock = host::ipc::ProcessLock::take(socket.parent_path() / "provider.lock");
  if (!channelLock) {
    const auto& error = channelLock.error();
    if (error.domain == host::ipc::kDomain &&
        error.code == static_cast<std::int64_t>(host::ipc::Code::AlreadyServed)) {
      auto pid = error.user_info.find("pid");
      log->critical(
          "another provider, or `orvane down` clearing what an ended one left, (pid {}) already "
          "serves {}; not starting",
          pid != error.user_info.end() ? pid->second : "unknown", socket.string());
    } else {
      auto step = error.user_info.find("step");
      auto err = error.user_info.find("errno");
      log->critical("provider channel lock {} failed: {} (step {}, errno {})",
                    (socket.parent_path() / "provider.lock").string(), error.description,
                    step != error.user_info.end() ? step->second : "-",
                    err != error.user_info.end() ? err->second : "-");
    }
    flushLogs();
    return 1;
  }

  auto namespaceLock = takeNamespaceLock(log);
  if (!namespaceLock) {
    flushLogs();
    return 1;
  }

  // The tunnel's DNS goes to this process's resolver file (the original kept under the state
  // root); what a provider killed outright left of its tunnel is undone before anything runs.
  host::LinuxTunnel::Options tunnelOptions;
  const auto dnsPaths = host::ResolvConfWriter::Paths::for_process(roots);
  if (dnsPaths) {
    tunnelOptions.dns = std::make_shared<host::ResolvConfWriter>(*dnsPaths);
  } else {
    log->info("tunnel DNS is left alone: this network namespace shares the host's resolver file");
  }
  if (auto cleaned = host::LinuxTunnel::clean_up_leftovers(tunnelOptions); !cleaned) {
    log->warn("leftovers of an earlier tunnel were not all removed: {}", cleaned.error().message());
  }
  host::tunnel_host::FileConfigurationStore store(roots.state / "provider-configurations");
  LazyTunnel applier(tunnelOptions);
  host::notify::FileNotifier notifier(roots);
  async::Runtime runtime("orvane-provider", 2);
  provider_channel::ServedChannel channel;

  host::tunnel_host::PacketTunnelHost tunnelHost(
      provider::TunnelIdentity::configurationID(), store, applier,
      [&](host::tunnel_host::FrameKind kind, std::string_view payload) {
        channel.broadcast(static_cast<std::uint8_t>(kind), payload);
      });

  auto providerConfiguration = [&tunnelHost]() -> std::optional<host::PropertyDictionary> {
    auto protocol = tunnelHost.protocol_configuration();
    if (!protocol) return std::nullopt;
    return protocol->provider_configuration;
  };

  // Every clean end of the process: no new connection is taken (what connects to a channel the
  // service manager holds waits for the next provider), the tunnel's resolver file and rules go,
  // and replies already queued are written; `exit` would run static destructors under threads
  // that still run.
  auto endProcess = [&](const char* why) {
    channel.withdraw();
    host::ipc::tell_service_manager("STOPPING=1");
    if (!applier.clearForExit(std::chrono::seconds(5))) {
      log->error("the tunnel's settings were not cleared before exit; the next start clears them");
    }
    if (*namespaceLock) (*namespaceLock)->remove_file();
    if (!channel.end(std::chrono::seconds(2))) {
      log->warn("answers owed to peers that did not read them were left unsent at exit");
    }
    log->info("{}; exiting", why);
    flushLogs();
    ::_exit(0);
  };

  provider::PacketTunnelProvider::Options options;
  options.executor = runtime.executor();
#ifdef ORVANE_PROVIDER_REAL_CORE
  auto exitAfterStop = [&endProcess] { endProcess("provider stopped"); };
  // One restore coordinator for the process: what it learned of a restored sign-in outlives any
  // one orchestrator.
  auto restoreCoordinator = provider::SsoRestoreCoordinator::make();
  options.makeOrchestrator = [&] {
    provider::Orchestrator::Options o;
    o.pool = runtime.executor();
    o.restoreCoordinator = restoreCoordinator;
    o.core = provider::makeRealCoreFactory();
    const auto& identity = host::system::build_identity();
    o.defaultManagementUrl = identity.default_management_url;
#ifdef ORVANE_PROVIDER_TESTING
    if (testing.managementUrl) o.defaultManagementUrl = *testing.managementUrl;
#endif
    o.appVersion = identity.version;
    o.providerBuild = identity.build;
    o.socketAddress = provider::TunnelIdentity::bundleID();
    auto& hooks = o.hooks;
    hooks.containerDirectory = []() -> provider::CoreResult<std::filesystem::path> {
      auto dir = provider::ProviderFenceConsumer::containerDirectory();
      if (!dir)
        return tl::unexpected(
            provider::Error{provider::OtherError{"container directory unavailable"}});
      return *dir;
    };
    hooks.containerPath = [] { return provider::ProviderFenceConsumer::containerPath(); };
    // The network side: sockets bound to the physical uplink through the orchestrator's own
    // protectors, the host's resolvers through its host-DNS controllers, the tunnel configured
    // through the settings ledger.
    o.underlay = [] {
      return provider::ExitUnderlayProtector::systemOptions(
          provider::TunnelIdentity::hostBundleID() + ".exit-underlay");
    };
    // Sampled where the tunnel writes, so its own file is never taken for the host's.
    const auto readPaths = dnsPaths.value_or(host::ResolvConfWriter::Paths::for_roots(roots));
    o.hostDNS = [readPaths](const std::string& category) {
      return hostDNSOptions(readPaths, category);
    };
    auto target = std::make_shared<HostTunnelTarget>(tunnelHost, applier);
    hooks.tunnelTarget = [target]() -> std::shared_ptr<provider::TunnelSettingsTarget> {
      return target;
    };
    hooks.admissionState = [providerConfiguration] {
      return provider::admissionStateFromFence(provider::fenceBytes(providerConfiguration()), 0);
    };
    // The sign-out fence the app left in the saved configuration, as stored.
    hooks.fenceRecordRaw = [providerConfiguration]() -> std::optional<std::vector<std::uint8_t>> {
      auto bytes = provider::fenceBytes(providerConfiguration());
      if (!bytes) return std::nullopt;
      return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    };
    hooks.cancelTunnelWithStartError = [&tunnelHost](const host::ipc::Error& error) {
      tunnelHost.cancel_tunnel_with_error(error);
    };
    hooks.exitProcess = exitAfterStop;
    // Facts changed: the provider's own notification, and the application group's signal the
    // desktop application observes.
    hooks.postFacts = [&notifier] {
      notifier.post(provider::TunnelIdentity::factsNotifyName());
      notifier.post(provider::TunnelIdentity::appGroupFactsName());
    };
    auto orchestrator = provider::Orchestrator::make(std::move(o));
    return provider::PacketTunnelProvider::Orchestrator{orchestrator, orchestrator};
  };
#else
  options.makeOrchestrator = [&] {
    provider::IdleCoreAdapter::Options adapterOptions;
    adapterOptions.socketAddress = socket.string();
    adapterOptions.appVersion = ORVANE_BUILD_VERSION;
    adapterOptions.providerBuild = ORVANE_BUILD_NUMBER;
    adapterOptions.fenceBytes = [providerConfiguration] {
      return provider::fenceBytes(providerConfiguration());
    };
    auto adapter = std::make_shared<provider::IdleCoreAdapter>(std::move(adapterOptions));
    return provider::PacketTunnelProvider::Orchestrator{adapter, adapter};
  };
#endif
  options.providerConfiguration = providerConfiguration;
  options.computerName = [] { return host::system::computer_name(); };
  options.localizedHostName = [] { return host::system::localized_host_name(); };
  options.hostName = [] { return host::system::host_name(); };
  options.containerDirectory = [] { return provider::ProviderFenceConsumer::containerDirectory(); };
  options.containerPath = [] { return provider::ProviderFenceConsumer::containerPath(); };
  // The stop's reply is written before the process ends.
  options.afterStop = [&endProcess] { endProcess("provider stopped"); };
  provider::PacketTunnelProvider provider(std::move(options));
  tunnelHost.set_provider(&provider);
  // Messages reach the runtime in turn per user and connection, one per runtime thread waiting at
  // most: a member's backlog waits in the host, counted against its connection, and never in
  // front of root's requests in the runtime's own queue.
  tunnelHost.set_message_runtime(
      [executor = runtime.executor()](host::tunnel_host::Turns::Job job) {
        boost::asio::post(executor, std::move(job));
      },
      2);

  // A termination signal stops a running tunnel, and that stop ends the process; with no tunnel
  // running (never started, refused, or already stopped) it ends the process at once. Installed
  // before the channel opens: a client that reached the channel may signal at once.
  host::tunnel_host::SigtermStop sigterm(
      tunnelHost, [&endProcess] { endProcess("terminated with no tunnel running"); });
  host::ipc::ServerOptions serverOptions;
  serverOptions.path = socket;
  serverOptions.listen_fd = passedSocket.value_or(-1);
  serverOptions.group = group;
  serverOptions.admitted_users = admittedUsers(roots);
  // The same users alone may change or wipe the device's stored setup.
  tunnelHost.set_setup_users(serverOptions.admitted_users);
  auto refused = channel.open([&] {
    return host::ipc::Server::start(
        serverOptions, [&tunnelHost](host::ipc::Request request, host::ipc::Reply reply) {
          tunnelHost.handle(std::move(request), std::move(reply));
        });
  });
  if (refused && refused->user_info.count("step") && refused->user_info.at("step") == "listener") {
    // Started by hand or by the command line while the units are installed: the manager's
    // provider is the one to use.
    log->critical(
        "{}; not starting: use the service manager's provider (systemctl status "
        "orvane-provider.socket), or stop that unit first to run a provider by hand",
        refused->description);
    flushLogs();
    return 1;
  }
  if (refused) {
    log->critical("provider channel did not start: {}", refused->description);
    flushLogs();
    return 1;
  }
  log->info("provider {} on {} (pid {}, log {})",
            passedSocket ? "serving the service manager's channel" : "listening", socket.string(),
            ::getpid(), logFile.string());
  flushLogs();
  host::ipc::tell_service_manager("READY=1");
  if (!passedSocket) {
    for (;;) ::pause();
  }
  // The service manager listens while no provider runs: one with no tunnel and no one connected
  // for the idle time ends, and what connects meanwhile waits for the next one.
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = std::chrono::steady_clock::now();
    const auto unused = [&] {
      return tunnelHost.status() == host::tunnel_host::SessionStatus::disconnected &&
             channel.connections() == 0;
    };
    if (!unused()) {
      idleSince = now;
      continue;
    }
    if (now - idleSince < idleExit) continue;
    if (channel.withdrawIfUnused()) {
      if (unused()) endProcess("no tunnel runs and no one is connected");
      channel.resumeAccepting();
    }
    idleSince = now;
  }
}

int main(int argc, char** argv) {
  try {
    const int status = runProvider(argc, argv);
    // Not serving (a running provider ends through its own exit): what waits on a channel the
    // service manager passed is turned away, or the manager starts this again for it at once.
    if (status != 0) host::ipc::turn_away_waiting();
    return status;
  } catch (...) {
    // Last resort: unwinding has run every clean-up on the way (the tunnel's settings among
    // them). What was thrown may carry input, so it is not logged.
    logging::logger("PacketTunnelProvider")->critical("the provider ended on an internal fault");
    flushLogs();
    host::ipc::turn_away_waiting();
    return 1;
  }
}
