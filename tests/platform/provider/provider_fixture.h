// The provider entry behind a real channel in a private folder: tunnel host, provider object and
// the scripted orchestrator, with an application client connected.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "host/ipc/client.h"
#include "host/ipc/server.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "lib/async/runtime.h"
#include "platform/provider/packet_tunnel_provider.h"
#include "tests/platform/provider/member_group.h"
#include "tests/support/host/tunnel/memory_tunnel.h"
#include "tests/support/scripted_core/scripted_adapter.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider::test {

using host::tunnel_host::FrameKind;
inline constexpr auto kWait = std::chrono::seconds(30);

struct ProviderOnChannel {
  support::TempDir dir{"orvane-provider"};
  host::tunnel_host::FileConfigurationStore store{dir / "state/provider-configurations"};
  support::MemoryTunnel applier;
  // Ended before the host, so no provider task still runs into it as it goes.
  std::optional<async::Runtime> runtime{std::in_place, "provider-test", 2};
  std::shared_ptr<testing::ScriptedAdapter> adapter = std::make_shared<testing::ScriptedAdapter>();
  std::atomic<int> exits{0};
  std::unique_ptr<PacketTunnelProvider> provider;
  // The host's events come from the provider's tasks while the test ends the server.
  std::mutex serverMutex;
  std::unique_ptr<host::ipc::Server> server;
  std::unique_ptr<host::tunnel_host::PacketTunnelHost> host;
  std::unique_ptr<host::ipc::Client> app;

  ProviderOnChannel() {
    host = std::make_unique<host::tunnel_host::PacketTunnelHost>(
        "io.orvane.desktop.network-extension", store, applier,
        [this](FrameKind kind, std::string_view p) {
          std::lock_guard guard(serverMutex);
          if (server) server->broadcast(static_cast<std::uint8_t>(kind), p);
        });
    PacketTunnelProvider::Options options;
    options.executor = runtime->executor();
    options.makeOrchestrator = [this] { return PacketTunnelProvider::Orchestrator{adapter, adapter}; };
    options.providerConfiguration = [this]() -> std::optional<host::PropertyDictionary> {
      auto protocol = host->protocol_configuration();
      if (!protocol) return std::nullopt;
      return protocol->provider_configuration;
    };
    options.computerName = [] { return std::optional<std::string>(); };
    options.localizedHostName = [] { return std::optional<std::string>(); };
    options.hostName = [] { return std::optional<std::string>("build-7.local"); };
    options.containerDirectory = [this]() -> tl::expected<std::filesystem::path, FileSystemError> {
      return dir.path();
    };
    options.afterStop = [this] { ++exits; };
    provider = std::make_unique<PacketTunnelProvider>(std::move(options));
    host->set_provider(provider.get());
    host::ipc::ServerOptions serverOptions;
    serverOptions.path = dir / "provider.sock";
    serverOptions.group = provider_test::member_group_name();
    auto started = std::move(*host::ipc::Server::start(
        serverOptions, [this](host::ipc::Request r, host::ipc::Reply reply) { host->handle(r, reply); }));
    {
      std::lock_guard guard(serverMutex);
      server = std::move(started);
    }
    app = std::move(*host::ipc::Client::connect(dir / "provider.sock"));
  }
  ~ProviderOnChannel() {
    // No new request first, then no provider task, then the rest.
    std::unique_ptr<host::ipc::Server> ending;
    {
      std::lock_guard guard(serverMutex);
      ending = std::move(server);
    }
    ending.reset();
    runtime.reset();
  }

  // One application message and its reply text ("" when the provider answered without data).
  std::string send(std::string_view json) {
    std::string payload = "\x01";
    payload.append(json);
    auto frame = app->call(static_cast<std::uint8_t>(FrameKind::message), payload, kWait);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return "";
    return frame->payload.substr(1);
  }
  // One message as `caller` would send it, handed to the provider as the host hands it on:
  // the users of the channel's group without a login of their own each.
  std::string sendAs(host::tunnel_host::Caller caller, std::string json) {
    auto replied = std::make_shared<std::promise<std::string>>();
    auto answer = replied->get_future();
    provider->handle_app_message(
        std::move(json), caller,
        [replied](std::optional<std::string> data) { replied->set_value(data.value_or("")); });
    if (answer.wait_for(kWait) != std::future_status::ready) return "";
    return answer.get();
  }
  tl::expected<host::ipc::Frame, host::ipc::Error> call(FrameKind kind, const std::string& payload) {
    return app->call(static_cast<std::uint8_t>(kind), payload, kWait);
  }
};

}  // namespace orvane::provider::test
