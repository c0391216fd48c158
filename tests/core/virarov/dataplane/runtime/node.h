// One data plane over loopback for the runtime tests: an engine handle with an allow-all policy
// for its tunnel address, a shared UDP socket on 127.0.0.1, and a virtual interface played by a
// packet socketpair whose far end the test reads and writes as the kernel would.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/runtime/loop.h"
#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/udp/udp_data_driver.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/secret/encoding.h"
#include "tests/core/virarov/dataplane/support/packets.h"

namespace orvane::virarov::dataplane::runtime::test {

namespace pk = orvane::test::packets;

// The logging registry is made once on the main thread, before any reader or loop thread logs:
// the uninstrumented library's lazy start would otherwise look like a race to the thread checker.
inline const bool kLoggingReady = (spdlog::default_logger(), true);

inline model::netmap::CompiledPolicy allow_all(std::string_view local) {
  model::netmap::CompiledPolicy p;
  p.local_address = pk::ip(local);
  p.rules.push_back({model::netmap::RuleDirection::Inbound,
                     model::netmap::RuleVerdict::Accept,
                     model::netmap::RuleProtocol::All,
                     std::nullopt,
                     {}});
  p.rules.push_back({model::netmap::RuleDirection::Outbound,
                     model::netmap::RuleVerdict::Accept,
                     model::netmap::RuleProtocol::All,
                     std::nullopt,
                     {}});
  return p;
}

struct Node {
  explicit Node(std::string address, wg::KeyPair pair = peer::tunnel::generate_keypair(),
                DataPlaneShared::RelayAdapter relay = nullptr)
      : address(std::move(address)), keys(std::move(pair)) {
    auto authority = std::make_shared<orvane::virarov::dataplane::policy_filter::FilterAuthority>();
    auto [h, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity, authority);
    engine_events.emplace(std::move(events));
    handles = make_handles();
    shared.emplace(handles, std::move(relay), keys.private_key, h, authority->filter(),
                   peer::socket::noop_protect());
    id = secret::base64_encode(keys.public_key);
    auto udp = udp::UdpDataDriver::bind(*net::SocketAddress::parse("127.0.0.1:0"),
                                        peer::socket::noop_protect());
    EXPECT_TRUE(udp);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    kernel = fds[1];
    auto device = tun::unix::TunDevice::adopt(fds[0]);
    EXPECT_TRUE(device);
    auto [tx, rx] = tun::unix::tun_inbound_channel();
    EXPECT_TRUE(device->start_reader(tx));
    inbound.emplace(std::move(rx));
    auto handles_guard = handles->lock();
    handles_guard->udp = udp->socket();
    handles_guard->tun.emplace(std::move(*device));
    handles_guard->set_config({.address = this->address + "/16", .mtu = 1280});
  }
  ~Node() {
    loop.reset();
    shared.reset();
    if (kernel >= 0) ::close(kernel);
  }

  // Installs an allow-all policy and names the peers that may speak for which addresses.
  void install_policy(dataplane::policy_filter::PrefixMap peers) {
    auto filter = shared->policy_filter()->lock();
    filter->policy = allow_all(address);
    filter->peer_addresses = std::move(peers);
  }
  net::SocketAddress udp_address() { return shared->udp_socket()->local_addr(); }
  void start() {
    auto spawned = DataPlaneLoop::spawn(*shared, std::move(*inbound), std::nullopt);
    ASSERT_TRUE(spawned);
    loop.emplace(std::move(*spawned));
    inbound.reset();
  }
  // Plays the kernel: one IP packet into the virtual interface.
  void kernel_send(const pk::Bytes& packet) {
    pk::Bytes frame = {0, 0, std::uint8_t((packet[0] >> 4) == 6 ? 0x86 : 0x08),
                       std::uint8_t((packet[0] >> 4) == 6 ? 0xDD : 0x00)};
    frame.insert(frame.end(), packet.begin(), packet.end());
    ASSERT_EQ(::send(kernel, frame.data(), frame.size(), 0), ssize_t(frame.size()));
  }
  // The next packet the data plane wrote to the virtual interface, or nullopt after `wait`.
  std::optional<pk::Bytes> kernel_recv(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    timeval tv{long(wait.count() / 1000), long((wait.count() % 1000) * 1000)};
    ::setsockopt(kernel, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    pk::Bytes frame(70000);
    const auto n = ::recv(kernel, frame.data(), frame.size(), 0);
    if (n < 4) return std::nullopt;
    return pk::Bytes(frame.begin() + 4, frame.begin() + n);
  }

  std::string address;
  wg::KeyPair keys;
  std::string id;
  std::shared_ptr<HandlesLock> handles;
  std::optional<async::Receiver<model::event::EngineEvent>> engine_events;
  std::optional<DataPlaneShared> shared;
  std::optional<tun::unix::TunInboundReceiver> inbound;
  std::optional<DataPlaneLoop> loop;
  int kernel = -1;
};

// Registers each node as the other's peer on the direct path.
inline void pair_direct(Node& a, Node& b) {
  a.shared->register_peer(b.id, {{b.address + "/32"}, b.keys.public_key, 1});
  b.shared->register_peer(a.id, {{a.address + "/32"}, a.keys.public_key, 2});
  a.install_policy({{b.id, {b.address + "/32"}}});
  b.install_policy({{a.id, {a.address + "/32"}}});
  const PathKind ice{model::event::path_kind::Ice{}};
  ASSERT_TRUE(a.shared->set_wg_endpoint(b.id, ice, b.udp_address(), std::nullopt));
  ASSERT_TRUE(b.shared->set_wg_endpoint(a.id, ice, a.udp_address(), std::nullopt));
}

}  // namespace orvane::virarov::dataplane::runtime::test
