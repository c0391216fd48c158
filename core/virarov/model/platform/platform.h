// The interface through which the engine protects sockets, applies the tunnel and reports to the
// layer that embeds it; the cache hooks through which that layer mirrors the reports; and the
// data plane's per-peer statistic sources. All are shared objects any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::model::platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // True when the socket was excluded from the tunnel, false when the platform refused.
  virtual bool protect_socket(std::int32_t fd) = 0;
  // Blocks until the host has applied the settings; returns the virtual interface's descriptor.
  // Called on a blocking worker, never on the engine's task.
  virtual tl::expected<std::int32_t, PlatformError> configure_tunnel(const TunnelConfig& config) = 0;
  virtual void on_policy_verified() = 0;
  // Called only from the platform callback scheduler's workers, each with a full snapshot.
  virtual void on_state_change(SessionState state) = 0;
  virtual void on_peers_update(const std::vector<PeerInfo>& peers) = 0;
  virtual void on_networks_update(const std::vector<NetworkInfo>& networks) = 0;
};

// Six hooks that mirror the dispatcher's reports into the embedding layer's cache before the
// host call is queued. A default-made set does nothing.
struct PlatformCacheHooks {
  std::function<void(SessionState)> state = [](SessionState) {};
  std::function<void(const std::vector<PeerInfo>&)> peers = [](const std::vector<PeerInfo>&) {};
  std::function<void(const std::vector<NetworkInfo>&)> networks =
      [](const std::vector<NetworkInfo>&) {};
  // fqdn, address
  std::function<void(const std::string&, const std::string&)> store_local_address =
      [](const std::string&, const std::string&) {};
  std::function<void(const std::string&, const std::string&)> deliver_local_address =
      [](const std::string&, const std::string&) {};
  std::function<void()> new_epoch = [] {};
};

using PeerIds = std::span<const std::string>;

class PeerHandshakeSource {
 public:
  virtual ~PeerHandshakeSource() = default;
  // Milliseconds since 1970 of each peer's last WireGuard handshake; peers without one are absent.
  virtual std::unordered_map<std::string, std::uint64_t> last_handshake_at_ms(PeerIds peers) = 0;
};

class PeerIceSource {
 public:
  virtual ~PeerIceSource() = default;
  virtual std::unordered_map<std::string, PeerIceStats> ice_stats(PeerIds peers) = 0;
};

class PeerLinkStatsSource {
 public:
  virtual ~PeerLinkStatsSource() = default;
  // Only peers that have a WireGuard tunnel.
  virtual std::unordered_map<std::string, PeerLinkStats> link_stats(PeerIds peers) = 0;
  // The single IPv4 addresses routed into the tunnel that traffic passed through, either way,
  // since the last call (blackholed traffic included), each once; the marks are cleared.
  virtual std::vector<stun::IpAddress> take_used_addresses() { return {}; }
};

}  // namespace orvane::virarov::model::platform
