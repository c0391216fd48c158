// Two real devices for end-to-end tests below the facade: each a whole session (real engine,
// control plane, data plane and command pump) in its own network namespace, with its own fake
// management service handing it a map that holds the other device, one shared fake rendezvous
// service, and a fake Platform whose tunnel configuration opens a real TUN through the host's
// tunnel layer. A hub namespace routes between the two underlays (198.18.1.0/24 and
// 198.18.2.0/24) and runs the services; the overlay is 100.64.0.0/16.
//
// With `relay_only`, device b sits behind an nftables masquerade on the hub, UDP between the two
// devices is dropped, and a coturn server on the hub (STUN and TURN) is the only way between them.
//
// With `relay_server`, UDP between the devices is dropped too and the hub runs the in-process
// relay server over TLS (a throw-away certificate the devices trust); each device's login names it
// as the home relay, so WireGuard crosses between the devices through the relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encryption/keys.h"
#include "core/relay_client/fake_relay_server.h"
#include "core/virarov/session/session.h"
#include "host/tunnel/tunnel_settings.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/netns.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/turn/coturn.h"

namespace support::session_pair {

namespace vs = orvane::virarov::session;

struct Device;

struct PairOptions {
  std::string hint = "pair";
  bool relay_only = false;
  // Builds each device's data plane; the sessions' default (the real one) when empty.
  vs::DataPlaneFactory data_plane;
  bool relay_server = false;
  // Domains device b routes for device a: a's map names b their router and has a's tunnel
  // resolver forward their queries to b (UDP 5353 on b's overlay address), whose answers a
  // routes through the tunnel.
  std::vector<std::string> routed_domains;
  // Changes the map each device is served (`self` the device, `other` the one it holds), e.g.
  // to make the other the router of a domain.
  std::function<void(mgmt_test::pb::NetworkSnapshot&, const Device& self, const Device& other)>
      edit_map;
};

struct Device {
  std::string name;
  netns::Namespace ns;
  std::string underlay;  // its address on its veth
  std::string overlay;   // its tunnel address, without prefix
  orvane::encryption::PrivateKey key = orvane::encryption::PrivateKey::generate();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<orvane::host::LinuxTunnel> tunnel;
  std::unique_ptr<mgmt_test::FakeManagement> mgmt;
  std::unique_ptr<async::Runtime> runtime;
  std::shared_ptr<vs::Session> session;
  std::optional<async::Task<vs::Result>> run;

  std::string public_key() const;
};

class DevicePair {
 public:
  // Builds the namespaces, services and sessions; throws std::runtime_error when a part does not
  // come up. Call skip_reason() first.
  explicit DevicePair(PairOptions options = {});
  // Stops what still runs and removes everything.
  ~DevicePair();
  DevicePair(const DevicePair&) = delete;
  DevicePair& operator=(const DevicePair&) = delete;

  // Why the pair cannot be built here (no root, no namespaces, no turnserver), or nullopt.
  static std::optional<std::string> skip_reason(bool relay_only);

  Device& a() { return *a_; }
  Device& b() { return *b_; }
  netns::Namespace& hub() { return hub_; }
  rendezvous_test::FakeRendezvous& rendezvous() { return *rendezvous_; }
  // The hub's relay server, with `relay_server`.
  orvane::relay_client::FakeRelayServer* relay() { return relay_.get(); }

  // Starts the device's run on its own runtime, whose threads live in its namespace.
  void start(Device& device);
  // Stops the device's run and waits for its result.
  vs::Result stop(Device& device);

  // Pings `to`'s overlay address from `from`'s namespace until one answer arrives or the
  // deadline passes.
  bool ping_until(const Device& from, const Device& to, std::chrono::seconds deadline);
  // The same towards any IPv4 `address`, e.g. one a router's answer gave.
  bool ping_until(const Device& from, const std::string& address, std::chrono::seconds deadline);
  // Sends `bytes` pseudo-random bytes over TCP from `from` to `to` across the overlay, retrying
  // the connection until the deadline; true when every byte arrived intact.
  bool tcp_transfer(const Device& from, const Device& to, std::size_t bytes,
                    std::chrono::seconds deadline, std::string* failure = nullptr);

 private:
  void build_device(Device& device, const std::string& hub_if, const std::string& hub_address);

  PairOptions options_;
  netns::Namespace hub_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
  std::unique_ptr<rendezvous_test::FakeRendezvous> rendezvous_;
  std::unique_ptr<testing_turn::Coturn> coturn_;
  std::unique_ptr<orvane::relay_client::FakeRelayServer> relay_;
  std::string services_address_ = "198.18.1.1";
};

}  // namespace support::session_pair
