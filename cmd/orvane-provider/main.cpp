// The packet-tunnel provider process: the tunnel host serves the provider channel, the provider
// object answers its start, stop and message frames, and a completed stop ends the process.
//
//   orvane-provider [--socket PATH] [--group NAME]
//
// Host roots come from ORVANE_RUN_ROOT and ORVANE_STATE_ROOT (absolute paths); the channel
// defaults to <run>/provider.sock, open to root, this user and members of the group "orvane".
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "host/ipc/server.h"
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

namespace {

using namespace orvane;

// Opens the TUN device only when settings are first applied, so an idle provider needs no
// privilege for it.
class LazyTunnel final : public host::TunnelSettingsApplier {
 public:
  void apply(std::optional<host::NetworkSettings> settings, Completion done) override {
    std::unique_lock lock(mutex_);
    if (!tunnel_) {
      if (!settings) {
        lock.unlock();
        done(std::nullopt);
        return;
      }
      auto created = host::LinuxTunnel::create({});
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

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<host::LinuxTunnel> tunnel_;
};

int usage() {
  std::fprintf(stderr, "usage: orvane-provider [--socket PATH] [--group NAME]\n");
  return 2;
}

void flushLogs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  auto roots = host::HostRoots::from_environment();
  std::filesystem::path socket = roots.run / "provider.sock";
  std::string group = "orvane";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--group" && i + 1 < argc) {
      group = argv[++i];
    } else {
      return usage();
    }
  }

  logging::Options logOptions;
  logOptions.subsystem = provider::TunnelIdentity::bundleID();
  logging::init(logOptions);
  auto log = logging::logger("PacketTunnelProvider");

  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);
  host::tunnel_host::FileConfigurationStore store(roots.state / "provider-configurations");
  LazyTunnel applier;
  async::Runtime runtime("orvane-provider", 2);
  std::unique_ptr<host::ipc::Server> server;
  std::mutex serverMutex;

  host::tunnel_host::PacketTunnelHost tunnelHost(
      provider::TunnelIdentity::configurationID(), store, applier,
      [&](host::tunnel_host::FrameKind kind, std::string_view payload) {
        std::lock_guard guard(serverMutex);
        if (server) server->broadcast(static_cast<std::uint8_t>(kind), payload);
      });

  auto providerConfiguration = [&tunnelHost]() -> std::optional<host::PropertyDictionary> {
    auto protocol = tunnelHost.protocol_configuration();
    if (!protocol) return std::nullopt;
    return protocol->provider_configuration;
  };

  provider::PacketTunnelProvider::Options options;
  options.executor = runtime.executor();
  options.makeOrchestrator = [&] {
    provider::IdleCoreAdapter::Options adapterOptions;
    adapterOptions.socketAddress = socket.string();
    adapterOptions.appVersion = ORVANE_BUILD_VERSION;
    adapterOptions.providerBuild = ORVANE_BUILD_NUMBER;
    adapterOptions.fenceBytes = [providerConfiguration] { return provider::fenceBytes(providerConfiguration()); };
    auto adapter = std::make_shared<provider::IdleCoreAdapter>(std::move(adapterOptions));
    return provider::PacketTunnelProvider::Orchestrator{adapter, adapter};
  };
  options.providerConfiguration = providerConfiguration;
  options.computerName = [] { return host::system::computer_name(); };
  options.localizedHostName = [] { return host::system::localized_host_name(); };
  options.hostName = [] { return host::system::host_name(); };
  options.containerDirectory = [] { return provider::ProviderFenceConsumer::containerDirectory(); };
  options.afterStop = [&] {
    // The stop's reply is written before the process ends; `exit` would run static destructors
    // under threads that still run.
    {
      std::lock_guard guard(serverMutex);
      if (server) server->flush_output(std::chrono::seconds(2));
    }
    log->info("provider stopped; exiting");
    flushLogs();
    ::_exit(0);
  };
  provider::PacketTunnelProvider provider(std::move(options));
  tunnelHost.set_provider(&provider);

  host::ipc::ServerOptions serverOptions;
  serverOptions.path = socket;
  serverOptions.group = group;
  auto started = host::ipc::Server::start(
      serverOptions, [&tunnelHost](host::ipc::Request request, host::ipc::Reply reply) {
        tunnelHost.handle(std::move(request), std::move(reply));
      });
  if (!started) {
    log->critical("provider channel did not start: {}", started.error().description);
    flushLogs();
    return 1;
  }
  {
    std::lock_guard guard(serverMutex);
    server = std::move(*started);
  }
  host::tunnel_host::SigtermStop sigterm(tunnelHost);
  log->info("provider listening");
  flushLogs();
  for (;;) ::pause();
}
