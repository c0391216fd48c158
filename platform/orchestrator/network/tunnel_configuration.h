// The core's configure-tunnel callback: builds the tunnel's settings from the configuration,
// applies them through the settings ledger (30 s for admission, 30 s for the effect), finds the
// TUN descriptor, completes the provider's start on the first success, records the device
// address and returns a duplicate descriptor that the core owns from then on.
//
// How to call it: the orchestrator owns one TunnelConfigurator and implements TunnelOwnership
// over its session-references lock; HostDNSPlatform::configureTunnel calls configure(config,
// session) on the core's worker thread (never the main queue). Calls run strictly one at a time.
// Every failure is a Configuration CoreError with a fixed text; none completes the start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "host/tunnel/network_settings.h"
#include "host/tunnel/tunnel_settings.h"
#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/network/settings_ledger.h"
#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/start_gate.h"

namespace orvane::provider {

// The provider as the configure road sees it: applies settings, and holds the TUN device.
class TunnelSettingsTarget {
 public:
  virtual ~TunnelSettingsTarget() = default;
  // `done` runs once, on any thread, with the error's description or none.
  virtual void setTunnelNetworkSettings(std::optional<host::NetworkSettings> settings,
                                        std::function<void(std::optional<std::string>)> done) = 0;
  // The TUN descriptor (owned by the provider), or none.
  virtual std::optional<int> tunnelFileDescriptor() = 0;
};

// Over the host's settings applier; the descriptor is the scan below.
class ApplierTunnelTarget final : public TunnelSettingsTarget {
 public:
  explicit ApplierTunnelTarget(host::TunnelSettingsApplier& applier) : applier_(applier) {}
  void setTunnelNetworkSettings(std::optional<host::NetworkSettings> settings,
                                std::function<void(std::optional<std::string>)> done) override;
  std::optional<int> tunnelFileDescriptor() override;

 private:
  host::TunnelSettingsApplier& applier_;
};

// The first descriptor among 0 to 1024 that answers the interface-name query (TUNGETIFF on
// Linux), or none. `answers` replaces the query in tests.
std::optional<int> tunnelFileDescriptor(const std::function<bool(int fd, std::string& ifname)>& answers = {});

// The orchestrator's side: each call is one short section of its session-references lock.
class TunnelOwnership {
 public:
  virtual ~TunnelOwnership() = default;
  struct ConfigureCall {
    std::int64_t number = 0;
    std::shared_ptr<TunnelSettingsTarget> provider;  // none once the provider is gone
    std::shared_ptr<StartCompletionGate> startGate;
  };
  // Runs `inside` within one section when `session` is the current datapath session (the
  // references' dnsSession); false, and `inside` not run, otherwise. `inside` takes only the
  // ledger's, the latest-state and a start gate's locks.
  virtual bool whileOwner(const std::string& session, const std::function<void()>& inside) = 0;
  // Adds one to configureCount (never wraps) and reads the provider and the start gate.
  virtual ConfigureCall beginConfigureCall() = 0;
  // Stores the list when `session` still owns the tunnel, then tells the host-DNS controllers.
  virtual void recordAppliedTunnelDNS(const std::vector<std::string>& dns, const std::string& session) = 0;
  // Called inside whileOwner: LatestState.deviceAddress under the latest-state lock.
  virtual void storeDeviceAddressLocked(const std::string& address) = 0;
};

class TunnelConfigurator {
 public:
  struct Options {
    std::shared_ptr<NetworkSettingsEffectLedger> ledger;
    GatewayQualification qualification{true, false};
    double admissionTimeout = 30.0;
    double effectTimeout = 30.0;
    // Duplicates the descriptor; ::dup by default.
    std::function<int(int)> dup;
  };

  explicit TunnelConfigurator(Options options);

  tl::expected<std::int32_t, CoreError> configure(TunnelOwnership& owner, const api::TunnelConfig& config,
                                                  const std::string& session);

 private:
  Options options_;
  std::mutex sessionConfigurationLock_;
};

// The sign-in session's platform object refuses the operation with this error.
CoreError authSessionCannotConfigure();

}  // namespace orvane::provider
