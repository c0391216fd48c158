// What the orchestrator is made of: the host's effects it drives and the options it is built
// with. Its objects read these and never change them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/async/clock.h"
#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/network/adapter_records.h"
#include "platform/orchestrator/network/host_dns_controller.h"
#include "platform/orchestrator/network/settings_ledger.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/core/sso_restore.h"
#include "platform/provider/lifecycle.h"

namespace orvane::provider {

enum class SessionOrgPolicy { setupKey, sso };

// The host's effects the orchestrator drives. Absent hooks do nothing and succeed (no
// underlay to prepare, no DNS servers, no facts observer).
struct OrchestratorHooks {
  std::function<CoreResult<std::filesystem::path>()> containerDirectory;
  // The container's path without making it, for questions that write nothing; absent: the
  // directory above.
  std::function<std::filesystem::path()> containerPath;
  std::function<boost::asio::awaitable<CoreResult<void>>()> prepareAuthUnderlay;
  std::function<boost::asio::awaitable<CoreResult<void>>()> prepareDatapathUnderlay;
  std::function<boost::asio::awaitable<CoreResult<std::vector<std::string>>>(std::optional<double>)>
      constructionDNS;
  std::function<std::vector<std::string>()> serversForConstruction;
  // Chooses and installs the device name; the option overrides the system's sources.
  std::function<std::optional<std::string>(std::optional<std::string>)> hostnameSync;
  // Posts the facts-changed notification.
  std::function<void()> postFacts;
  // The provider's cancelTunnelWithError; absent once the provider is gone.
  std::function<void(const Error&)> cancelTunnelWithError;
  // Ends the process with status 0 once a stop after a cancel completed.
  std::function<void()> exitProcess;
  // Binds a socket to the physical underlay (the datapath's or the sign-in owner's); absent:
  // every socket is refused.
  std::function<bool(std::int32_t)> protectDatapathSocket;
  std::function<bool(std::int32_t)> protectAuthSocket;
  // Puts the tunnel's network settings in place and waits for the host to finish (bounded by
  // the host). Absent once the provider is gone.
  std::function<CoreResult<void>(const api::TunnelConfig&)> applyTunnelSettings;
  // The virtual interface's descriptor, owned by the host (the caller duplicates it).
  std::function<std::optional<int>()> tunnelDescriptor;
  // The provider's settings applier and TUN device; none once the provider is gone. When set it
  // replaces applyTunnelSettings and tunnelDescriptor.
  std::function<std::shared_ptr<TunnelSettingsTarget>()> tunnelTarget;
  // Cancels the tunnel with the error object the operating system receives; preferred over
  // cancelTunnelWithError when set.
  std::function<void(const host::ipc::Error&)> cancelTunnelWithStartError;
  // Placeholder settings of sign-in mode.
  std::function<boost::asio::awaitable<CoreResult<void>>()> applyPlaceholderNetworkSettings;
  // The installation's sign-in admission, read from the fence.
  std::function<SsoAdmissionState()> admissionState;
  // The datapath session's host DNS servers changed (stop of its watcher).
  std::function<void()> stopHostDNS;
  // The raw installation fence record from the provider's configuration, if any.
  std::function<std::optional<std::vector<std::uint8_t>>()> fenceRecordRaw;
};
struct OrchestratorOptions {
  // The runtime's executor (two or more threads); the orchestrator makes its strand from it.
  boost::asio::any_io_executor pool;
  std::shared_ptr<CoreFactory> core;
  std::shared_ptr<NetworkSettingsEffectLedger> ledger;
  GatewayQualification qualification{true, false};
  std::string defaultManagementUrl;
  std::string appVersion = "unknown";
  std::string providerBuild = "unknown";
  std::string socketAddress;
  // Bound after which a slow stop is logged as late (never cut short).
  std::chrono::steady_clock::duration retirementDiagnosticBound = std::chrono::seconds(10);
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
  // The physical underlay: options of a fresh protector. When set, the orchestrator prepares and
  // replaces its own protectors and every core socket is bound through them; otherwise the
  // prepare and protect hooks stand in.
  std::function<ExitUnderlayProtector::Options()> underlay;
  // The host's DNS state: options of a controller for a category ("HostDNS", "AuthHostDNS").
  // When set, construction DNS and host-DNS updates come from the orchestrator's controllers;
  // otherwise the constructionDNS and serversForConstruction hooks stand in.
  std::function<HostDNSController::Options(const std::string& category)> hostDNS;
  // The one restore coordinator of the process; a fresh one when absent.
  std::shared_ptr<SsoRestoreCoordinator> restoreCoordinator;
  OrchestratorHooks hooks;
};

}  // namespace orvane::provider
