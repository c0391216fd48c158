// DNS over TCP through the tunnel: when a group server's UDP answer through the tunnel comes
// back truncated, the query is repeated over a user-space TCP connection from the tunnel source
// address. Packets from the peer are queued for the stack; the stack's packets go to the peer
// by the egress path. Everything runs at the instants the caller passes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "lib/net/address.h"
#include "lib/tcp/stack.h"

namespace orvane::virarov::dataplane::dns_tcp {

using dns_packet::Bytes;
using dns_packet::Ipv4;

// Exchanges not yet answered. An answered one stays only for its orderly close and holds no
// place: a server that keeps its side open must not use the places up.
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::uint16_t kFirstLocalPort = 61000;
inline constexpr std::uint16_t kLastLocalPort = 64999;
inline constexpr std::size_t kPortCandidates = 4000;
inline constexpr std::size_t kMaxQuery = 4094;  // with its 2-byte prefix it fills the send buffer
inline constexpr std::size_t kReadChunk = 2048;

enum class TunnelDnsError {
  DuplicateRequest,
  TableFull,
  UnsupportedAddressFamily,
  InvalidEndpoint,
  InvalidQuery,
  QueryTooLarge,
  Timeout,
  Reset,
  UnexpectedEof,
  InvalidResponse,
  Cancelled,
};
std::string_view to_text(TunnelDnsError e);

using TcpResult = std::variant<Bytes, TunnelDnsError>;

struct TcpOutput {
  std::vector<std::pair<std::string, Bytes>> packets;  // (peer, IPv4 packet) to send in order
  std::vector<std::pair<std::uint64_t, TcpResult>> results;
};

class TunnelDnsTcp {
 public:
  // `seed` drives the stack's sequence numbers; the local ports take a seed of their own from
  // the system's random source, so what a name server sees of one tells nothing of the other.
  TunnelDnsTcp(const Ipv4& local, std::uint64_t seed);
  // Both seeds given, for tests that replay a port sequence.
  TunnelDnsTcp(const Ipv4& local, std::uint64_t seed, std::uint64_t port_seed);

  std::optional<TunnelDnsError> start(std::uint64_t id, const std::string& peer,
                                      const net::SocketAddress& server,
                                      std::span<const std::uint8_t> query, DnsInstant now,
                                      std::chrono::nanoseconds time_left);
  std::optional<std::uint16_t> alloc_port();
  TcpOutput poll(DnsInstant now);
  void cancel(std::uint64_t id);
  // The id of the connection for (server address, server port, local port), if its endpoint is
  // still live.
  std::optional<std::uint64_t> endpoint(const Ipv4& server, std::uint16_t server_port,
                                        std::uint16_t local_port) const;
  const std::string* peer_of(std::uint64_t id) const;
  // Queues a copy of a packet for the stack.
  void intake(std::span<const std::uint8_t> packet) {
    rx_.emplace_back(packet.begin(), packet.end());
  }
  const Ipv4& local() const { return local_; }
  std::size_t connection_count() const { return conns_.size(); }

 private:
  struct Conn {
    std::string peer;
    Bytes outgoing;
    Bytes incoming;
    std::optional<TcpResult> result;
    DnsInstant deadline{};
    dns::Question question;
    std::uint16_t query_id = 0;
    std::uint8_t opcode = 0;
    tcp::Handle socket = 0;
    Ipv4 server{};
    std::uint16_t server_port = 0;
    std::uint16_t local_port = 0;
    bool answered = false;
    bool cancelled = false;
    bool reported = false;
  };
  using Endpoint = std::tuple<Ipv4, std::uint16_t, std::uint16_t>;

  void step(Conn& c, DnsInstant now);
  void fail(Conn& c, TunnelDnsError e) {
    endpoints_.erase({c.server, c.server_port, c.local_port});
    if (!c.result) c.result = e;
  }
  void poll_stack(DnsInstant now);

  Ipv4 local_;
  tcp::Stack stack_;
  std::deque<Bytes> rx_;
  std::map<std::uint64_t, Conn> conns_;
  std::map<Endpoint, std::uint64_t> endpoints_;
  // Local ports are drawn at random from the range, so an off-path sender cannot guess the
  // next one; never seeded from the stack's seed.
  std::uint64_t port_state_;
};

}  // namespace orvane::virarov::dataplane::dns_tcp
