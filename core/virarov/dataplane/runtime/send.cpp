/*
 * Carries packets from the virtual interface to the peer that owns their destination, sealed and
 * sent on that peer's current path. SendPass splits and batches for the data-plane loop, while
 * SendPath does the work for each packet and may run on other threads. Filtering and sealing
 * happen under "policy", with "parked" and then "wg" taken briefly inside it. Sending on a relay,
 * TURN or unbatched path is finished after "policy" is released.
 */
#include "core/virarov/dataplane/runtime/send.h"

#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/runtime/shared_parts.h"

namespace orvane::virarov::dataplane::runtime {

namespace pf = dataplane::policy_filter;
namespace ev = model::event::engine_event;

namespace {

constexpr std::size_t kMaxDatagram = wg_data::kScratchLen + 64;
// Header, tag and padding a sealed packet adds at most.
constexpr std::size_t kSealOverhead = 64;
constexpr std::size_t kSegmentBufferLen = 65535;

std::span<std::uint8_t> egress_buffer() {
  // One per thread that sends: the data-plane thread and the pump's workers.
  thread_local std::vector<std::uint8_t> buffer(kMaxDatagram);
  // The same memory comes back on the thread's next call, so it holds one datagram at a time.
  return buffer;
}

}  // namespace

SendPath::SendPath(DataPlaneShared& shared) : shared_(shared), parts_(*shared.parts_) {}

void SendPath::from_tun(std::span<const std::uint8_t> packet) {
  {
    // Released at the end of this block because to_peer takes "policy" again; the filter then
    // decides on the packet itself.
    auto policy = lock_or_die(*parts_.policy);
    if (policy->blocked || !policy->active()) return;
  }
  if (auto* dns = parts_.dns.get()) {
    if (dns->on_tun_packet(shared_, packet) == DnsEgress::Claimed) return;
  }
  const auto destination = wg_data::packet_destination(packet);
  if (!destination) {
    spdlog::debug("TUN packet without parseable destination dropped");
    return;
  }
  // Unlike route_lookup, this also records the destination as used, or as unrouted when no peer is
  // found.
  const auto peer = shared_.route_packet(*destination);
  if (!peer) {
    spdlog::debug("no peer route for TUN packet dst={}", destination->to_string());
    return;
  }
  to_peer(*peer, packet);
}

void SendPath::to_peer(std::string_view peer, std::span<const std::uint8_t> packet) {
  // On the data-plane thread a direct-path datagram is sealed into the pass's batch, which is
  // sent at the end of the pass with no lock held.
  auto* batch = udp::EgressBatch::current();
  // A 1400-byte packet asks for 1464 bytes. An empty span means no batch on this thread or no room
  // in it, and the thread's own buffer is used instead.
  const auto room = batch ? batch->room(packet.size() + kSealOverhead) : std::span<std::uint8_t>();
  const auto out = room.empty() ? egress_buffer() : room;
  std::optional<wg_data::Encapsulated> sealed;
  EgressQueue::Handoff handoff{};
  {
    auto policy = lock_or_die(*parts_.policy);
    sealed = seal_locked(peer, packet, *policy, out);
    // Nothing was committed, so the room asked for in the batch stays free for the next packet.
    if (!sealed) return;
    // The path is known only after sealing. A relay or TURN datagram may therefore lie in the
    // batch's memory uncommitted, and goes out through the hand-off below.
    if (!room.empty() && sealed->kind.is<model::event::path_kind::Ice>()) {
      batch->commit(sealed->len, sealed->remote);
      return;
    }
    // Offered while "policy" is still held, so datagrams enter the queue in the order their
    // counters were taken.
    handoff = parts_.egress.offer(peer, sealed->kind, sealed->remote, out.first(sealed->len));
  }
  if (handoff == EgressQueue::Handoff::Dropped)
    spdlog::debug("egress hand-off full; datagram dropped");
  // Called for every outcome of the offer, Dropped included.
  parts_.egress.finish(
      handoff, peer, sealed->kind, sealed->remote, out.first(sealed->len),
      [this](std::string_view p, const PathKind& kind, const net::SocketAddress& remote,
             std::span<const std::uint8_t> datagram) { send_via(p, kind, remote, datagram); });
}

std::optional<wg_data::Encapsulated> SendPath::seal_locked(std::string_view peer,
                                                           std::span<const std::uint8_t> packet,
                                                           pf::PolicyFilter& filter,
                                                           std::span<std::uint8_t> out) {
  // Checked before the parked lookup, so a packet the filter drops does not wake a peer.
  if (filter.check(peer, packet, pf::Direction::Egress, parts_.clock->now()) == pf::Verdict::Drop)
    return std::nullopt;
  {
    std::optional<async::Mutex<ParkedMap>::Guard> parked(lock_or_die(parts_.parked));
    if (const auto it = (*parked)->find(peer); it != (*parked)->end()) {
      // One wake request is enough. Packets for a parked peer are dropped, not kept.
      if (it->second.wake_requested) return std::nullopt;
      it->second.wake_requested = true;
      // Releases "parked" before the engine is called; the optional around the guard exists for
      // this early release.
      parked.reset();
      if (!parts_.engine.try_send(ev::PeerActivity{std::string(peer)})) {
        // Not queued: the next packet tries again.
        auto again = lock_or_die(parts_.parked);
        // Looked up again because the peer may have been activated or removed while the lock was
        // free, which would leave `it` invalid.
        if (const auto back = again->find(peer); back != again->end())
          back->second.wake_requested = false;
      }
      return std::nullopt;
    }
  }
  tl::expected<std::optional<wg_data::Encapsulated>, wg_data::PathSwitchError> sealed;
  {
    auto wg = lock_or_die(parts_.wg);
    sealed = wg->encapsulate(peer, packet, out);
  }
  if (!sealed) {
    spdlog::debug("encapsulate failed");
    return std::nullopt;
  }
  // This may be an empty optional without an error; to_peer then sends nothing.
  return *sealed;
}

void SendPath::send_via(std::string_view peer, const PathKind& kind,
                        const net::SocketAddress& remote, std::span<const std::uint8_t> datagram) {
  if (kind.is<model::event::path_kind::Ice>()) {
    // Takes "handles" only long enough to copy the pointer, which keeps the socket alive during
    // the send.
    const auto socket = shared_.udp_socket();
    if (!socket) {
      spdlog::debug("WG send dropped: shared UDP not up");
      return;
    }
    if (!socket->send_to(datagram, remote)) spdlog::debug("WG UDP send failed");
    return;
  }
  if (kind.is<model::event::path_kind::Relay>()) {
    if (!parts_.relay) {
      spdlog::debug("WG relay send dropped: no relay adapter");
      return;
    }
    const auto conn = parts_.relay->port().get_conn(std::string(peer));
    if (!conn) {
      spdlog::debug("WG relay send dropped: no relay conn");
      return;
    }
    if (!conn->send(datagram)) spdlog::debug("WG relay send failed");
    return;
  }
  // Whatever is neither Ice nor Relay is taken to be Turn and dereferenced unchecked, so a new
  // path kind needs its own branch above.
  const auto& turn = *kind.get_if<model::event::path_kind::Turn>();
  parts_.turn->send_wg(peer, turn.url_id, turn.generation, remote, datagram, parts_.clock->now());
}

SendPass::SendPass(DataPlaneShared& shared)
    : shared_(shared),
      segment_(kSegmentBufferLen, 0),
      to_path_(
          [this](std::span<const std::uint8_t> packet) { SendPath(shared_).from_tun(packet); }) {}

void SendPass::run(const std::shared_ptr<peer::socket::SharedUdpSocket>& socket,
                   std::span<const tun::unix::TunInbound> packets) {
  // Set on each pass, before the scope opens, so the batch leaves on the socket given for this
  // pass.
  egress_.use(socket);
  // The pass's datagrams to peers leave together when it ends.
  udp::EgressBatch::Scope sending(egress_);
  for (const auto& p : packets) take(p);
}

// A packet from the virtual interface; a super-packet from a device with offloads goes through
// the packet path one segment at a time, each as the kernel would have sent it.
void SendPass::take(const tun::unix::TunInbound& inbound) {
  if (inbound.vnet.plain()) {
    SendPath(shared_).from_tun(inbound.packet.bytes());
    return;
  }
  // Each segment is built in segment_ and passed to to_path_, which runs from_tun on it, so every
  // segment is routed and filtered on its own.
  if (!tun::split_packet(inbound.vnet, inbound.packet.bytes(), segment_, to_path_))
    spdlog::debug("TUN super-packet dropped: malformed or an offload never enabled");
}

}  // namespace orvane::virarov::dataplane::runtime
