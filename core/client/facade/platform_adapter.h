// The engine's platform over the host's Platform callbacks: converts the engine's records, calls
// the host inside the fault containment, and keeps the snapshots and listener revisions that the
// client's status reads and its connection listener see.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/api_types.h"
#include "core/base/host_callbacks.h"
#include "core/client/facade/listener_lanes.h"
#include "core/virarov/model/platform/platform.h"

namespace orvane::facade {

using PeerSnapshot = std::shared_ptr<const std::vector<types::PeerInfo>>;
using NetworkSnapshot = std::shared_ptr<const std::vector<types::NetworkInfo>>;

struct ListenerToken {
  std::uint64_t generation = 0;
  std::uint64_t address_version = 0;
  std::uint64_t state_revision = 0;
  std::uint64_t peers_revision = 0;
};

struct AdapterState {
  std::optional<ListenerToken> listener_token;
  // Immutable snapshots swapped whole: a read takes a reference and copies outside the lock.
  PeerSnapshot peers = std::make_shared<const std::vector<types::PeerInfo>>();
  NetworkSnapshot networks = std::make_shared<const std::vector<types::NetworkInfo>>();
  std::optional<std::pair<std::string, std::string>> address;  // fqdn, ip
  std::uint64_t state_revision = 0;
  std::uint64_t peers_revision = 0;
  std::uint64_t listener_generation = 0;
  std::uint64_t epoch = 0;
  std::uint64_t address_version = 0;
  virarov::model::platform::SessionState state = virarov::model::platform::SessionState::Idle;
};

class PlatformAdapter final : public virarov::model::platform::Platform,
                              public std::enable_shared_from_this<PlatformAdapter> {
 public:
  explicit PlatformAdapter(std::shared_ptr<orvane::Platform> platform,
                           ListenerThreadStarter starter = default_listener_thread_starter());
  ~PlatformAdapter() override;

  bool protect_socket(std::int32_t fd) override;
  tl::expected<std::int32_t, virarov::model::platform::PlatformError> configure_tunnel(
      const virarov::model::platform::TunnelConfig& config) override;
  void on_policy_verified() override;
  void on_state_change(virarov::model::platform::SessionState state) override;
  void on_peers_update(const std::vector<virarov::model::platform::PeerInfo>& peers) override;
  void on_networks_update(
      const std::vector<virarov::model::platform::NetworkInfo>& networks) override;

  // The six hooks that keep the caches and the listener in step; each holds the adapter.
  virarov::model::platform::PlatformCacheHooks dispatcher_cache_hooks();

  PeerSnapshot peers();
  NetworkSnapshot networks();

  void set_connection_listener(std::shared_ptr<ConnectionListener> listener);
  void remove_connection_listener();

  // The hooks' work, also reachable directly for tests.
  void store_state(virarov::model::platform::SessionState state);
  void store_peers(const std::vector<virarov::model::platform::PeerInfo>& peers);
  void store_networks(const std::vector<virarov::model::platform::NetworkInfo>& networks);
  void store_local_address(const std::string& fqdn, const std::string& address);
  void deliver_local_address(const std::string& fqdn, const std::string& address);
  void new_epoch();

  AdapterState state_for_testing();

 private:
  std::shared_ptr<orvane::Platform> platform_;
  ListenerThreadStarter starter_;
  std::mutex state_lock_;
  AdapterState state_;
  ListenerDispatcher dispatcher_;
};

types::SessionState to_api(virarov::model::platform::SessionState state);

}  // namespace orvane::facade
