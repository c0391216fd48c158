// A TCP over IPv4 on an in-memory packet device, driven by explicit instants.
// Packets for the stack are handed to `input`; packets it produces are taken with
// `take_transmit`. Nothing runs by itself: `poll` sends what is due and runs the timers.
// Connections: active open with MSS, passive open on listening ports (bounded in total and per
// remote address; a SYN past either bound is answered with a RST), retransmission with back-off, reassembly of out-of-order
// data within the receive window (merged, so it never holds more than the receive buffer), flow
// control, orderly close (FIN) with FIN-WAIT-2 and TIME-WAIT limits, abort (RST).
// No window scaling: the advertised window is at most 65,535 bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tcp {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Ipv4 = std::array<std::uint8_t, 4>;

// Open connections. One we have closed no longer counts: it only waits for the peer's end or
// its timers, and a peer that keeps its side open must not hold a place for ever. Those closing
// have a bound of their own.
inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kMaxClosing = 1024;
inline constexpr std::size_t kMtu = 1500;

enum class State {
  Closed,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait
};
const char* to_text(State s);

enum class Error {
  TableFull,        // 32 open connections, or too many closing ones, exist
  InvalidEndpoint,  // port 0, address 0.0.0.0 or multicast
  PortInUse,        // a connection with that local port and remote endpoint exists
  UnknownSocket,
  InvalidState,  // the connection is in no state for the call
  Finished,      // the peer has finished sending and everything was read
  Reset,         // the peer reset the connection
  TimedOut,      // retransmissions were exhausted
};
const char* to_text(Error e);

struct Options {
  std::size_t rx_buffer = 65537;
  std::size_t tx_buffer = 4096;
  std::uint8_t ttl = 64;
  std::chrono::milliseconds initial_rto{1000};
  std::chrono::milliseconds min_rto{200};
  std::chrono::milliseconds max_rto{60000};
  int max_retransmissions = 8;
  std::chrono::milliseconds time_wait{60000};
  // How long FIN-WAIT-2 waits for the peer's FIN once ours is acknowledged.
  std::chrono::milliseconds fin_wait_2{60000};
};

using Handle = std::uint32_t;

// A listening port's bounds: connections not yet closed by either side count, half-open ones
// (SYN-RECEIVED) included, so a flood of SYNs from one address holds at most its own share.
struct ListenOptions {
  std::size_t max_connections = 32;
  std::size_t max_per_remote = 8;
  Options connection;  // for every connection the port accepts
};

// The next draw of a splitmix64 generator whose state is `s`: the stack's initial sequence
// numbers and IP ids come from one, seeded by its owner.
std::uint64_t splitmix(std::uint64_t& s);

class Stack {
 public:
  Stack(Ipv4 local, std::uint64_t seed);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Starts an active open; the SYN goes out at once.
  tl::expected<Handle, Error> connect(Ipv4 remote, std::uint16_t remote_port,
                                      std::uint16_t local_port, Instant now,
                                      const Options& options = {});
  // Takes SYNs for `port`; the connections they open are handed out by `accept` once
  // established. Listening again on a port replaces its bounds.
  tl::expected<void, Error> listen(std::uint16_t port, const ListenOptions& options);
  // A connection opened by a peer and established since the last call, if any.
  std::optional<Handle> accept();
  // The remote end of a connection.
  std::optional<std::pair<Ipv4, std::uint16_t>> remote(Handle h) const;
  // Queues up to the free send-buffer space; returns the bytes taken.
  tl::expected<std::size_t, Error> send(Handle h, std::span<const std::uint8_t> data, Instant now);
  // Reads received bytes in order. Finished once the peer's FIN was read past.
  tl::expected<std::size_t, Error> recv(Handle h, std::span<std::uint8_t> out, Instant now);
  std::size_t send_room(Handle h) const;
  std::size_t recv_available(Handle h) const;
  // Bytes received ahead of a gap, held until it fills.
  std::size_t out_of_order_bytes(Handle h) const;
  // Orderly close: a FIN follows the queued data.
  void close(Handle h, Instant now);
  // Abort: a RST goes out (unless closed) and the connection is closed at once.
  void abort(Handle h);
  // Forgets the connection entirely.
  void remove(Handle h);
  State state(Handle h) const;
  // Why a connection closed without an orderly end (reset or time-out), if it did.
  std::optional<Error> failure(Handle h) const;
  std::size_t connection_count() const { return conns_.size(); }

  // An IPv4 packet from the device. Bad or foreign packets are dropped (an unknown
  // connection gets a RST, as the protocol asks).
  void input(std::span<const std::uint8_t> packet, Instant now);
  // Sends what is due and runs retransmission, FIN-WAIT-2 and TIME-WAIT timers.
  void poll(Instant now);
  std::optional<std::vector<std::uint8_t>> take_transmit();
  // When `poll` next has something to do, if anything.
  std::optional<Instant> next_deadline() const;

  struct Conn;

 private:
  void output(Conn& c, Instant now);
  void emit(const Conn& c, std::uint8_t flags, std::uint32_t seq,
            std::span<const std::uint8_t> payload, bool with_mss = false);
  void emit_rst(Ipv4 dst, std::uint16_t dport, std::uint16_t sport, std::uint32_t seq,
                std::uint32_t ack, bool with_ack);
  void segment(Conn& c, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t wnd,
               std::span<const std::uint8_t> payload, std::optional<std::uint16_t> mss,
               Instant now);
  void enter_closed(Conn& c, std::optional<Error> why);
  void first_rtt_sample(Conn& c, Instant now);
  void accept_syn(Ipv4 src, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                  std::uint32_t wnd, std::optional<std::uint16_t> mss, Instant now);
  Conn* find(Handle h);
  const Conn* find(Handle h) const;

  Ipv4 local_;
  std::uint64_t rng_;
  std::uint16_t ip_id_ = 0;
  Handle next_handle_ = 1;
  std::map<Handle, std::unique_ptr<Conn>> conns_;
  std::map<std::uint16_t, ListenOptions> listeners_;
  std::deque<std::vector<std::uint8_t>> tx_;
};

}  // namespace tcp
