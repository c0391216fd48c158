/*
 * Decides packet by packet whether traffic between this device and a peer may pass, and keeps the
 * flow state this needs. PolicyFilter::check parses the packet, tests that the remote address
 * belongs to the peer, then looks for a flow in FlowTable: a known flow judges the packet through
 * Flow::accepts, otherwise the rules decide whether a new one opens. Replies pass because of their
 * flow, so a policy change has to revoke flows as well as swap rules. No lock is taken here, and
 * check changes flows, packet records and the expiry bound, so callers must serialise access.
 */
#include "core/virarov/dataplane/filter/policy_filter.h"

#include <algorithm>
#include <cstring>

#include "core/virarov/control/policy_compiler.h"
#include "core/virarov/dataplane/prefix/ip_prefix.h"

namespace orvane::virarov::dataplane::policy_filter {
namespace {

constexpr std::uint8_t kTcp = 6, kUdp = 17, kIcmp4 = 1, kIcmp6 = 58;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

std::uint16_t be16(const std::uint8_t* p) {
  return std::uint16_t((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

net::IpAddress v4_at(const std::uint8_t* p) {
  return net::IpAddress::v4({p[0], p[1], p[2], p[3]});
}
net::IpAddress v6_at(const std::uint8_t* p) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return net::IpAddress::v6(b);
}

// Hop-by-hop, routing, fragment, ESP, authentication and destination options. ip_payload steps
// over the first and last of these and rejects a packet holding one of the others.
bool is_extension(std::uint8_t nh) {
  return nh == 0 || nh == 43 || nh == 44 || nh == 50 || nh == 51 || nh == 60;
}

// Hop-by-hop and destination options may carry only padding and the router alert.
bool options_allowed(std::span<const std::uint8_t> opts) {
  std::size_t pos = 0;
  while (pos < opts.size()) {
    const std::uint8_t type = opts[pos];
    // Pad1 is a lone type byte without a length, so it must be handled before the length byte is
    // read.
    if (type == 0) {
      ++pos;
      continue;
    }
    if (pos + 1 >= opts.size()) return false;
    const std::size_t len = opts[pos + 1];
    if (pos + 2 + len > opts.size()) return false;
    // For the bytes 5 2 0 0 1 0, the router alert moves pos from 0 to 4 and an empty PadN moves it
    // to 6, which ends the walk with success.
    if (!(type == 1 || (type == 5 && len == 2))) return false;
    pos += 2 + len;
  }
  return true;
}

// Pmtu: an ICMP error that names one packet of a flow (a path-MTU message, or a port
// unreachable for a datagram), judged by that flow.
enum class Kind : std::uint8_t { Tcp, Udp, Echo, Pmtu, Other };

struct Transport {
  Kind kind = Kind::Other;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  TcpSegment tcp;
  bool echo_reply = false;
  std::uint16_t echo_seq = 0;
};

// ICMPv4 port unreachable, or ICMPv6 destination unreachable for a port: the answer of a host
// where nothing listens, which the sender of the datagram should hear at once.
bool is_port_unreachable(bool v4, std::uint8_t type, std::uint8_t code) {
  return v4 ? type == 3 && code == 3 : type == 1 && code == 4;
}

// Returns nullopt for a malformed or unwanted packet, which check drops. Kind::Other is different:
// the packet is acceptable but has no flow semantics, so check applies only the address tests and
// rules to it.
std::optional<Transport> parse_transport(const PacketSummary& p) {
  const auto b = p.payload;
  Transport t;
  switch (p.protocol) {
    case kTcp: {
      if (b.size() < 20) return std::nullopt;
      // The upper four bits count 32-bit words: 5 gives the minimum of 20 bytes, and 15 gives 60,
      // which must still fit in the segment.
      const std::size_t off = std::size_t(b[12] >> 4) * 4;
      if (off < 20 || off > b.size()) return std::nullopt;
      const std::uint8_t flags = b[13];
      const bool fin = flags & kFin, syn = flags & kSyn, rst = flags & kRst;
      if ((fin && rst) || (syn && fin) || (syn && rst)) return std::nullopt;
      t.kind = Kind::Tcp;
      t.src_port = be16(&b[0]);
      t.dst_port = be16(&b[2]);
      t.tcp = {be32(&b[4]),
               be32(&b[8]),
               syn,
               bool(flags & kAck),
               fin,
               rst,
               std::uint32_t(b.size() - off)};
      return t;
    }
    case kUdp:
      if (b.size() < 8) return std::nullopt;
      // The UDP length has to equal the bytes present, so neither trailing data nor a short
      // datagram gets through.
      if (be16(&b[4]) < 8 || be16(&b[4]) != b.size()) return std::nullopt;
      t.kind = Kind::Udp;
      t.src_port = be16(&b[0]);
      t.dst_port = be16(&b[2]);
      return t;
    case kIcmp4:
    case kIcmp6: {
      if (b.size() < 8) return std::nullopt;
      const std::uint8_t type = b[0], code = b[1];
      const bool v4 = p.protocol == kIcmp4;
      const bool request = v4 ? type == 8 : type == 128;
      const bool reply = v4 ? type == 0 : type == 129;
      if (request || reply) {
        if (code != 0) return std::nullopt;
        t.kind = Kind::Echo;
        // An echo has no ports, so its identifier fills both. Request and reply then share one
        // flow, and quoted_tuple must build its key the same way.
        t.src_port = t.dst_port = be16(&b[4]);
        t.echo_seq = be16(&b[6]);
        t.echo_reply = reply;
        return t;
      }
      if ((v4 && type == 3 && code == 4) || (!v4 && type == 2 && code == 0) ||
          is_port_unreachable(v4, type, code)) {
        t.kind = Kind::Pmtu;
        return t;
      }
      // Remaining ICMP errors are refused, because they cannot be tied to a flow here. ICMPv6
      // numbers its errors below 128; ICMPv4 has no such split, so its error types are listed.
      if (v4 ? (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) : type < 128)
        return std::nullopt;
      return t;
    }
    default:
      return t;
  }
}

model::netmap::PolicyTuple tuple_of(const PacketSummary& p, const Transport& t) {
  return {t.src_port, t.dst_port, p.src, p.dst, p.protocol};
}

model::netmap::PolicyTuple reversed(const model::netmap::PolicyTuple& t) {
  return {t.dst_port, t.src_port, t.dst, t.src, t.protocol};
}

// Copies eight payload bytes unchecked. Flow::record tests the size first, and pmtu_allowed relies
// on quoted_usable having done so.
PacketRecord record_of(const PacketSummary& p) {
  PacketRecord r;
  std::memcpy(r.transport.data(), p.payload.data(), 8);
  r.total_len = p.total_len;
  r.version = p.version;
  r.ident = p.ident;
  return r;
}

// The quoted packet of a path-MTU message: enough of a TCP, UDP or echo header to name a flow.
bool quoted_usable(const PacketSummary& q, std::uint8_t outer_version) {
  if (q.payload.size() < 8 || q.version != outer_version) return false;
  const auto b = q.payload;
  switch (q.protocol) {
    case kTcp:
      if (q.payload_len < 20) return false;
      // An ICMP error may quote as little as eight bytes of the transport header, so the data
      // offset is checked only when its byte is present. The claimed length is still held to the
      // 20-byte minimum.
      if (b.size() >= 13) {
        const std::size_t off = std::size_t(b[12] >> 4) * 4;
        if (off < 20 || off > q.payload_len) return false;
      }
      return true;
    case kUdp:
      return q.payload_len >= 8 && be16(&b[4]) == q.payload_len;
    case kIcmp4:
    case kIcmp6: {
      const bool v4 = q.protocol == kIcmp4;
      const bool echo = v4 ? (b[0] == 8 || b[0] == 0) : (b[0] == 128 || b[0] == 129);
      return echo && b[1] == 0;
    }
    default:
      return false;
  }
}

model::netmap::PolicyTuple quoted_tuple(const PacketSummary& q) {
  const auto b = q.payload;
  if (q.protocol == kIcmp4 || q.protocol == kIcmp6)
    return {be16(&b[4]), be16(&b[4]), q.src, q.dst, q.protocol};
  return {be16(&b[0]), be16(&b[2]), q.src, q.dst, q.protocol};
}

Direction opposite(Direction d) {
  return d == Direction::Egress ? Direction::Ingress : Direction::Egress;
}

// Compares raw enum values, so FlowOrigin and Direction must number egress and ingress alike. True
// means the packet travels the way the flow's opener sent its first one.
bool forward(const Flow& flow, Direction d) {
  return std::uint8_t(flow.origin) == std::uint8_t(d);
}

bool is_closing(FlowState s) {
  return s == FlowState::TcpClosingInitFinPending || s == FlowState::TcpClosingInitFinSeen;
}

}  // namespace

std::chrono::seconds idle_timeout(FlowState state) {
  switch (state) {
    case FlowState::TcpClosingInitFinPending:
    case FlowState::TcpClosingInitFinSeen:
      return std::chrono::seconds(240);
    case FlowState::Datagram:
      return std::chrono::seconds(30);
    case FlowState::TcpSynSent:
    case FlowState::TcpSynAckSeen:
      return std::chrono::seconds(60);
    case FlowState::TcpEstablished:
      return std::chrono::seconds(10'800);
  }
  return std::chrono::seconds(30);
}

// Accepts only an unfragmented packet with a plain IPv4 header, or an IPv6 header followed by
// permitted option headers. With truncation_allowed, used for packets quoted in ICMP errors, the
// data may be shorter than the header claims, but never longer. The returned payload is a view
// into b and must not outlive it.
std::optional<PacketSummary> ip_payload(std::span<const std::uint8_t> b, bool truncation_allowed) {
  if (b.empty()) return std::nullopt;
  PacketSummary p;
  std::size_t header = 0;
  const std::uint8_t version = b[0] >> 4;
  if (version == 4) {
    if (b.size() < 20) return std::nullopt;
    const std::size_t ihl = std::size_t(b[0] & 0x0F) * 4;
    if (ihl != 20) return std::nullopt;  // fewer than 5 words, or options
    // Rejects the reserved bit, the more-fragments bit and a nonzero fragment offset.
    // Don't-fragment stays allowed: the bytes 40 00 pass, while 20 00 is a first fragment and
    // fails.
    if ((b[6] & 0x80) || (b[6] & 0x20) || (((b[6] & 0x1F) << 8) | b[7]) != 0) return std::nullopt;
    p.version = 4;
    p.protocol = b[9];
    p.src = v4_at(&b[12]);
    p.dst = v4_at(&b[16]);
    p.total_len = be16(&b[2]);
    p.ident = be16(&b[4]);
    header = 20;
  } else if (version == 6) {
    if (b.size() < 40) return std::nullopt;
    p.version = 6;
    p.total_len = std::uint32_t(be16(&b[4])) + 40;
    p.src = v6_at(&b[8]);
    p.dst = v6_at(&b[24]);
    std::uint8_t next = b[6];
    std::size_t off = 40;
    for (int walked = 0; walked < 8 && is_extension(next); ++walked) {
      if (next != 0 && next != 60) return std::nullopt;
      if (off + 2 > b.size()) return std::nullopt;
      // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes, of which 6 are
      // options, and 1 means 16.
      const std::size_t len = 8 * (std::size_t(b[off + 1]) + 1);
      if (off + len > b.size()) return std::nullopt;
      if (!options_allowed(b.subspan(off + 2, len - 2))) return std::nullopt;
      next = b[off];
      off += len;
    }
    // After eight headers the loop stops even if another follows; such a chain is refused rather
    // than read as a transport protocol.
    if (is_extension(next)) return std::nullopt;
    p.protocol = next;
    header = off;
  } else {
    return std::nullopt;
  }
  // Must precede the subtraction for payload_len below, which would wrap if the claimed total were
  // smaller than the header.
  if (header > p.total_len) return std::nullopt;
  if (truncation_allowed ? b.size() > p.total_len : b.size() != p.total_len) return std::nullopt;
  if ((p.version == 6 && p.protocol == kIcmp4) || (p.version == 4 && p.protocol == kIcmp6))
    return std::nullopt;
  p.payload = b.subspan(header);
  p.payload_len = p.total_len - std::uint32_t(header);
  return p;
}

bool Flow::expired(Instant now) const {
  const auto idle = now > last_seen ? now - last_seen : Instant::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(idle) >= idle_timeout(state);
}

// Keeps the newest packets of one direction, newest at index 0, with the oldest falling off the
// end. These records let accepts match an echo reply to its request and let pmtu_allowed recognise
// a quoted packet.
void Flow::record(const PacketSummary& packet, Direction direction) {
  if (packet.payload.size() < 8) return;
  auto& ring = rings[std::size_t(direction)];
  std::move_backward(ring.begin(), ring.end() - 1, ring.end());
  ring[0] = record_of(packet);
}

// Judges a packet against an existing flow and, for TCP, advances its state as a side effect. It
// therefore has to run once per packet, and check updates last_seen and the records only after it
// returns true.
bool Flow::accepts(const PacketSummary& packet, Direction direction) {
  const auto t = parse_transport(packet);
  if (!t) return false;
  const bool fwd = forward(*this, direction);
  if (t->kind == Kind::Udp) return state == FlowState::Datagram;
  if (t->kind == Kind::Echo) {
    if (state != FlowState::Datagram) return false;
    if (!t->echo_reply) return fwd;
    if (fwd) return false;
    // A reply needs a request with the same sequence number among those still recorded for the
    // other direction. Once that request has dropped out of the ring, its reply is refused.
    for (const auto& r : rings[std::size_t(opposite(direction))]) {
      if (r && be16(&r->transport[6]) == t->echo_seq) return true;
    }
    return false;
  }
  if (t->kind != Kind::Tcp) return false;
  const TcpSegment& s = t->tcp;

  // From the first FIN on, resp_next no longer holds a sequence number but a flag: 1 when the
  // responder's FIN has been seen, 0 when not. The position of that FIN is kept in resp_fin_end,
  // and init_next becomes the end of the opener's FIN.
  const auto established = [&] {
    if (s.syn) return false;
    if (s.fin) {
      if (fwd) {
        state = FlowState::TcpClosingInitFinSeen;
        init_next = s.end();
        resp_next = 0;
      } else {
        state = FlowState::TcpClosingInitFinPending;
        resp_next = 1;
        resp_fin_end = s.end();
      }
    }
    return true;
  };
  // Each side is held to its own FIN: data sent afterwards may only repeat what came before it,
  // and a repeated FIN must end at the same place. Segments without data, such as the last
  // acknowledgements, pass.
  const auto closing = [&] {
    if (s.syn) return false;
    const bool own_fin_seen = fwd ? state == FlowState::TcpClosingInitFinSeen : resp_next == 1;
    const std::uint32_t own_fin_end = fwd ? init_next : resp_fin_end;
    if (own_fin_seen && s.payload_len > 0 && !s.fin) {
      // The segment must end no later than the FIN it already sent (wrapping arithmetic).
      if (std::int32_t(s.end() - own_fin_end) > 0) return false;
    }
    if (s.fin) {
      if (own_fin_seen && s.end() != own_fin_end) return false;
      if (fwd) {
        state = FlowState::TcpClosingInitFinSeen;
        init_next = s.end();
      } else {
        resp_next = 1;
        resp_fin_end = s.end();
      }
    }
    return true;
  };

  // An exact repeat of the accepted SYN-ACK passes whatever the state, since the opener's final
  // ACK may have been lost after this filter saw it. It must come before the state checks, which
  // refuse a SYN.
  if (!fwd && synack_seen && s.syn && s.ack_flag && s.ack == synack_ack && s.end() == synack_end)
    return true;
  // During the handshake a reset has to fit the recorded numbers. A reset that is accepted makes
  // check remove the flow.
  if (s.rst) {
    switch (state) {
      case FlowState::TcpSynSent:
        return !fwd && s.ack_flag && s.ack == init_next;
      case FlowState::TcpSynAckSeen:
        return s.seq == (fwd ? init_next : resp_next) &&
               (!s.ack_flag || s.ack == (fwd ? resp_next : init_next));
      case FlowState::Datagram:
        return false;
      default:
        return true;
    }
  }
  if (!fwd) {
    switch (state) {
      case FlowState::TcpSynSent:
        // Only a SYN-ACK that acknowledges exactly the opener's SYN moves the flow on; init_next
        // still holds the end of that SYN.
        if (!(s.syn && s.ack_flag) || s.ack != init_next) return false;
        synack_seen = true;
        synack_ack = s.ack;
        synack_end = s.end();
        resp_next = s.end();
        state = FlowState::TcpSynAckSeen;
        return true;
      case FlowState::TcpEstablished:
        return established();
      case FlowState::TcpClosingInitFinPending:
      case FlowState::TcpClosingInitFinSeen:
        return closing();
      default:
        return false;
    }
  }
  if (s.ack_flag && !s.syn) {
    const bool exact = s.seq == init_next && s.ack == resp_next;
    if (exact && state == FlowState::TcpSynAckSeen) {
      state = FlowState::TcpEstablished;
      // The ACK that completes the handshake may already carry a FIN, so the same segment goes
      // through the established rules at once.
      return established();
    }
  }
  if (state == FlowState::TcpEstablished) return established();
  if (is_closing(state)) return closing();
  // While no SYN-ACK has come, the opener may only repeat its own SYN, recognised by its unchanged
  // end.
  if (!(s.ack_flag && !s.syn) && state == FlowState::TcpSynSent)
    return s.syn && !s.ack_flag && s.end() == init_next;
  return false;
}

// Hashes the contents behind the tuple pointer, not the pointer, so a view of a caller's tuple
// finds an equal stored key. In the first mix the source port, destination port and protocol
// occupy separate bits and do not overlap.
std::size_t FlowKeyHash::operator()(const FlowKeyView& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.peer);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const auto& t = *k.tuple;
  mix((std::size_t(t.src_port) << 24) ^ (std::size_t(t.dst_port) << 8) ^ t.protocol);
  mix(std::hash<std::string_view>{}({reinterpret_cast<const char*>(t.src.data()), t.src.size()}));
  mix(std::hash<std::string_view>{}({reinterpret_cast<const char*>(t.dst.data()), t.dst.size()}));
  return h;
}

// index_ maps a key to a position in flows_, and both must change together. A flow with a known
// key replaces the old one in place, so no key is held twice. The key is copied into the index
// before the flow is moved.
Flow& FlowTable::push_back(Flow flow) {
  if (auto it = index_.find(FlowKeyView{flow.peer, &flow.tuple}); it != index_.end()) {
    flows_[it->second] = std::move(flow);
    return flows_[it->second];
  }
  index_.emplace(FlowKey{flow.peer, flow.tuple}, flows_.size());
  flows_.push_back(std::move(flow));
  return flows_.back();
}

Flow* FlowTable::find(std::string_view peer, const model::netmap::PolicyTuple& tuple) {
  const auto it = index_.find(FlowKeyView{peer, &tuple});
  return it == index_.end() ? nullptr : &flows_[it->second];
}

void FlowTable::erase(std::string_view peer, const model::netmap::PolicyTuple& tuple) {
  if (const auto it = index_.find(FlowKeyView{peer, &tuple}); it != index_.end())
    erase_at(it->second);
}

// Fills the gap with the last flow, so erasing needs no shifting but does not keep the order. With
// five flows, erasing position 1 moves the flow at 4 there and sets its index entry to 1. The
// erased key leaves the index first, because it is read from the slot about to be overwritten.
// Pointers into the table are invalid afterwards.
void FlowTable::erase_at(std::size_t i) {
  index_.erase(index_.find(FlowKeyView{flows_[i].peer, &flows_[i].tuple}));
  if (i + 1 != flows_.size()) {
    flows_[i] = std::move(flows_.back());
    index_.find(FlowKeyView{flows_[i].peer, &flows_[i].tuple})->second = i;
  }
  flows_.pop_back();
}

void FlowTable::clear() {
  flows_.clear();
  index_.clear();
}

namespace {

bool any_contains(const PeerAddresses::Parsed& prefixes, const net::IpAddress& address) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const auto& p) { return wg_data::prefix_contains(p, address); });
}

}  // namespace

// Splits prefixes into single hosts, found by hash, and wider ones, which are scanned. parsed_
// takes the order of texts_, and find and taken_from search it by bisection, so that order must be
// ascending by id. Text that does not parse is skipped, but its peer keeps an entry.
PeerAddresses::PeerAddresses(PrefixMap texts) : texts_(std::move(texts)) {
  parsed_.reserve(texts_.size());
  for (const auto& [id, prefixes] : texts_) {
    Parsed parsed;
    for (const auto& text : prefixes) {
      const auto p = wg_data::parse_prefix(text);
      if (!p) continue;
      parsed.push_back(*p);
      const unsigned width = p->address.is_v4() ? 32 : 128;
      if (p->length == width) {
        // parsed_.size() is the position this peer will get when it is appended after the loop,
        // which is how taken_from recognises a peer's own entries.
        hosts_.emplace(key_of(p->address), parsed_.size());
      } else if (p->length < width) {  // a longer one matches nothing
        wide_.push_back({*p, parsed_.size()});
      }
    }
    parsed_.emplace_back(id, std::move(parsed));
  }
}

PeerAddresses::HostKey PeerAddresses::key_of(const net::IpAddress& address) {
  HostKey key;
  key.bytes[0] = address.is_v4() ? 4 : 6;
  std::memcpy(key.bytes.data() + 1, address.data(), address.size());
  return key;
}

std::size_t PeerAddresses::HostKeyHash::operator()(const HostKey& key) const {
  std::size_t h = 14695981039346656037ull;
  for (const auto b : key.bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

bool PeerAddresses::any_contains(const net::IpAddress& address) const {
  if (hosts_.contains(key_of(address))) return true;
  return std::any_of(wide_.begin(), wide_.end(),
                     [&](const Wide& w) { return wg_data::prefix_contains(w.prefix, address); });
}

bool PeerAddresses::taken_from(std::string_view peer, const net::IpAddress& address,
                               std::uint8_t length) const {
  const auto it = std::lower_bound(parsed_.begin(), parsed_.end(), peer,
                                   [](const auto& entry, std::string_view id) { return entry.first < id; });
  const std::size_t self = static_cast<std::size_t>(it - parsed_.begin());
  // For an unknown peer the search lands on a neighbour or the end, so self is only trusted when
  // the id matches; otherwise that neighbour would wrongly be exempt.
  const bool named = it != parsed_.end() && it->first == peer;
  // Another peer's own address as long as the route takes it whatever the ids: a route to it
  // would let the router speak with that peer's source address.
  const auto takes = [&](std::size_t other, std::uint8_t other_length) {
    if (named && other == self) return false;
    // For a route of length 16, another peer's /32 or /16 covering the address takes it, while a
    // /8 does not.
    return other_length >= length;
  };
  const std::uint8_t full = address.is_v4() ? 32 : 128;
  const auto [first, last] = hosts_.equal_range(key_of(address));
  for (auto h = first; h != last; ++h) {
    if (takes(h->second, full)) return true;
  }
  return std::any_of(wide_.begin(), wide_.end(), [&](const Wide& w) {
    return wg_data::prefix_contains(w.prefix, address) && takes(w.peer, w.prefix.length);
  });
}

const PeerAddresses::Parsed* PeerAddresses::find(std::string_view peer) const {
  const auto it = std::lower_bound(parsed_.begin(), parsed_.end(), peer,
                                   [](const auto& entry, std::string_view id) { return entry.first < id; });
  return it != parsed_.end() && it->first == peer ? &it->second : nullptr;
}

// Says whether peer may use remote as its address. The peer's own prefixes decide first. Otherwise
// a route it currently owns must cover the address, no other peer may hold it at least as
// specifically, and the route must be backed by a domain route or a served network. With no peer
// addresses known, nothing is owned.
bool owns_remote(const std::optional<PeerAddresses>& peer_addresses, const PrefixMap& route_owners,
                 const PrefixMap& peer_networks,
                 const std::set<std::string, std::less<>>& domain_route_peers,
                 std::string_view peer, const net::IpAddress& remote) {
  if (!peer_addresses || peer_addresses->empty()) return false;
  const auto* own = peer_addresses->find(peer);
  if (!own) return false;
  if (any_contains(*own, remote)) return true;
  const auto routes = route_owners.find(peer);
  if (routes == route_owners.end() || routes->second.empty()) return false;
  const auto networks = peer_networks.find(peer);
  for (const auto& route : routes->second) {
    const auto m = wg_data::ip_in_prefix(remote, route);
    if (!m.matched) continue;
    const std::uint8_t len = *m.length;
    if (peer_addresses->taken_from(peer, remote, len)) continue;
    if (len > 0 && domain_route_peers.contains(peer)) return true;
    if (networks != peer_networks.end()) {
      for (const auto& net : networks->second) {
        const auto n = wg_data::ip_in_prefix(remote, net);
        if (n.matched && (len > 0 || *n.length == 0)) return true;
      }
    }
  }
  return false;
}

void PolicyFilter::block() {
  blocked = true;
  policy = tl::unexpected(model::netmap::PolicyError::MissingAuthority);
  flows.clear();
  route_owners.clear();
  earliest_expiry_.reset();
}

// Flows are erased here rather than revoked, since the peer has lost the address itself. The
// remote end is the destination of a flow opened from here and the source of one opened by the
// peer. Addresses, networks and route owners must be updated before this runs.
void PolicyFilter::retire_unowned_flows() {
  flows.erase_if([&](const Flow& flow) {
    const auto& remote = flow.origin == FlowOrigin::Egress ? flow.tuple.dst : flow.tuple.src;
    return !owns_remote(peer_addresses, route_owners, peer_networks, domain_route_peers, flow.peer,
                        remote);
  });
}

// Walks the whole table, removes expired flows and recomputes the exact earliest expiry from the
// survivors; an empty table leaves it unset.
void PolicyFilter::sweep_expired(Instant now) {
  std::optional<Instant> earliest;
  flows.erase_if([&](const Flow& flow) {
    if (flow.expired(now)) return true;
    const Instant at = flow.last_seen + idle_timeout(flow.state);
    if (!earliest || at < *earliest) earliest = at;
    return false;
  });
  earliest_expiry_ = earliest;
}

bool PolicyFilter::serves(const net::IpAddress& address) const {
  if (!policy || address == policy->local_address || !names_network(route_rules, address))
    return false;
  // A peer's own address is reached through that peer, never through this device.
  if (peer_addresses && peer_addresses->any_contains(address)) return false;
  return true;
}

// Revokes flows that peers opened into served networks when the network or its rule is gone.
// install_authority lets these flows through its own policy pass, so this call is what decides
// them.
void PolicyFilter::recheck_routed_flows() {
  if (!policy) return;
  for (auto& flow : flows) {
    if (flow.revoked || flow.origin != FlowOrigin::Ingress ||
        flow.tuple.dst == policy->local_address)
      continue;
    if (!serves(flow.tuple.dst) || !route_allows(route_rules, flow.tuple)) flow.revoked = true;
  }
}

void PolicyFilter::note_expiry(Instant at) {
  if (!earliest_expiry_ || at < *earliest_expiry_) earliest_expiry_ = at;
}

bool PolicyFilter::insert_room(Instant now) {
  if (flows.size() < kMaxFlows) return true;
  // Refreshing a flow only moves its expiry later, so nothing can have expired before the
  // earliest expiry noted; a full table of live flows costs no walk per refused packet.
  if (earliest_expiry_ && now < *earliest_expiry_) return false;
  sweep_expired(now);
  return flows.size() < kMaxFlows;
}

// Passes an ICMP error only when the packet it quotes was recently seen in the opposite direction
// on a live flow of the same peer. The match covers the first eight transport bytes, total length
// and version, plus the identification for IPv4, as IPv6 has no such header field. The flow's
// timers and records stay untouched.
Verdict PolicyFilter::pmtu_allowed(std::string_view peer, const PacketSummary& outer,
                                   const PacketSummary& quoted, Direction direction, Instant now) {
  // The error goes back to whoever sent the quoted packet, so its destination must be the quoted
  // source.
  if (quoted.src != outer.dst) return Verdict::Drop;
  const Direction qdir = opposite(direction);
  const auto qt = quoted_tuple(quoted);
  const auto rq = reversed(qt);
  const PacketRecord rec = record_of(quoted);
  for (const auto* key : {&qt, &rq}) {
    const Flow* flow = flows.find(peer, *key);
    if (!flow) continue;
    const bool origin_is_qdir = std::uint8_t(flow->origin) == std::uint8_t(qdir);
    // A flow is stored as its opener saw it, so either orientation may be found; the one found
    // must also agree with who opened the flow.
    if (flow->tuple != (origin_is_qdir ? qt : rq)) continue;
    if (flow->revoked || flow->expired(now)) continue;
    for (const auto& r : flow->rings[std::size_t(qdir)]) {
      if (!r) continue;
      if (r->transport == rec.transport && r->total_len == rec.total_len &&
          r->version == rec.version && (rec.version != 4 || r->ident == rec.ident))
        return Verdict::Pass;
    }
  }
  return Verdict::Drop;
}

// Order matters: parsing and address ownership come before the flow lookup, so an existing flow
// cannot carry a packet whose remote address the peer no longer holds. Expired, replaced and
// revoked flows are settled next, then a live flow judges the packet, and only without one may a
// new flow open.
Verdict PolicyFilter::check(std::string_view peer, std::span<const std::uint8_t> packet,
                            Direction direction, Instant now) {
  if (blocked || !policy) return Verdict::Drop;
  const auto summary = ip_payload(packet, false);
  if (!summary) return Verdict::Drop;
  const bool egress = direction == Direction::Egress;
  const auto& remote = egress ? summary->dst : summary->src;
  const auto& local = egress ? summary->src : summary->dst;
  const auto t = parse_transport(*summary);
  if (!t) return Verdict::Drop;
  // Traffic for a network this device routes has a served address on the local side.
  const bool routed = local != policy->local_address;
  if (routed && !serves(local)) return Verdict::Drop;
  if (!owns_remote(peer_addresses, route_owners, peer_networks, domain_route_peers, peer, remote))
    return Verdict::Drop;
  // Peers open flows into served networks as the routed-traffic rules allow; hosts there only
  // answer them.
  const auto inbound_allowed = [&](const model::netmap::PolicyTuple& tuple) {
    return routed ? route_allows(route_rules, tuple) : control::allows(*policy, tuple, 0);
  };

  if (t->kind == Kind::Pmtu) {
    // parse_transport has ensured the eight ICMP header bytes, so the subspan is in range; the
    // quoted packet behind them may be cut short.
    const auto quoted = ip_payload(summary->payload.subspan(8), true);
    if (!quoted || !quoted_usable(*quoted, summary->version)) return Verdict::Drop;
    // A closed port says so of a datagram only (a stream gets a reset).
    const auto b = summary->payload;
    if (is_port_unreachable(summary->version == 4, b[0], b[1]) && quoted->protocol != kUdp)
      return Verdict::Drop;
    return pmtu_allowed(peer, *summary, *quoted, direction, now);
  }

  const auto tuple = tuple_of(*summary, *t);
  Flow* flow = flows.find(peer, tuple);
  if (!flow) flow = flows.find(peer, reversed(tuple));
  const auto forget = [&] {
    // The tuple is copied because the flow it belongs to disappears during the erase. Clearing the
    // pointer matters as well, since the slot may then hold another flow.
    flows.erase(flow->peer, model::netmap::PolicyTuple(flow->tuple));
    flow = nullptr;
  };
  if (flow && flow->expired(now)) forget();

  const bool opening = t->kind == Kind::Tcp && t->tcp.syn && !t->tcp.ack_flag;
  if (opening) {
    // An inbound SYN must satisfy the current rules even when a flow with the same tuple exists.
    if (!egress && !inbound_allowed(tuple)) return Verdict::Drop;
    // Keeps the flow only for a repeat of the very SYN that opened it. Any other opening SYN, for
    // instance when a port pair is used again, drops the old state so that a fresh flow can start.
    if (flow && !(!flow->revoked && forward(*flow, direction) &&
                  flow->state == FlowState::TcpSynSent && flow->init_next == t->tcp.end()))
      forget();
  }

  if (flow && flow->revoked) {
    // Only the opener may restart a revoked flow, with a datagram or echo request that the current
    // rules allow. A revoked TCP flow needs a new SYN, which was handled above.
    const bool restart =
        forward(*flow, direction) &&
        (egress ? !routed && control::allows(*policy, tuple, 1) : inbound_allowed(tuple)) &&
        (t->kind == Kind::Udp || (t->kind == Kind::Echo && !t->echo_reply));
    if (!restart) {
      // Refreshing the revoked entry keeps it in the table while packets still arrive. If it
      // expired, a local UDP answer on a revoked inbound flow would find no flow and could open a
      // new outbound one, which needs no rule match.
      flow->last_seen = now;
      return Verdict::Drop;
    }
    forget();
  }

  if (flow) {
    if (!flow->accepts(*summary, direction)) return Verdict::Drop;
    flow->last_seen = now;
    flow->record(*summary, direction);
    if (t->kind == Kind::Tcp && t->tcp.rst) {
      forget();
    } else {
      // A FIN can cut the timeout from 10800 to 240 seconds, so the bound has to be lowered here;
      // otherwise insert_room could refuse new flows although some have already expired.
      note_expiry(now + idle_timeout(flow->state));
    }
    return Verdict::Pass;
  }

  // A new outbound exchange from this device's own address needs no rule, whereas hosts in served
  // networks may not open one. Inbound traffic needs a matching rule.
  if (egress ? routed : !inbound_allowed(tuple)) return Verdict::Drop;
  if (t->kind == Kind::Other) return Verdict::Pass;
  // Datagram and echo flows keep the default state of Flow, which has to be Datagram for accepts
  // to take their later packets.
  Flow fresh;
  if (t->kind == Kind::Tcp) {
    if (!opening) return Verdict::Drop;
    fresh.state = FlowState::TcpSynSent;
    fresh.init_next = t->tcp.end();
  } else if (t->kind == Kind::Echo && t->echo_reply) {
    return Verdict::Drop;
  }
  if (!insert_room(now)) return Verdict::Drop;
  fresh.peer = std::string(peer);
  fresh.tuple = tuple;
  fresh.origin = egress ? FlowOrigin::Egress : FlowOrigin::Ingress;
  fresh.last_seen = now;
  // Remembered so that install_authority can tell the flows a rule allowed, which must still match
  // one after a policy change, from those that only need the local source address.
  fresh.outbound_allowed = egress && control::allows(*policy, tuple, 1);
  // The opening packet is recorded too, so that the reply to a first echo request, or an ICMP
  // error about the first packet, can be matched.
  fresh.record(*summary, direction);
  note_expiry(now + idle_timeout(fresh.state));
  flows.push_back(std::move(fresh));
  return Verdict::Pass;
}

// Gives only the active flag and the flow count, so peer ids and addresses do not reach the log
// through it.
std::string log_form(const PolicyFilter& value) {
  return "PolicyFilter { active: " + std::string(value.active() ? "true" : "false") +
         ", flow_count: " + std::to_string(value.flows.size()) + ", .. }";
}

}  // namespace orvane::virarov::dataplane::policy_filter
