/*
 * Carries DNS queries over TCP connections run by an in-process stack, one connection per request
 * id. Starting a request only opens the socket and stores the length-prefixed query; poll does the
 * rest: it feeds queued packets to the stack, steps each connection, gathers results and outgoing
 * packets, and last removes finished connections. An entry stays in the connection table until its
 * result is reported and its socket has wound down, so poll must be called repeatedly with the
 * current time for a request to advance.
 */
#include "core/virarov/dataplane/dns/dns_tcp.h"

#include <algorithm>
#include <array>

#include "core/virarov/dataplane/dns/ns_group_resolver.h"

namespace orvane::virarov::dataplane::dns_tcp {

std::string_view to_text(TunnelDnsError e) {
  switch (e) {
    case TunnelDnsError::DuplicateRequest:
      return "duplicate dns tcp request";
    case TunnelDnsError::TableFull:
      return "dns tcp table full";
    case TunnelDnsError::UnsupportedAddressFamily:
      return "dns tcp unsupported address family";
    case TunnelDnsError::InvalidEndpoint:
      return "dns tcp invalid endpoint";
    case TunnelDnsError::InvalidQuery:
      return "dns tcp invalid query";
    case TunnelDnsError::QueryTooLarge:
      return "dns tcp query too large";
    case TunnelDnsError::Timeout:
      return "dns tcp timeout";
    case TunnelDnsError::Reset:
      return "dns tcp reset";
    case TunnelDnsError::UnexpectedEof:
      return "dns tcp unexpected eof";
    case TunnelDnsError::InvalidResponse:
      return "dns tcp invalid response";
    case TunnelDnsError::Cancelled:
      return "dns tcp cancelled";
  }
  return "dns tcp error";
}

// The port seed comes from the operating system here; the other constructor takes it as an
// argument, which makes the choice of local ports repeatable.
TunnelDnsTcp::TunnelDnsTcp(const Ipv4& local, std::uint64_t seed)
    : TunnelDnsTcp(local, seed, ns_group_resolver::os_random64()) {}

TunnelDnsTcp::TunnelDnsTcp(const Ipv4& local, std::uint64_t seed, std::uint64_t port_seed)
    : local_(local), stack_(local, seed), port_state_(port_seed) {}

std::optional<std::uint16_t> TunnelDnsTcp::alloc_port() {
  // One draw picks where to start; a used port moves on to the next free one.
  constexpr std::size_t kRange = std::size_t{kLastLocalPort} - kFirstLocalPort + 1;
  const std::size_t start = static_cast<std::size_t>(tcp::splitmix(port_state_) % kRange);
  for (std::size_t i = 0; i < kPortCandidates; ++i) {
    // The modulo wraps the search: a start at the last port of the range tries the first port
    // next.
    const auto candidate = static_cast<std::uint16_t>(kFirstLocalPort + (start + i) % kRange);
    // A port counts as used while its connection is in the table, even a cancelled or closing one,
    // and whichever server it goes to.
    const bool used = std::any_of(conns_.begin(), conns_.end(),
                                  [&](const auto& e) { return e.second.local_port == candidate; });
    if (!used) return candidate;
  }
  return std::nullopt;
}

std::optional<TunnelDnsError> TunnelDnsTcp::start(std::uint64_t id, const std::string& peer,
                                                  const net::SocketAddress& server,
                                                  std::span<const std::uint8_t> query,
                                                  DnsInstant now,
                                                  std::chrono::nanoseconds time_left) {
  if (conns_.contains(id)) return TunnelDnsError::DuplicateRequest;
  if (!server.ip.is_v4()) return TunnelDnsError::UnsupportedAddressFamily;
  if (query.size() > kMaxQuery) return TunnelDnsError::QueryTooLarge;
  const Ipv4 addr = server.ip.v4_octets();
  if (server.port == 0 || addr == Ipv4{} || (addr[0] >= 224 && addr[0] <= 239))
    return TunnelDnsError::InvalidEndpoint;
  auto parsed = dns::Message::parse(query);
  if (!parsed || parsed->header.qr || parsed->questions.size() != 1)
    return TunnelDnsError::InvalidQuery;
  // Connections still closing after their answer do not count towards the limit, so they keep no
  // new request out.
  const auto unanswered = static_cast<std::size_t>(std::count_if(
      conns_.begin(), conns_.end(), [](const auto& e) { return !e.second.answered; }));
  if (unanswered >= kMaxConnections) return TunnelDnsError::TableFull;
  auto port = alloc_port();
  if (!port) return TunnelDnsError::TableFull;
  tcp::Options options;  // 65,537-byte receive and 4,096-byte send buffers, hop limit 64
  auto socket = stack_.connect(addr, server.port, *port, now, options);
  if (!socket) return TunnelDnsError::InvalidEndpoint;
  Conn c;
  c.peer = peer;
  // DNS over TCP puts a two-byte, big-endian length before the message: a 300-byte query starts
  // with 0x01 0x2C.
  c.outgoing.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  c.outgoing.push_back(static_cast<std::uint8_t>(query.size()));
  c.outgoing.insert(c.outgoing.end(), query.begin(), query.end());
  c.deadline = now + time_left;
  c.question = parsed->questions.front();
  c.query_id = parsed->header.id;
  c.opcode = parsed->header.opcode;
  c.socket = *socket;
  c.server = addr;
  c.server_port = server.port;
  c.local_port = *port;
  endpoints_[{addr, server.port, *port}] = id;
  conns_.emplace(id, std::move(c));
  return std::nullopt;
}

std::optional<std::uint64_t> TunnelDnsTcp::endpoint(const Ipv4& server, std::uint16_t server_port,
                                                    std::uint16_t local_port) const {
  auto it = endpoints_.find({server, server_port, local_port});
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

// The pointer leads into the table entry, so it must not be kept across a poll, which may erase
// that entry.
const std::string* TunnelDnsTcp::peer_of(std::uint64_t id) const {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : &it->second.peer;
}

void TunnelDnsTcp::cancel(std::uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  // The endpoint goes at once, so lookups no longer find this request. The table entry stays,
  // because poll still needs it to report the result and to find the peer for a packet the abort
  // may leave behind.
  endpoints_.erase({c.server, c.server_port, c.local_port});
  c.cancelled = true;
  if (!c.reported && !c.answered) c.result = TunnelDnsError::Cancelled;
  stack_.abort(c.socket);
}

void TunnelDnsTcp::poll_stack(DnsInstant now) {
  while (!rx_.empty()) {
    stack_.input(rx_.front(), now);
    rx_.pop_front();
  }
  stack_.poll(now);
}

void TunnelDnsTcp::step(Conn& c, DnsInstant now) {
  // The deadline is tested before any reading, so a request stepped at its deadline fails even if
  // its answer is already waiting in the socket.
  if (!c.reported && !c.answered && now >= c.deadline) {
    stack_.abort(c.socket);
    fail(c, TunnelDnsError::Timeout);
  }
  if (c.answered || c.cancelled || c.result) return;
  const tcp::State state = stack_.state(c.socket);
  if (!c.outgoing.empty() && (state == tcp::State::Established || state == tcp::State::CloseWait) &&
      stack_.send_room(c.socket) > 0) {
    auto sent = stack_.send(c.socket, c.outgoing, now);
    if (!sent) return fail(c, TunnelDnsError::Reset);
    // The stack may take only part of the query; the rest stays queued for the next poll.
    c.outgoing.erase(c.outgoing.begin(), c.outgoing.begin() + static_cast<long>(*sent));
  }
  if (stack_.recv_available(c.socket) > 0) {
    std::array<std::uint8_t, kReadChunk> buf;
    auto got = stack_.recv(c.socket, buf, now);
    if (!got) {
      return fail(c, got.error() == tcp::Error::Finished ? TunnelDnsError::UnexpectedEof
                                                         : TunnelDnsError::Reset);
    }
    c.incoming.insert(c.incoming.end(), buf.begin(), buf.begin() + static_cast<long>(*got));
  }
  if (c.incoming.size() >= 2) {
    const std::size_t len = (std::size_t{c.incoming[0]} << 8) | c.incoming[1];
    if (len == 0) {
      stack_.abort(c.socket);
      return fail(c, TunnelDnsError::InvalidResponse);
    }
    // TCP may split the message anywhere: a length of 300 needs 302 bytes, gathered over as many
    // polls as it takes before the deadline.
    if (c.incoming.size() >= len + 2) {
      Bytes answer(c.incoming.begin() + 2, c.incoming.begin() + 2 + static_cast<long>(len));
      c.incoming.erase(c.incoming.begin(), c.incoming.begin() + 2 + static_cast<long>(len));
      auto parsed = dns::Message::parse(answer);
      if (!parsed || !dns_packet::answers(*parsed, c.query_id, c.opcode, c.question)) {
        stack_.abort(c.socket);
        return fail(c, TunnelDnsError::InvalidResponse);
      }
      c.answered = true;
      c.outgoing.clear();
      stack_.close(c.socket, now);
      c.result = std::move(answer);
      return;
    }
  }
  // A step reads at most kReadChunk bytes, so a server that answers and closes at once may leave
  // data unread here. The end of the connection becomes an error only when nothing is left to read
  // and the bytes gathered make no whole answer.
  if (!c.result && stack_.recv_available(c.socket) == 0) {
    switch (stack_.state(c.socket)) {
      case tcp::State::CloseWait:
      case tcp::State::Closing:
      case tcp::State::LastAck:
      case tcp::State::TimeWait:
        return fail(c, TunnelDnsError::UnexpectedEof);
      case tcp::State::Closed:
        return fail(c, TunnelDnsError::Reset);
      default:
        break;
    }
  }
}

TcpOutput TunnelDnsTcp::poll(DnsInstant now) {
  TcpOutput out;
  poll_stack(now);
  for (auto& [id, c] : conns_) {
    step(c, now);
    if (!c.reported && c.result) {
      c.reported = true;
      out.results.emplace_back(id, *c.result);
    }
  }
  // This second run lets the stack turn the sends, closes and aborts of this round into packets
  // before they are collected below.
  stack_.poll(now);
  while (auto p = stack_.take_transmit()) {
    const auto& b = *p;
    if (b.size() < 20 || (b[0] >> 4) != 4) continue;
    const std::size_t ihl = std::size_t{b[0] & 0x0Fu} * 4;
    if (ihl < 20 || ihl > b.size() || b[9] != 6 || (b[6] & 0x3F) != 0 || b[7] != 0) continue;
    if (b.size() - ihl < 20 || !std::equal(local_.begin(), local_.end(), b.begin() + 12)) continue;
    Ipv4 dst;
    std::copy(b.begin() + 16, b.begin() + 20, dst.begin());
    const auto sport = static_cast<std::uint16_t>((b[ihl] << 8) | b[ihl + 1]);
    const auto dport = static_cast<std::uint16_t>((b[ihl + 2] << 8) | b[ihl + 3]);
    // The search goes through the table and not endpoints_, since cancel has already erased its
    // request there while a reset for it may be leaving now. A packet that matches no connection
    // is dropped.
    for (const auto& [id, c] : conns_) {
      if (c.server == dst && c.server_port == dport && c.local_port == sport) {
        out.packets.emplace_back(c.peer, std::move(*p));
        break;
      }
    }
  }
  for (auto it = conns_.begin(); it != conns_.end();) {
    const Conn& c = it->second;
    const tcp::State s = stack_.state(c.socket);
    // Removal comes after the packets are collected, as they find their peer through these
    // entries. An unanswered connection need not sit out TimeWait, while an answered one keeps its
    // entry and local port until Closed.
    if (c.reported && (s == tcp::State::Closed || (!c.answered && s == tcp::State::TimeWait))) {
      endpoints_.erase({c.server, c.server_port, c.local_port});
      stack_.remove(c.socket);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace orvane::virarov::dataplane::dns_tcp
