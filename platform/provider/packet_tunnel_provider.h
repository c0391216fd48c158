// The provider object the tunnel host drives: each of the three callbacks (start, stop, app
// message) decides what it must at once and hands the rest to one task on the orchestrator.
// The installation fence decides every start before a road is chosen.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <boost/asio/any_io_executor.hpp>

#include "host/storage/property_value.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "platform/provider/core/fence_consumer.h"
#include "platform/provider/core/tunnel_identity.h"
#include "platform/provider/core_adapter.h"
#include "platform/provider/lifecycle.h"
#include "platform/provider/sign_in_claims.h"

namespace orvane::provider {

class PacketTunnelProvider final : public host::tunnel_host::TunnelProvider {
 public:
  struct Orchestrator {
    std::shared_ptr<CoreAdapterApi> api;
    std::shared_ptr<ProviderLifecycle> lifecycle;
  };
  struct Options {
    boost::asio::any_io_executor executor;
    // Builds the one orchestrator, on first use.
    std::function<Orchestrator()> makeOrchestrator;
    // The provider configuration as the host holds it now; none without a configuration.
    std::function<std::optional<host::PropertyDictionary>()> providerConfiguration;
    // The device-name sources; the installer is the orchestrator's.
    std::function<std::optional<std::string>()> computerName;
    std::function<std::optional<std::string>()> localizedHostName;
    std::function<std::optional<std::string>()> hostName;
    ProviderFenceConsumer::ContainerDirectory containerDirectory;
    // Runs after a stop was answered: flush and end the process.
    std::function<void()> afterStop;
  };

  explicit PacketTunnelProvider(Options options);

  void start_tunnel(host::PropertyDictionary options, host::tunnel_host::Caller caller,
                    host::tunnel_host::StartCompletion completion) override;
  void stop_tunnel(host::tunnel_host::StopReason reason, std::function<void()> completion) override;
  // Refuses a member's stop that would end another user's living sign-in.
  void admit_stop(host::tunnel_host::Caller caller,
                  std::function<void(std::optional<host::ipc::Error>)> answer) override;
  void handle_app_message(std::string bytes, host::tunnel_host::Caller caller,
                          host::tunnel_host::MessageCompletion completion) override;

  bool adapterAllocated() const;

 private:
  Orchestrator& adapter();
  // `maySetUp`: the caller may change the device's setup; otherwise the start writes none of it.
  void proceed(const host::PropertyDictionary& options, bool maySetUp,
               host::tunnel_host::StartCompletion completion);

  Options options_;
  std::once_flag built_;
  std::optional<Orchestrator> adapterSlot_;
  std::atomic<bool> adapterAllocated_{false};
  std::shared_ptr<SignInClaims> claims_;
  std::shared_ptr<spdlog::logger> log_;
};

// The fence bytes under "orvane.fence.v1" when the configuration holds them as data.
std::optional<std::string> fenceBytes(const std::optional<host::PropertyDictionary>& configuration);

}  // namespace orvane::provider
