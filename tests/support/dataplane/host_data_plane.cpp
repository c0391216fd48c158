/*
 * Builds a complete data plane for one test peer and tears it down again. The constructor creates
 * and configures the tunnel, binds the UDP socket, places both in the shared handles, and only
 * then spawns the loop. After that, add_peer changes the running state through the same shared
 * object, taking the filter's lock for the policy.
 */
#include "tests/support/dataplane/host_data_plane.h"

#include <unistd.h>

#include <future>
#include <stdexcept>

#include "core/virarov/dataplane/udp/udp_data_driver.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"

namespace orvane::virarov::dataplane::runtime::test_support {

namespace {
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("host data plane: " + what);
}
}  // namespace

HostDataPlane::HostDataPlane(const support::netns::Namespace& ns, HostDataPlaneOptions options)
    : keys(peer::tunnel::generate_keypair()) {
  host::LinuxTunnel::Options tunnel;
  tunnel.ifname = options.ifname;
  tunnel.netns = ns.name();
  auto created = host::LinuxTunnel::create(tunnel);
  if (!created) fail("tunnel not created");
  host_tunnel = std::move(*created);
  host::NetworkSettings settings;
  std::vector<std::pair<std::string, std::string>> routes{{"100.64.0.0", "255.255.0.0"}};
  routes.insert(routes.end(), options.extra_routes.begin(), options.extra_routes.end());
  settings.ipv4 = host::IPv4Settings{{options.address}, {"255.255.0.0"}, {}};
  for (const auto& [network, mask] : routes) settings.ipv4->included_routes.push_back({network, mask});
  settings.mtu = options.mtu;
  std::promise<std::optional<host::TunnelError>> applied;
  // The promise turns the completion callback into a blocking wait, so the address and routes are
  // in place before the descriptor is used.
  host_tunnel->apply(settings, [&](std::optional<host::TunnelError> e) { applied.set_value(e); });
  if (const auto error = applied.get_future().get()) fail(error->message());
  // Duplicated so that the device and host_tunnel each have a descriptor of their own to close.
  auto device = tun::unix::TunDevice::adopt(::dup(*host_tunnel->descriptor()));
  if (!device) fail("TUN not adopted");
  const auto underlay = *stun::SocketAddress::parse(options.underlay + ":0");
  // A socket belongs to the network namespace it is created in, hence the bind inside ns.call.
  auto bound =
      ns.call([&] { return udp::UdpDataDriver::bind(underlay, peer::socket::noop_protect()); });
  if (!bound) fail("shared socket not bound");
  auto authority = std::make_shared<orvane::virarov::dataplane::policy_filter::FilterAuthority>();
  auto [h, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity, authority);
  engine_events.emplace(std::move(events));
  handles = make_handles();
  shared.emplace(handles, nullptr, keys.private_key, h, authority->filter(),
                 peer::socket::noop_protect());
  // At this point the handles hold neither the UDP socket nor the TUN device.
  if (options.before_loop) options.before_loop(*shared);
  auto [tx, rx] = tun::unix::tun_inbound_channel();
  if (!device->start_reader(tx)) fail("TUN reader not started");
  {
    auto guard = handles->lock();
    guard->udp = bound->socket();
    guard->tun.emplace(std::move(*device));
    guard->set_config({.address = options.address + "/16", .mtu = options.mtu});
  }
  auto spawn = [&, &rx = rx] { return DataPlaneLoop::spawn(*shared, std::move(rx), std::nullopt); };
  auto spawned = options.loop_in_namespace ? ns.call(spawn) : spawn();
  if (!spawned) fail("loop not spawned");
  loop.emplace(std::move(*spawned));
}

HostDataPlane::~HostDataPlane() {
  // The loop goes first because it was spawned on `shared`; the tunnel goes last, after what was
  // built on its descriptor.
  loop.reset();
  shared.reset();
  handles.reset();
  host_tunnel.reset();
}

bool HostDataPlane::add_peer(const std::string& id, const wg::PublicKey& key,
                             const std::string& peer_address,
                             const model::netmap::CompiledPolicy& policy,
                             const std::optional<stun::SocketAddress>& endpoint) {
  shared->register_peer(id, {{peer_address + "/32"}, key, 1});
  {
    auto filter = shared->policy_filter()->lock();
    filter->policy = policy;
    // Policy and addresses are replaced, not merged: after adding peer a and then b, the filter
    // holds only b's address.
    filter->peer_addresses = dataplane::policy_filter::PrefixMap{{id, {peer_address + "/32"}}};
  }
  // Without an endpoint the peer is registered and filtered but has no path set, and that counts
  // as success.
  if (!endpoint) return true;
  return shared
      ->set_wg_endpoint(id, PathKind{model::event::path_kind::Ice{}}, *endpoint, std::nullopt)
      .has_value();
}

std::uint16_t HostDataPlane::port() {
  return shared->udp_socket()->local_addr().port;
}

}  // namespace orvane::virarov::dataplane::runtime::test_support
