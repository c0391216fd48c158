// The outgoing packet path, top to bottom:
//   1. TUN read: the reader thread hands the data-plane pass its packets; a super-packet from a
//      device with offloads is cut into the segments the kernel would have sent (SendPass).
//   2. Gate and DNS: nothing leaves while the filter is blocked or inactive; the tunnel DNS may
//      claim a query to its own resolver (SendPath::from_tun).
//   3. Route: cryptokey routing picks the peer that owns the destination.
//   4. Filter: the packet filter's egress check for that peer; a parked peer is woken instead.
//   5. Seal: WireGuard takes the peer's next counter and encrypts, under "policy", so datagrams
//      keep the filter's order (SendPath::to_peer).
//   6. Send: on the data-plane thread a direct-path datagram is sealed straight into the pass's
//      batch, which leaves in one go when the pass ends; any other (relay, TURN, or a packet
//      from another thread) goes through the egress hand-off queue once "policy" is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/tun/offload.h"
#include "core/virarov/dataplane/tun/tun_inbound.h"
#include "core/virarov/dataplane/udp/egress_batch.h"

namespace orvane::virarov::dataplane::runtime {

// The per-packet steps over the shared state; cheap to make, one per call.
class SendPath {
 public:
  explicit SendPath(DataPlaneShared& shared);

  // Steps 2-3: a plain packet from the virtual interface.
  void from_tun(std::span<const std::uint8_t> packet);
  // Steps 4-6: a packet routed to `peer`.
  void to_peer(std::string_view peer, std::span<const std::uint8_t> packet);
  // A datagram out on the path it names, with no lock held.
  void send_via(std::string_view peer, const PathKind& kind, const net::SocketAddress& remote,
                std::span<const std::uint8_t> datagram);

 private:
  // Step 4 and 5 under "policy": the filter, the parked-peer wake-up, the encryption into `out`.
  std::optional<wg_data::Encapsulated> seal_locked(std::string_view peer,
                                                   std::span<const std::uint8_t> packet,
                                                   dataplane::policy_filter::PolicyFilter& filter,
                                                   std::span<std::uint8_t> out);

  DataPlaneShared& shared_;
  DataPlaneShared::Parts& parts_;
};

// Step 1 and the batch of step 6 for the data-plane loop: owns the pass's send batch and the
// segment buffer, made once.
class SendPass {
 public:
  explicit SendPass(DataPlaneShared& shared);
  SendPass(const SendPass&) = delete;
  SendPass& operator=(const SendPass&) = delete;

  // The pass's packets from the reader, their datagrams to peers leaving together at the end.
  void run(const std::shared_ptr<peer::socket::SharedUdpSocket>& socket,
           std::span<const tun::unix::TunInbound> packets);

 private:
  void take(const tun::unix::TunInbound& inbound);

  DataPlaneShared& shared_;
  udp::EgressBatch egress_;
  std::vector<std::uint8_t> segment_;
  tun::PacketSink to_path_;
};

}  // namespace orvane::virarov::dataplane::runtime
