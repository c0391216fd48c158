// Our data plane in a test namespace as a device runs it: the host's own TUN (packet
// information and offloads; address, MTU and routes by netlink), the shared socket bound on the
// underlay, and one loop. Peers are installed as the engine would: registered with their allowed
// address, let through the packet filter, and given an endpoint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/virarov/dataplane/runtime/loop.h"
#include "core/virarov/dataplane/runtime/shared.h"
#include "host/tunnel/tunnel_settings.h"
#include "tests/support/netns.h"

namespace orvane::virarov::dataplane::runtime::test_support {

struct HostDataPlaneOptions {
  std::string address = "100.64.0.1";  // the overlay address, a /16
  std::string underlay = "198.18.0.1";  // the shared socket binds here, on any port
  std::string ifname = "orv0";
  std::uint32_t mtu = 1280;
  // Routed into the tunnel besides the overlay's own /16: (network, mask).
  std::vector<std::pair<std::string, std::string>> extra_routes;
  // Runs after the data plane is built and before its loop starts (to plug cells in).
  std::function<void(DataPlaneShared&)> before_loop;
  // Starts the loop inside the namespace, so that sockets it opens belong there.
  bool loop_in_namespace = false;
};

// Throws std::runtime_error naming the step that failed.
class HostDataPlane {
 public:
  HostDataPlane(const support::netns::Namespace& ns, HostDataPlaneOptions options = {});
  ~HostDataPlane();
  HostDataPlane(const HostDataPlane&) = delete;
  HostDataPlane& operator=(const HostDataPlane&) = delete;

  // Registers the peer for `peer_address`/32, lets it through with `policy`, and, with an
  // endpoint, sends to it over the direct path. False when the endpoint is refused.
  bool add_peer(const std::string& id, const wg::PublicKey& key, const std::string& peer_address,
                const model::netmap::CompiledPolicy& policy,
                const std::optional<stun::SocketAddress>& endpoint = std::nullopt);
  // The shared socket's port on the underlay.
  std::uint16_t port();

  wg::KeyPair keys;
  std::unique_ptr<host::LinuxTunnel> host_tunnel;
  std::optional<async::Receiver<model::event::EngineEvent>> engine_events;
  std::shared_ptr<HandlesLock> handles;
  std::optional<DataPlaneShared> shared;
  std::optional<DataPlaneLoop> loop;
};

}  // namespace orvane::virarov::dataplane::runtime::test_support
