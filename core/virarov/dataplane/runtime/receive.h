// The incoming packet path, top to bottom:
//   1. Receive: the data-plane pass takes a batch of datagrams from the shared socket (STUN goes
//      to the command pump), and relay and TURN payloads when they are ready (ReceivePass, and
//      the polls below).
//   2. Open: WireGuard finds the peer by the datagram's source (or its relay or TURN path),
//      checks the counter against the replay window and decrypts; what the handshake or timers
//      answer goes back out on the same path (ReceivePath::udp_datagram, from_peer).
//   3. Check: cryptokey routing (the peer speaks only for sources routed to it), the packet
//      filter's ingress check, the tunnel DNS (which may consume or rewrite an answer), and the
//      destination (this device, or a network it routes for its peers) (ReceivePath::deliver).
//   4. TUN write: on the data-plane thread TCP segments of one flow are merged into one write
//      with a vnet header, flushed when the pass's batch is done; otherwise one write a packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/tun/offload.h"
#include "core/virarov/dataplane/udp/udp_data_driver.h"
#include "lib/async/channel.h"

namespace orvane::virarov::dataplane::runtime {

// The per-datagram steps over the shared state; cheap to make, one per call.
class ReceivePath {
 public:
  explicit ReceivePath(DataPlaneShared& shared);

  // Step 2 for a WireGuard datagram from the shared socket; `buffer` receives the packet.
  void udp_datagram(std::span<const std::uint8_t> datagram, const net::SocketAddress& source,
                    std::span<std::uint8_t> buffer);
  // Step 2 for a datagram that came from `peer` over `kind` (relay, TURN).
  void from_peer(const PeerId& peer, const PathKind& kind, std::span<const std::uint8_t> datagram,
                 std::span<std::uint8_t> buffer, const char* failure);
  // Steps 3 and 4 for a decrypted packet.
  void deliver(std::string_view peer, std::span<const std::uint8_t> packet);
  // A packet straight to the virtual interface (the tunnel DNS's own answers).
  void tun_write(std::span<const std::uint8_t> packet);

  // Step 1 for the relay and TURN paths.
  DataPlaneShared::RelayPoll poll_relay(std::span<std::uint8_t> buffer);
  bool poll_turn(Instant now, std::span<std::uint8_t> scratch,
                 peer::turn::TurnRegistry::WireReadiness hint);

 private:
  void deliver_locked(std::string_view peer, std::span<const std::uint8_t> packet,
                      dataplane::policy_filter::PolicyFilter& filter, bool& after_ingress);
  bool source_routes_to(std::string_view peer, std::span<const std::uint8_t> packet);

  DataPlaneShared& shared_;
  DataPlaneShared::Parts& parts_;
};

using StunDatagram = std::pair<std::vector<std::uint8_t>, net::SocketAddress>;
using StunSender = async::Sender<StunDatagram>;

// Steps 1 and 4 on the shared socket for the data-plane loop: owns the receive slots and the
// buffers, made once.
class ReceivePass {
 public:
  explicit ReceivePass(DataPlaneShared& shared);
  ReceivePass(const ReceivePass&) = delete;
  ReceivePass& operator=(const ReceivePass&) = delete;

  // One batch from `socket`; whether anything came.
  bool run(const std::shared_ptr<peer::socket::SharedUdpSocket>& socket,
           std::optional<StunSender>& stun);
  // Where the relay and TURN polls decrypt into.
  std::span<std::uint8_t> decrypted() { return decrypted_; }

 private:
  void flush_coalesced();

  DataPlaneShared& shared_;
  udp::DatagramBatch batch_;
  std::vector<std::uint8_t> decrypted_;
  tun::Coalescer coalescer_;
};

}  // namespace orvane::virarov::dataplane::runtime
