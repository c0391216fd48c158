/*
 * Moves inbound WireGuard datagrams from the shared UDP socket, the relay and TURN through
 * decryption to the virtual interface. The three sources meet in deliver, which checks source,
 * filter, DNS and destination before the write. Decryption runs under "wg", which is released
 * before replies leave or delivery starts; delivery then holds "policy" and takes "materials" and
 * "handles" inside it. A decrypted packet is a view into a reused buffer, so it is delivered
 * before the next datagram is opened.
 */
#include "core/virarov/dataplane/runtime/receive.h"

#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/runtime/shared_parts.h"
#include "lib/log/line_limiter.h"

namespace orvane::virarov::dataplane::runtime {

namespace pf = dataplane::policy_filter;

namespace {

// Bounds what one connection can take from a poll, so a busy peer cannot hold up the peers after
// it in the list.
constexpr std::size_t kRelayPerPeer = 16;
constexpr std::size_t kDecryptBufferLen = 65535 + 64;

}  // namespace

ReceivePath::ReceivePath(DataPlaneShared& shared) : shared_(shared), parts_(*shared.parts_) {}

void ReceivePath::udp_datagram(std::span<const std::uint8_t> datagram,
                               const net::SocketAddress& source, std::span<std::uint8_t> buffer) {
  PeerId peer;
  tl::expected<wg_data::DecapInto, wg_data::PathSwitchError> result;
  static const PathKind kIce{model::event::path_kind::Ice{}};
  {
    // Lookup and decryption share one lock hold, so the peer cannot be removed between them. The
    // lock ends before deliver takes "policy": the send path takes "policy" first and "wg" inside
    // it, and holding them the other way round here could deadlock.
    auto wg = lock_or_die(parts_.wg);
    peer = wg->ice_peer_for(source);
    if (!peer) {
      logging::remote_note(spdlog::level::debug, logging::unknown_sender(), "unmatched WG datagram",
                           "WG datagram with no matching peer dropped");
      return;
    }
    result = wg->decapsulate_into(*peer, kIce, datagram, buffer);
  }
  // A datagram that did not decrypt proves nothing of the peer its source names: an unknown
  // sender's line.
  if (!result) {
    logging::remote_note(spdlog::level::debug, logging::unknown_sender(), "decapsulate failed",
                         "decapsulate failed error={}", result.error().to_string());
    return;
  }
  // One datagram may yield replies, a packet for the tunnel, both or neither. Replies go to the
  // remote that decapsulation reports, on the path the datagram came by.
  for (const auto& d : result->to_network) shared_.send_via(*peer, kIce, result->remote, d);
  if (result->to_tunnel_len) deliver(*peer, buffer.first(*result->to_tunnel_len));
}

// The caller already knows the peer from the connection or allocation, so there is no source
// lookup. `failure` is passed as an argument to "{}", so its text is not read as a format string.
void ReceivePath::from_peer(const PeerId& peer, const PathKind& kind,
                            std::span<const std::uint8_t> datagram, std::span<std::uint8_t> buffer,
                            const char* failure) {
  tl::expected<wg_data::DecapInto, wg_data::PathSwitchError> result;
  {
    auto wg = lock_or_die(parts_.wg);
    result = wg->decapsulate_into(*peer, kind, datagram, buffer);
  }
  if (!result) {
    logging::remote_note(spdlog::level::debug, logging::unknown_sender(), "decapsulate failed",
                         "{}", failure);
    return;
  }
  for (const auto& d : result->to_network) shared_.send_via(*peer, kind, result->remote, d);
  if (result->to_tunnel_len) deliver(*peer, buffer.first(*result->to_tunnel_len));
}

void ReceivePath::deliver(std::string_view peer, std::span<const std::uint8_t> packet) {
  bool after = false;
  {
    auto policy = lock_or_die(*parts_.policy);
    deliver_locked(peer, packet, *policy, after);
  }
  // Runs with "policy" released, so work started here can take that lock again, as to_peer does.
  // The flag is set only where a DNS object was found, hence no null check.
  if (after) parts_.dns->after_ingress(shared_);
}

// Cryptokey routing across peers: a peer speaks only for the sources that would be routed to it,
// so no peer can forge a source inside a network another peer owns more specifically.
bool ReceivePath::source_routes_to(std::string_view peer, std::span<const std::uint8_t> packet) {
  const auto source = wg_data::packet_source(packet);
  if (!source) return false;
  return lock_or_die(parts_.materials)->routes.picks(*source, peer, true);
}

void ReceivePath::deliver_locked(std::string_view peer, std::span<const std::uint8_t> packet,
                                 pf::PolicyFilter& filter, bool& after_ingress) {
  if (!source_routes_to(peer, packet)) return;
  thread_local std::vector<std::uint8_t> whole;
  // 20 bytes is the shortest IPv4 header. Bytes 6 and 7 hold the flags and fragment offset; 0x3F
  // removes the reserved and don't-fragment bits. So 0x40 0x00 is a whole packet, 0x20 0x00 is a
  // first fragment, and 0x00 0xB9 is a last one at offset 185 * 8 = 1480.
  if (auto* dns = parts_.dns.get(); dns && (packet.size() >= 20 && (packet[0] >> 4) == 4 &&
                                            ((packet[6] & 0x3F) != 0 || packet[7] != 0))) {
    // A fragment: a DNS answer in pieces is checked whole, below, like any datagram.
    whole.clear();
    switch (dns->on_fragment(shared_, peer, packet, whole)) {
      case DnsFragment::Held:
        return;
      case DnsFragment::Whole:
        // From here `packet` views the thread's `whole` buffer, which must stay untouched until
        // this call returns.
        packet = whole;
        break;
      case DnsFragment::NotMine:
        break;
    }
  }
  if (filter.check(peer, packet, pf::Direction::Ingress, parts_.clock->now()) == pf::Verdict::Drop)
    return;
  thread_local std::vector<std::uint8_t> replacement;
  if (auto* dns = parts_.dns.get()) {
    replacement.clear();
    switch (dns->on_decapsulated(shared_, peer, packet, replacement)) {
      case DnsIngress::Consumed:
        // Nothing reaches the device; the follow-up is left to deliver, after the lock.
        after_ingress = true;
        return;
      case DnsIngress::Replace:
        packet = replacement;
        break;
      case DnsIngress::Continue:
        break;
    }
  }
  // Held until the write is done, so the device cannot be swapped out while `device` refers to it.
  auto handles = lock_or_die(*parts_.handles);
  if (!handles->local_address || !handles->tun) return;
  // Read only now because the DNS step may have replaced the packet.
  const auto destination = wg_data::packet_destination(packet);
  // Besides this device's own address, a network it routes for its peers.
  if (!destination || (*destination != *handles->local_address && !filter.serves(*destination)))
    return;
  const auto& device = *handles->tun;
  // On the data-plane thread, TCP segments of one flow are merged into one write.
  if (auto* merge = tun::Coalescer::current(); merge && device.offload()) {
    merge->add(packet, [&device](const tun::VnetHeader& vnet, std::span<const std::uint8_t> p) {
      if (!device.write_offloaded(vnet, p)) spdlog::debug("local TUN write failed");
    });
    return;
  }
  if (!device.write_packet(packet)) spdlog::debug("local TUN write failed");
}

void ReceivePath::tun_write(std::span<const std::uint8_t> packet) {
  auto handles = lock_or_die(*parts_.handles);
  if (!handles->tun) {
    spdlog::debug("TUN write dropped: no device");
    return;
  }
  if (!handles->tun->write_packet(packet)) spdlog::debug("TUN write failed");
}

DataPlaneShared::RelayPoll ReceivePath::poll_relay(std::span<std::uint8_t> buffer) {
  DataPlaneShared::RelayPoll poll;
  if (!parts_.relay) return poll;
  thread_local std::vector<PeerId> ids;
  ids.clear();
  {
    auto materials = lock_or_die(parts_.materials);
    // The ids are copied so that "materials" is free while payloads are handled: delivery takes it
    // again in source_routes_to. Each id shares ownership of its string and stays valid if the
    // peer is removed meanwhile.
    ids.assign(materials->ids.begin(), materials->ids.end());
  }
  static const PathKind kRelay{model::event::path_kind::Relay{}};
  for (const auto& id : ids) {
    const auto conn = parts_.relay->port().get_conn(*id);
    if (!conn) continue;
    // Set for a connection that exists even when it has nothing to read; `handled` tells whether a
    // payload came.
    poll.open = true;
    for (std::size_t i = 0; i < kRelayPerPeer; ++i) {
      auto payload = conn->try_recv();
      if (!payload) break;
      poll.handled = true;
      from_peer(id, kRelay, *payload, buffer, "relay decapsulate failed");
    }
  }
  // Drops the references to the ids but keeps the vector's capacity for the next poll.
  ids.clear();
  return poll;
}

bool ReceivePath::poll_turn(Instant now, std::span<std::uint8_t> scratch,
                            peer::turn::TurnRegistry::WireReadiness hint) {
  // Without an allocation, open or closing, a pass has nothing to do; skipping it keeps the
  // idle and direct-path passes free of the registry's per-pass bookkeeping.
  if (parts_.turn->slot_count() == 0 && parts_.turn->closing_count() == 0) return false;
  parts_.turn->service(now, scratch, hint);
  auto inbound = parts_.turn->drain_wg_inbound();
  for (auto& d : inbound) {
    const auto id = std::make_shared<const std::string>(std::move(d.peer));
    // The URL id and generation become part of the path, so replies return through the same
    // allocation.
    from_peer(id, PathKind{model::event::path_kind::Turn{d.url_id, d.generation}}, d.payload,
              scratch, "TURN decapsulate failed");
  }
  // Servicing alone does not count as activity; only drained datagrams do.
  return !inbound.empty();
}

ReceivePass::ReceivePass(DataPlaneShared& shared)
    : shared_(shared), decrypted_(kDecryptBufferLen, 0) {}

bool ReceivePass::run(const std::shared_ptr<peer::socket::SharedUdpSocket>& socket,
                      std::optional<StunSender>& stun) {
  const udp::UdpDataDriver driver(socket);
  const auto got = driver.recv_batch(batch_);
  bool busy = false;
  if (got) {
    busy = *got > 0;
    // Decrypted TCP segments of one flow reach the device merged.
    tun::Coalescer::Scope merging(coalescer_);
    ReceivePath path(shared_);
    for (std::size_t i = 0; i < *got; ++i) {
      const auto datagram = batch_.datagram(i);
      if (udp::UdpDataDriver::is_stun(datagram)) {
        if (stun)
          (void)stun->try_send({{datagram.begin(), datagram.end()}, batch_.source_address(i)});
      } else if (udp::UdpDataDriver::is_likely_wireguard(datagram)) {
        path.udp_datagram(datagram, batch_.source_address(i), decrypted_);
      }
    }
  } else if (got.error().code != std::errc::resource_unavailable_try_again &&
             got.error().code != std::errc::operation_would_block &&
             got.error().code != std::errc::timed_out) {
    spdlog::debug("shared UDP recv error");
  }
  flush_coalesced();
  return busy;
}

// Writes what the pass's decrypted TCP segments were merged into.
void ReceivePass::flush_coalesced() {
  // An idle pass ends here without taking "handles".
  if (!coalescer_.open()) return;
  auto handles = lock_or_die(*shared_.handles());
  // The device may have gone since the segments were merged. The flush still runs, and the
  // callback then discards what it is given.
  const auto* device = handles->tun ? &*handles->tun : nullptr;
  coalescer_.flush([device](const tun::VnetHeader& vnet, std::span<const std::uint8_t> packet) {
    if (device && !device->write_offloaded(vnet, packet)) spdlog::debug("local TUN write failed");
  });
}

}  // namespace orvane::virarov::dataplane::runtime
