// Two small channels through the application group, beside the provider-message channel: a
// cross-process wake-up telling observers that facts about the tunnel changed, and the record
// of the provider's last stop in the group's defaults suite.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "host/notify/notifier.h"
#include "host/storage/app_groups.h"

namespace orvane::app {

class TunnelFactsObservation {
 public:
  TunnelFactsObservation(std::unique_ptr<host::notify::Observation> registration)
      : registration_(std::move(registration)) {}
  void invalidate() { registration_.reset(); }
  bool isActive() const { return registration_ != nullptr; }

 private:
  std::unique_ptr<host::notify::Observation> registration_;
};

namespace TunnelFactsSignal {
std::string name(std::string_view appGroupID);
void post(host::notify::Notifier& notifier, std::string_view appGroupID);
std::unique_ptr<TunnelFactsObservation> observe(host::notify::Notifier& notifier,
                                                std::string_view appGroupID,
                                                std::function<void()> handler);
}  // namespace TunnelFactsSignal

struct ProviderStopMetadata {
  std::string reasonName;
  std::int64_t reasonRawValue = 0;
  // Seconds since 1970.
  double observedAt = 0;
  bool wasConnected = false;
  friend bool operator==(const ProviderStopMetadata&, const ProviderStopMetadata&) = default;
};

namespace ProviderStopMetadataStore {
inline constexpr std::string_view key = "orvane.last-provider-stop";
// "observedAt" is stored as seconds since 2001-01-01 00:00:00 UTC.
inline constexpr double kReferenceDateOffset = 978307200.0;
std::string encode(const ProviderStopMetadata& record);
std::optional<ProviderStopMetadata> decode(std::string_view bytes);
tl::expected<void, std::error_code> save(const ProviderStopMetadata& record,
                                         const host::storage::AppGroupContainers& groups,
                                         std::string_view appGroupID);
std::optional<ProviderStopMetadata> load(const host::storage::AppGroupContainers& groups,
                                         std::string_view appGroupID);
}  // namespace ProviderStopMetadataStore

}  // namespace orvane::app
