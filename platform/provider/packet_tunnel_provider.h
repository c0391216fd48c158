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
    // The same folder's path, not made when missing: what the provider only reads is read there.
    std::function<std::filesystem::path()> containerPath;
    // Runs after a stop was answered: flush and end the process.
    std::function<void()> afterStop;
  };

  explicit PacketTunnelProvider(Options options);

  void start_tunnel(host::PropertyDictionary options, host::tunnel_host::Caller caller,
                    host::tunnel_host::StartCompletion completion) override;
  void stop_tunnel(host::tunnel_host::StopReason reason, std::function<void()> completion) override;
  // Refuses a member's start that would change the device's setup or that the fence refuses,
  // and a member's stop that would end another user's living sign-in; writes nothing.
  void admit(host::tunnel_host::FrameKind kind, host::tunnel_host::Caller caller,
             const host::PropertyDictionary& options, Admission answer) override;
  // A start of sign-in mode makes its caller's sign-in claim; another member's start or stop is
  // refused while another user's sign-in lives.
  std::optional<host::ipc::Error> take(host::tunnel_host::FrameKind kind,
                                       host::tunnel_host::Caller caller,
                                       const host::PropertyDictionary& options) override;
  void handle_app_message(std::string bytes, host::tunnel_host::Caller caller,
                          host::tunnel_host::MessageCompletion completion) override;

  bool adapterAllocated() const;

 private:
  Orchestrator& adapter();
  // Why a start from one who may not change the setup is refused, read without writing: the
  // setup's keys, a device never set up, a sign-in of a device enrolled with a setup key, and
  // whatever the fence refuses for it. None when it may go on.
  std::optional<host::ipc::Error> memberStartRefusal(const host::PropertyDictionary& options,
                                                     host::tunnel_host::Caller caller);
  void admitStop(host::tunnel_host::Caller caller, Admission answer);
  // `maySetUp`: the caller may change the device's setup; otherwise the start writes none of it.
  void proceed(const host::PropertyDictionary& options, bool maySetUp,
               host::tunnel_host::StartCompletion completion);

  Options options_;
  std::once_flag built_;
  std::optional<Orchestrator> adapterSlot_;
  std::atomic<bool> adapterAllocated_{false};
  std::shared_ptr<SignInClaims> claims_;
  // The claim the start taken last made, for `start_tunnel` to end should that start fail.
  std::mutex startClaimLock_;
  std::optional<std::uint64_t> startClaim_;
  std::shared_ptr<spdlog::logger> log_;
};

// The fence bytes under "orvane.fence.v1" when the configuration holds them as data.
std::optional<std::string> fenceBytes(const std::optional<host::PropertyDictionary>& configuration);

}  // namespace orvane::provider
