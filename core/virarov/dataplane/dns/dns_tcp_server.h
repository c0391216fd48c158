// DNS over TCP at the tunnel resolver's address (RFC 7766 framing: a 2-byte length before each
// message). Connections from the device's programs are terminated by an in-memory TCP stack;
// each whole query is handed out, and the caller takes it through the same path as a UDP query
// so every rule that applies to one applies to the other. Everything is bounded: connections in
// total and per client, the size of a query, the queries one connection may have unanswered and
// send at all, and how long a connection may sit without finishing a query or being answered.
// No I/O happens here: the caller writes the packets `poll` returns to the virtual interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "lib/tcp/stack.h"

namespace orvane::virarov::dataplane::dns_tcp_server {

using dns_packet::Bytes;
using dns_packet::Ipv4;

// Every program of the device speaks from its one tunnel address, so a bound reached does not
// refuse the newcomer: the connection idle longest (no query unanswered) gives way to it, and
// only when every one waits for an answer is the newcomer refused. One program holding idle
// connections therefore never shuts the others out.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxPerClient = 16;
// A query is one question and perhaps an OPT record: far below this.
inline constexpr std::size_t kMaxQuery = 4096;
// What one connection may have asked and not yet been answered; it reads no further until an
// answer goes out, so a client that pipelines more is slowed, not refused.
inline constexpr std::size_t kMaxInFlight = 4;
// Queries one connection may send; it is closed once the last of them is answered.
inline constexpr std::size_t kMaxQueriesPerConnection = 64;
// With nothing unanswered, a connection must finish its next query within this.
inline constexpr auto kIdle = std::chrono::seconds(10);
// With a query unanswered: longer than any cell holds a query before it answers SERVFAIL.
inline constexpr auto kAnswerWait = std::chrono::seconds(20);
// The EDNS payload size a query taken over TCP carries on through the UDP path: an answer as
// large as one datagram may hold, so nothing on the way cuts what the client can take.
inline constexpr std::uint16_t kTcpPayload = 65507;

// Why a connection was ended by us.
enum class Refusal {
  LengthPastLimit,  // a length prefix of 0 or past kMaxQuery
  NotAQuery,        // a message that is not one well-formed query
  TimedOut,         // idle, too slow to send its query, or never read its answer
  Closing,          // the address stopped being the resolver's
  Displaced,        // idle longest when a newcomer needed its place
  Full,             // a newcomer past a bound while every other connection waits for an answer
};
const char* to_text(Refusal r);

struct Query {
  std::uint64_t key = 0;
  Ipv4 client{};
  std::uint16_t client_port = 0;
  Bytes message;  // as the client sent it
};

struct Output {
  std::vector<Bytes> packets;  // to the virtual interface, in order
  std::vector<Query> queries;
  std::vector<std::pair<Ipv4, Refusal>> refused;
};

// The query with its EDNS payload size raised to kTcpPayload (an OPT record added when it has
// none), and whether it had one. Absent when the message cannot be walked.
std::optional<std::pair<Bytes, bool>> with_tcp_payload(std::span<const std::uint8_t> query);
// The query with its EDNS payload size lowered to `limit` where it is larger (an answer larger
// than the tunnel's MTU would come in fragments); absent when it needs no change or cannot be
// walked.
std::optional<Bytes> with_payload_at_most(std::span<const std::uint8_t> query,
                                          std::uint16_t limit);
// What the interceptor lets a router answer over UDP: within the tunnel's 1280-byte MTU.
inline constexpr std::uint16_t kRouterPayload = 1232;
// The answer without its OPT record when that is the message's last record (the client sent
// none, so it gets none); otherwise the answer as it stands.
Bytes without_trailing_opt(std::span<const std::uint8_t> answer);

class DnsTcpServer {
 public:
  DnsTcpServer(const Ipv4& address, std::uint64_t seed);

  const Ipv4& address() const { return address_; }
  // A TCP packet to the address (any shape: the stack checks it and answers what it must).
  void input(std::span<const std::uint8_t> packet, DnsInstant now);
  Output poll(DnsInstant now);
  // The answer for `key`, whole; false when its connection is gone.
  bool answer(std::uint64_t key, std::span<const std::uint8_t> message, DnsInstant now);
  // Every connection ended with a RST (the address is no longer the resolver's).
  Output shut(DnsInstant now);
  std::optional<DnsInstant> next_deadline() const;
  std::size_t connection_count() const { return conns_.size(); }
  std::size_t in_flight() const { return owner_.size(); }
  // Whether the connection that sent the query `key` still waits for its answer.
  bool waiting(std::uint64_t key) const { return owner_.contains(key); }
  // Whether `poll` has something to send at once (answers queued since the last poll).
  bool output_due() const { return output_due_; }

 private:
  struct Conn {
    Ipv4 client{};
    std::uint16_t port = 0;
    Bytes in;
    std::deque<Bytes> out;  // framed answers not yet in the stack's send buffer
    std::size_t out_at = 0;
    std::set<std::uint64_t> unanswered;
    std::size_t queries = 0;
    DnsInstant deadline{};
    bool peer_done = false;
    bool closing = false;  // closed by us after its last answer
  };
  void step(tcp::Handle h, Conn& c, DnsInstant now, Output& out);
  void refuse(tcp::Handle h, Conn& c, Refusal why, Output& out);
  void drain(Output& out);
  // Keeps the bounds once `fresh` was accepted: the idle connection of the same client (or, past
  // the total, of any) whose deadline comes first gives way; with none idle, `fresh` does.
  void make_room(tcp::Handle fresh, Output& out);

  Ipv4 address_;
  tcp::Stack stack_;
  std::map<tcp::Handle, Conn> conns_;
  std::vector<tcp::Handle> closing_;  // closed by us in order, waiting for the stack to finish
  std::map<std::uint64_t, tcp::Handle> owner_;
  std::uint64_t next_key_ = 1;
  bool output_due_ = false;
};

}  // namespace orvane::virarov::dataplane::dns_tcp_server
