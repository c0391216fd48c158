/*
 * A userspace TCP endpoint over raw IPv4 packets, with no threads or clock of its own: callers
 * pass in packets and the current time. input() parses and checks a packet, finds its connection
 * and runs the state machine; send(), recv(), close() and poll() change the same per-connection
 * record. These paths end in output(), which decides from the sequence numbers what may go out and
 * queues finished packets in tx_. After such calls the caller drains take_transmit(), and it calls
 * poll() again by the time next_deadline() gives. A connection that ends stays in conns_ as
 * Closed, so its buffered data and failure can still be read until it is removed.
 */
#include "lib/tcp/stack.h"

#include <algorithm>
#include <cstring>

namespace tcp {

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
constexpr std::uint16_t kDefaultMss = 536;
// 40 is the 20-byte IPv4 header plus the 20-byte TCP header, both without options, so a full
// segment just fits the MTU.
constexpr std::uint16_t kOurMss = kMtu - 40;

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Sequence-number comparisons modulo 2^32.
bool lt(std::uint32_t a, std::uint32_t b) {
  // The unsigned difference read as signed gives the right order across the wrap as long as the
  // two are less than 2^31 apart: a = 0xFFFFFFF0 and b = 0x10 give -32, so a comes first.
  return static_cast<std::int32_t>(a - b) < 0;
}
bool le(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{get16(p)} << 16) | get16(p + 2);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// Adds big-endian 16-bit words to acc without folding, so sums can be chained. An odd last byte
// counts as the high half of a word padded with zero, which is why only the last chained piece may
// have an odd length.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
  if (n & 1) acc += std::uint32_t{p[n - 1]} << 8;
  return acc;
}
// One pass can leave a new carry: 0x1FFFF becomes 0x10000 and only then 1, hence the loop. The
// result is the complement, so summing data that already contains its correct checksum gives 0.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}
// The pseudo-header that the TCP checksum also covers: both addresses, protocol number 6 and the
// TCP length. It ties a segment to its addresses although they lie outside the TCP header.
std::uint32_t pseudo(const std::uint8_t* src, const std::uint8_t* dst, std::size_t tcp_len) {
  return sum16(src, 4) + sum16(dst, 4) + 6 + static_cast<std::uint32_t>(tcp_len);
}

// Keeps the pieces as disjoint runs: a piece joins every run it overlaps or touches. Each piece
// lies within the window when stored, and the window's right edge never moves left, so the runs
// together never hold more than the receive buffer.
void store_out_of_order(std::map<std::uint64_t, std::vector<std::uint8_t>>& runs, std::uint64_t off,
                        std::span<const std::uint8_t> data) {
  std::uint64_t lo = off, hi = off + data.size();
  // upper_bound finds the first run that starts after the piece, so only the run just before it
  // can also reach the piece. With runs 10..20 and 30..40 (ends exclusive), a piece 18..30 starts
  // at the first run, touches the second, and leaves one run 10..40.
  auto first = runs.upper_bound(lo);
  if (first != runs.begin()) {
    auto before = std::prev(first);
    if (before->first + before->second.size() >= lo) first = before;
  }
  auto last = first;
  for (; last != runs.end() && last->first <= hi; ++last) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->first + last->second.size());
  }
  // One run that already spans the merged range means the piece added nothing, so a repeated
  // segment costs no allocation or copy.
  if (first != last && first->first == lo && first->first + first->second.size() == hi &&
      std::next(first) == last)
    return;  // a piece already held whole
  std::vector<std::uint8_t> run(hi - lo);
  for (auto it = first; it != last; ++it)
    std::copy(it->second.begin(), it->second.end(),
              run.begin() + static_cast<long>(it->first - lo));
  // Copied last, so where the piece overlaps held runs the newer bytes win. The runs and the piece
  // together cover the whole range, with no gap left at zero.
  std::copy(data.begin(), data.end(), run.begin() + static_cast<long>(off - lo));
  runs.erase(first, last);
  runs.emplace(lo, std::move(run));
}

}  // namespace

// Advances the state s and returns a mixed copy of it. Initial sequence numbers and the first IP
// identification are drawn from here, so the same seed and the same calls give the same values.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Everything known about one connection. In sequence space snd_una <= snd_nxt, and sndbuf[0] has
// sequence number snd_base. SYN and FIN each take a sequence number but no place in the buffers,
// which explains the adjustments by one throughout.
struct Stack::Conn {
  Options opt;
  Ipv4 remote{};
  std::uint16_t rport = 0, lport = 0;
  State state = State::Closed;
  std::optional<Error> failure;

  std::uint32_t iss = 0, snd_una = 0, snd_nxt = 0, snd_wnd = 0;
  std::uint16_t peer_mss = kDefaultMss;
  std::deque<std::uint8_t> sndbuf;  // unacknowledged and unsent data, from snd_base
  // Starts at iss + 1, past the SYN, and moves only by acknowledged data bytes. Once our FIN is
  // acknowledged, snd_una is therefore one ahead of it.
  std::uint32_t snd_base = 0;
  // fin_queued records that close() was called; fin_sent says that snd_nxt currently counts the
  // FIN, and it is cleared again when poll() goes back to resend.
  bool fin_queued = false, fin_sent = false;
  int dupacks = 0;

  std::uint32_t rcv_nxt = 0;
  // Moves together with rcv_nxt for data but is 64 bits wide, so the keys of ooo keep their order
  // after the 32-bit sequence numbers wrap. The peer's FIN advances rcv_nxt alone.
  std::uint64_t rcv_off = 0;  // stream offset of rcv_nxt
  std::deque<std::uint8_t> rcvbuf;
  std::map<std::uint64_t, std::vector<std::uint8_t>> ooo;  // disjoint runs by stream offset
  std::optional<std::uint64_t> fin_at;                     // stream offset of the peer's FIN
  bool fin_received = false;
  bool ack_due = false;
  bool passive = false;   // opened by the peer's SYN on a listening port
  bool accepted = false;  // handed out by accept
  // The window last advertised in a segment with ACK; recv() compares it with the present one to
  // see whether the peer needs an update.
  std::uint16_t last_wnd = 0;

  // Covers retransmission and also the probing of a closed window. Empty means that neither is
  // pending.
  std::optional<Instant> rto_at;
  nanoseconds rto{};
  int retries = 0;
  std::optional<nanoseconds> srtt;
  nanoseconds rttvar{};
  // One segment is timed at a time; the sample is taken when an acknowledgement reaches this
  // sequence number.
  std::optional<std::pair<std::uint32_t, Instant>> timing;  // seq that ends the timed segment
  std::optional<Instant> linger_until;                      // the end of FIN-WAIT-2 or TIME-WAIT

  std::size_t in_flight() const { return snd_nxt - snd_una; }
  // Bytes in sndbuf past snd_nxt. With snd_base 1000, 500 bytes buffered and snd_nxt 1300, 200 are
  // unsent. With everything and the FIN sent, snd_nxt is 1501, and taking the FIN off gives 500
  // sent and 0 unsent. Not meaningful before the SYN has gone out, when snd_nxt is still below
  // snd_base.
  std::size_t unsent() const {
    std::size_t sent = snd_nxt - snd_base;
    if (fin_sent) --sent;
    return sndbuf.size() > sent ? sndbuf.size() - sent : 0;
  }
  // Free space in the receive buffer, capped at what the 16-bit field holds, as no window scaling
  // is negotiated. Out-of-order bytes are not subtracted: they occupy space inside the window
  // already offered.
  std::uint16_t window() const {
    std::size_t held = rcvbuf.size();
    std::size_t room = opt.rx_buffer > held ? opt.rx_buffer - held : 0;
    return static_cast<std::uint16_t>(std::min<std::size_t>(room, 65535));
  }
  bool synchronized() const { return state != State::Closed && state != State::SynSent; }
  // Closed by us and not yet ended: waiting only for the peer's end or a timer.
  bool closing() const { return fin_queued && state != State::Closed; }
};

const char* to_text(State s) {
  switch (s) {
    case State::Closed:
      return "CLOSED";
    case State::SynSent:
      return "SYN-SENT";
    case State::SynReceived:
      return "SYN-RECEIVED";
    case State::Established:
      return "ESTABLISHED";
    case State::FinWait1:
      return "FIN-WAIT-1";
    case State::FinWait2:
      return "FIN-WAIT-2";
    case State::CloseWait:
      return "CLOSE-WAIT";
    case State::Closing:
      return "CLOSING";
    case State::LastAck:
      return "LAST-ACK";
    case State::TimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

const char* to_text(Error e) {
  switch (e) {
    case Error::TableFull:
      return "tcp connection table full";
    case Error::InvalidEndpoint:
      return "tcp invalid endpoint";
    case Error::PortInUse:
      return "tcp port in use";
    case Error::UnknownSocket:
      return "tcp unknown socket";
    case Error::InvalidState:
      return "tcp connection in wrong state";
    case Error::Finished:
      return "tcp peer finished sending";
    case Error::Reset:
      return "tcp connection reset";
    case Error::TimedOut:
      return "tcp connection timed out";
  }
  return "tcp error";
}

Stack::Stack(Ipv4 local, std::uint64_t seed) : local_(local), rng_(seed) {
  ip_id_ = static_cast<std::uint16_t>(splitmix(rng_));
}
// Defined here, where Conn is a complete type, because unique_ptr needs that to delete it.
Stack::~Stack() = default;

// Gives nullptr for an unknown or removed handle. The pointer stays good while other connections
// come and go, since each Conn has its own heap allocation.
Stack::Conn* Stack::find(Handle h) {
  auto it = conns_.find(h);
  return it == conns_.end() ? nullptr : it->second.get();
}
const Stack::Conn* Stack::find(Handle h) const {
  auto it = conns_.find(h);
  return it == conns_.end() ? nullptr : it->second.get();
}

tl::expected<Handle, Error> Stack::connect(Ipv4 remote, std::uint16_t rport, std::uint16_t lport,
                                           Instant now, const Options& options) {
  const auto closing = static_cast<std::size_t>(std::count_if(
      conns_.begin(), conns_.end(), [](const auto& e) { return e.second->closing(); }));
  // Connections that are closing have a limit of their own and do not use up the ordinary one. A
  // Closed connection is not closing, so it still counts as ordinary until it is removed.
  if (conns_.size() - closing >= kMaxConnections || closing >= kMaxClosing)
    return tl::unexpected(Error::TableFull);
  bool unusable = remote == Ipv4{0, 0, 0, 0} || (remote[0] >= 224 && remote[0] <= 239) ||
                  remote == Ipv4{255, 255, 255, 255};
  if (rport == 0 || lport == 0 || unusable) return tl::unexpected(Error::InvalidEndpoint);
  // The address and both ports together must be unique among connections that are not Closed,
  // because input() finds a connection by them. The same local port may serve different remotes.
  for (const auto& [h, c] : conns_)
    if (c->state != State::Closed && c->lport == lport && c->rport == rport && c->remote == remote)
      return tl::unexpected(Error::PortInUse);
  auto c = std::make_unique<Conn>();
  c->opt = options;
  c->remote = remote;
  c->rport = rport;
  c->lport = lport;
  c->state = State::SynSent;
  c->iss = static_cast<std::uint32_t>(splitmix(rng_));
  c->snd_una = c->snd_nxt = c->iss;
  // The SYN takes sequence number iss, so the first data byte is iss + 1.
  c->snd_base = c->iss + 1;
  c->rto = duration_cast<nanoseconds>(options.initial_rto);
  Handle h = next_handle_++;
  // Taken before the move; the object itself does not move when its owner goes into the map.
  Conn& ref = *c;
  conns_.emplace(h, std::move(c));
  // snd_nxt still equals iss, which makes output() send the SYN and start its timer.
  output(ref, now);
  return h;
}

tl::expected<void, Error> Stack::listen(std::uint16_t port, const ListenOptions& options) {
  if (port == 0) return tl::unexpected(Error::InvalidEndpoint);
  // Listening again on a port replaces its options. Connections already opened there keep the copy
  // they were given; the limits apply from the next SYN.
  listeners_[port] = options;
  return {};
}

std::optional<Handle> Stack::accept() {
  // One that ended before anyone took it is forgotten here: it has no owner to remove it.
  std::erase_if(conns_, [](const auto& e) {
    return e.second->passive && !e.second->accepted && e.second->state == State::Closed;
  });
  for (auto& [h, c] : conns_) {
    if (!c->passive || c->accepted) continue;
    // A connection is handed out only once its handshake is complete. One whose peer has already
    // finished sending, in CLOSE-WAIT, still qualifies, so its data can be read.
    if (c->state == State::SynReceived || c->state == State::Closed) continue;
    c->accepted = true;
    return h;
  }
  return std::nullopt;
}

std::optional<std::pair<Ipv4, std::uint16_t>> Stack::remote(Handle h) const {
  const Conn* c = find(h);
  if (!c) return std::nullopt;
  return std::pair{c->remote, c->rport};
}

// The handshake's round trip, where its SYN was timed, is the connection's first RTT sample
// (RFC 6298 2.2); the retransmission timer stops either way.
void Stack::first_rtt_sample(Conn& c, Instant now) {
  if (c.timing) {
    auto r = now - c.timing->second;
    c.srtt = r;
    c.rttvar = r / 2;
    // A first round trip of 100 ms gives rttvar 50 ms and a timeout of 100 + 4 * 50 = 300 ms
    // before the clamp. The 1 ms floor keeps a margin above srtt when the variation is close to
    // zero.
    c.rto = std::clamp(*c.srtt + std::max<nanoseconds>(4 * c.rttvar, std::chrono::milliseconds(1)),
                       duration_cast<nanoseconds>(c.opt.min_rto),
                       duration_cast<nanoseconds>(c.opt.max_rto));
    c.timing.reset();
  }
  c.rto_at.reset();
}

void Stack::accept_syn(Ipv4 src, std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                       std::uint32_t wnd, std::optional<std::uint16_t> mss, Instant now) {
  // at() throws for an unknown port; input() calls this only after finding dport among the
  // listeners.
  const auto& listener = listeners_.at(dport);
  std::size_t on_port = 0, from_remote = 0, closing = 0;
  for (const auto& [h, c] : conns_) {
    // Closing connections are counted across the whole stack, whichever side opened them, and use
    // up neither the port's limit nor the remote's.
    if (c->closing()) {
      ++closing;
      continue;
    }
    if (!c->passive || c->lport != dport || c->state == State::Closed) continue;
    ++on_port;
    if (c->remote == src) ++from_remote;
  }
  // First octets from 224 up are multicast, reserved and broadcast, which cannot be one peer. This
  // check comes before the refusal below, so no reset is sent to such an address.
  const bool unusable = src == Ipv4{0, 0, 0, 0} || (src[0] >= 224) || sport == 0;
  if (unusable) return;
  // Refused out loud: the peer's program learns at once rather than after its retries.
  if (on_port >= listener.max_connections || from_remote >= listener.max_per_remote ||
      closing >= kMaxClosing) {
    // The SYN takes one sequence number, so seq + 1 acknowledges it; a peer in SYN-SENT heeds a
    // reset only if it acknowledges its SYN.
    emit_rst(src, sport, dport, 0, seq + 1, true);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->opt = listener.connection;
  c->remote = src;
  c->rport = sport;
  c->lport = dport;
  c->passive = true;
  c->state = State::SynReceived;
  c->iss = static_cast<std::uint32_t>(splitmix(rng_));
  c->snd_una = c->snd_nxt = c->iss;
  c->snd_base = c->iss + 1;
  // Covers the SYN alone. Data carried on the SYN is not kept, and the peer sends it again because
  // it was not acknowledged.
  c->rcv_nxt = seq + 1;
  c->snd_wnd = wnd;
  c->peer_mss = std::max(mss.value_or(kDefaultMss), kDefaultMss);
  c->rto = duration_cast<nanoseconds>(c->opt.initial_rto);
  Conn& ref = *c;
  conns_.emplace(next_handle_++, std::move(c));
  output(ref, now);
}

tl::expected<std::size_t, Error> Stack::send(Handle h, std::span<const std::uint8_t> data,
                                             Instant now) {
  Conn* c = find(h);
  if (!c) return tl::unexpected(Error::UnknownSocket);
  if (c->failure) return tl::unexpected(*c->failure);
  if (c->state != State::Established && c->state != State::CloseWait)
    return tl::unexpected(Error::InvalidState);
  // Takes only what fits. A full buffer gives 0, which is not an error: the caller tries again
  // once acknowledgements have made room.
  std::size_t n = std::min(data.size(), send_room(h));
  c->sndbuf.insert(c->sndbuf.end(), data.begin(), data.begin() + static_cast<long>(n));
  output(*c, now);
  return n;
}

tl::expected<std::size_t, Error> Stack::recv(Handle h, std::span<std::uint8_t> out, Instant now) {
  Conn* c = find(h);
  if (!c) return tl::unexpected(Error::UnknownSocket);
  // The order matters: buffered bytes are delivered first, even after a reset, then the peer's end
  // of stream, then a failure. Plain 0 means nothing has arrived yet and the connection is still
  // open.
  if (c->rcvbuf.empty()) {
    if (c->fin_received) return tl::unexpected(Error::Finished);
    if (c->failure) return tl::unexpected(*c->failure);
    if (c->state == State::Closed) return tl::unexpected(Error::InvalidState);
    return 0;
  }
  std::size_t n = std::min(out.size(), c->rcvbuf.size());
  std::copy_n(c->rcvbuf.begin(), n, out.begin());
  c->rcvbuf.erase(c->rcvbuf.begin(), c->rcvbuf.begin() + static_cast<long>(n));
  // Tell the peer when a window it may have found closed opens again.
  if (c->synchronized() && c->last_wnd < c->peer_mss && c->window() >= c->peer_mss)
    c->ack_due = true;
  // Sends the window update if one became due. With a peer MSS of 1460 and a last advertised
  // window of 0, reading 1000 bytes sends nothing; once 1460 bytes are free the peer is told.
  output(*c, now);
  return n;
}

std::size_t Stack::send_room(Handle h) const {
  const Conn* c = find(h);
  // Also keeps the subtraction below from wrapping. An unknown handle gives 0, just like a full
  // buffer.
  if (!c || c->sndbuf.size() >= c->opt.tx_buffer) return 0;
  return c->opt.tx_buffer - c->sndbuf.size();
}

std::size_t Stack::recv_available(Handle h) const {
  const Conn* c = find(h);
  return c ? c->rcvbuf.size() : 0;
}

std::size_t Stack::out_of_order_bytes(Handle h) const {
  const Conn* c = find(h);
  std::size_t n = 0;
  if (c)
    for (const auto& [off, bytes] : c->ooo) n += bytes.size();
  return n;
}

// Ends our sending side in order: data already accepted by send() still goes out before the FIN,
// and receiving goes on until the peer finishes. Closing again, or closing an ended connection,
// does nothing.
void Stack::close(Handle h, Instant now) {
  Conn* c = find(h);
  if (!c) return;
  switch (c->state) {
    case State::SynSent:
      // No reply has come from the peer, so nothing is sent, and no failure is recorded as this
      // end was asked for.
      enter_closed(*c, std::nullopt);
      return;
    case State::SynReceived:
      // Nothing was exchanged yet: the peer learns at once.
      emit_rst(c->remote, c->rport, c->lport, c->snd_nxt, c->rcv_nxt, true);
      enter_closed(*c, std::nullopt);
      return;
    case State::Established:
      c->state = State::FinWait1;
      break;
    case State::CloseWait:
      c->state = State::LastAck;
      break;
    default:
      return;
  }
  c->fin_queued = true;
  output(*c, now);
}

// Ends the connection at once. Data not yet sent is given up, since output() sends nothing for a
// Closed connection, but received bytes stay readable until remove().
void Stack::abort(Handle h) {
  Conn* c = find(h);
  if (!c) return;
  if (c->synchronized() && c->state != State::TimeWait)
    emit_rst(c->remote, c->rport, c->lport, c->snd_nxt, c->rcv_nxt, true);
  enter_closed(*c, std::nullopt);
}

// Tells the peer nothing; later segments from it are handled as belonging to no connection. Call
// close() or abort() first if the peer should know.
void Stack::remove(Handle h) {
  conns_.erase(h);
}

State Stack::state(Handle h) const {
  const Conn* c = find(h);
  return c ? c->state : State::Closed;
}

std::optional<Error> Stack::failure(Handle h) const {
  const Conn* c = find(h);
  return c ? c->failure : std::nullopt;
}

// Keeps the record and its buffers and stops the timers, so next_deadline() no longer reports this
// connection. The first failure recorded is the one kept.
void Stack::enter_closed(Conn& c, std::optional<Error> why) {
  c.state = State::Closed;
  if (why && !c.failure) c.failure = why;
  c.rto_at.reset();
  c.linger_until.reset();
  c.ack_due = false;
}

// Builds one complete IPv4 packet and queues it. It leaves the connection's sequence state alone;
// callers advance snd_nxt themselves.
void Stack::segment(Conn& c, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                    std::uint16_t wnd, std::span<const std::uint8_t> payload,
                    std::optional<std::uint16_t> mss, Instant) {
  std::size_t tcp_len = 20 + (mss ? 4 : 0) + payload.size();
  // Zero-filled, which the checksums rely on: both checksum fields must be 0 while they are
  // summed, and the urgent pointer stays 0.
  std::vector<std::uint8_t> p(20 + tcp_len);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  put16(&p[4], ip_id_++);
  put16(&p[6], 0x4000);  // don't fragment
  p[8] = c.opt.ttl;
  p[9] = 6;
  std::memcpy(&p[12], local_.data(), 4);
  std::memcpy(&p[16], c.remote.data(), 4);
  // Comes after the other IP header fields are written, since the sum covers them.
  put16(&p[10], fold(sum16(p.data(), 20)));
  std::uint8_t* t = &p[20];
  put16(t, c.lport);
  put16(t + 2, c.rport);
  put32(t + 4, seq);
  put32(t + 8, ack);
  // The header length in 32-bit words goes in the upper four bits: 20 bytes give 0x50, and 24 with
  // the MSS option give 0x60.
  t[12] = static_cast<std::uint8_t>(((mss ? 24 : 20) / 4) << 4);
  t[13] = flags;
  put16(t + 14, wnd);
  if (mss) {
    t[20] = 2;
    t[21] = 4;
    put16(t + 22, *mss);
  }
  if (!payload.empty()) std::memcpy(t + tcp_len - payload.size(), payload.data(), payload.size());
  // Must come last, as it covers the whole TCP header, the option and the payload.
  put16(t + 16, fold(sum16(t, tcp_len, pseudo(&p[12], &p[16], tcp_len))));
  tx_.push_back(std::move(p));
}

void Stack::emit(const Conn& cc, std::uint8_t flags, std::uint32_t seq,
                 std::span<const std::uint8_t> payload, bool with_mss) {
  Conn& c = const_cast<Conn&>(cc);
  std::uint16_t wnd = c.window();
  std::uint32_t ack = (flags & kAck) ? c.rcv_nxt : 0;
  segment(c, flags, seq, ack, wnd, payload,
          with_mss ? std::optional<std::uint16_t>(kOurMss) : std::nullopt, Instant{});
  // Any segment with ACK carries the newest rcv_nxt and window, so it settles a due
  // acknowledgement. Data going out thus saves a separate empty one.
  if (flags & kAck) {
    c.last_wnd = wnd;
    c.ack_due = false;
  }
}

// dst and dport are the peer's and sport is ours, so input() passes its src, sport and dport in
// that order. It works without a connection: the temporary Conn supplies only the addressing and
// default options.
void Stack::emit_rst(Ipv4 dst, std::uint16_t dport, std::uint16_t sport, std::uint32_t seq,
                     std::uint32_t ack, bool with_ack) {
  Conn tmp;
  tmp.remote = dst;
  tmp.rport = dport;
  tmp.lport = sport;
  segment(tmp, static_cast<std::uint8_t>(kRst | (with_ack ? kAck : 0)), seq, with_ack ? ack : 0, 0,
          {}, std::nullopt, Instant{});
}

// Sends whatever the state, the queued data and the peer's window allow, and may be called at any
// time: with nothing to do it sends nothing. To resend, callers move snd_nxt back and call it
// again.
void Stack::output(Conn& c, Instant now) {
  auto arm = [&] {
    // A running timer is left alone, so a stream of new segments cannot keep putting off the
    // resend of the oldest one.
    if (!c.rto_at) c.rto_at = now + c.rto;
  };
  if (c.state == State::SynSent || c.state == State::SynReceived) {
    // Equal only before the SYN has been sent or after a caller has rewound it for a resend.
    // Otherwise the SYN is on its way and there is nothing to do but wait.
    if (c.snd_nxt == c.iss) {
      emit(c, c.state == State::SynSent ? kSyn : static_cast<std::uint8_t>(kSyn | kAck), c.iss,
           {}, true);
      c.snd_nxt = c.iss + 1;
      if (!c.timing) c.timing = {{c.snd_nxt, now}};
      arm();
    }
    return;
  }
  if (c.state == State::Closed || c.state == State::TimeWait) {
    // In TIME-WAIT only acknowledgements go out, such as for a FIN the peer has sent again.
    if (c.ack_due && c.state == State::TimeWait) emit(c, kAck, c.snd_nxt, {});
    return;
  }
  std::uint32_t mss = std::min<std::uint32_t>(c.peer_mss, kOurMss);
  while (c.unsent() > 0) {
    std::uint32_t window_end = c.snd_una + c.snd_wnd;
    if (!lt(c.snd_nxt, window_end)) {
      // A closed window: probe it with one byte when nothing else is in flight.
      if (c.in_flight() == 0) arm();
      break;
    }
    // With snd_una 1000, a window of 4000 and snd_nxt 4500, the window ends at 5000, so at most
    // 500 bytes go out even if the MSS is 1460.
    std::size_t len = std::min<std::size_t>({mss, c.unsent(), window_end - c.snd_nxt});
    if (len == 0) break;  // a segment with neither data nor a flag would not advance
    std::size_t off = c.snd_nxt - c.snd_base;
    // A deque is not contiguous, so the bytes are copied out before they can be passed as a span.
    std::vector<std::uint8_t> data(c.sndbuf.begin() + static_cast<long>(off),
                                   c.sndbuf.begin() + static_cast<long>(off + len));
    emit(c, kAck | kPsh, c.snd_nxt, data);
    c.snd_nxt += static_cast<std::uint32_t>(len);
    if (!c.timing) c.timing = {{c.snd_nxt, now}};
    arm();
  }
  // The FIN takes the sequence number after the last data byte, so it waits until nothing is
  // unsent. A closed window with data still queued therefore holds it back too.
  if (c.fin_queued && !c.fin_sent && c.unsent() == 0) {
    emit(c, kFin | kAck, c.snd_nxt, {});
    c.snd_nxt += 1;
    c.fin_sent = true;
    arm();
  }
  // Reached with ack_due still set only if neither data nor a FIN carried the acknowledgement
  // above.
  if (c.ack_due) emit(c, kAck, c.snd_nxt, {});
}

// Runs the timers that have expired, then gives each remaining connection a chance to send. Ended
// connections are only marked Closed, so the map does not change during the loop.
void Stack::poll(Instant now) {
  for (auto& [h, cp] : conns_) {
    Conn& c = *cp;
    if (c.linger_until && now >= *c.linger_until) {
      enter_closed(c, std::nullopt);
      continue;
    }
    if (c.rto_at && now >= *c.rto_at) {
      c.rto_at.reset();
      // With max_retransmissions at 5, five expiries resend and the sixth gives up. An
      // acknowledgement of something new sets the count back to 0.
      if (++c.retries > c.opt.max_retransmissions) {
        // In SYN-SENT the peer has not answered, so there is no connection on its side to reset.
        if (c.synchronized()) emit_rst(c.remote, c.rport, c.lport, c.snd_nxt, c.rcv_nxt, true);
        enter_closed(c, Error::TimedOut);
        continue;
      }
      // Doubles the wait on each expiry up to max_rto, for example 1 s, 2 s, 4 s. The longer value
      // stays in use until a new round-trip sample replaces it.
      c.rto = std::min(c.rto * 2, duration_cast<nanoseconds>(c.opt.max_rto));
      c.timing.reset();  // Karn: no samples from retransmitted segments
      if (c.state == State::SynSent || c.state == State::SynReceived) {
        // Makes output() below send the SYN or SYN-ACK again.
        c.snd_nxt = c.iss;
      } else if (c.in_flight() > 0) {
        // Go back to the oldest unacknowledged byte.
        c.snd_nxt = c.snd_una;
        // snd_nxt no longer counts the FIN, so the flag must agree, or unsent() would take off one
        // byte too many and the FIN would not be sent again.
        c.fin_sent = false;
      } else if (c.unsent() > 0 && c.snd_wnd == 0) {
        std::vector<std::uint8_t> probe{c.sndbuf[c.snd_nxt - c.snd_base]};
        emit(c, kAck, c.snd_nxt, probe);
        // The continue skips output(), so the timer for the next probe is set here, with the
        // doubled timeout.
        c.rto_at = now + c.rto;
        continue;
      }
    }
    output(c, now);
  }
}

// Hands out queued packets in the order they were built; call it until it returns nullopt.
std::optional<std::vector<std::uint8_t>> Stack::take_transmit() {
  if (tx_.empty()) return std::nullopt;
  auto p = std::move(tx_.front());
  tx_.pop_front();
  return p;
}

// The earliest timer of any connection, or nullopt when none is running. It may already lie in the
// past, which means poll() is due now.
std::optional<Instant> Stack::next_deadline() const {
  std::optional<Instant> best;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const auto& [h, c] : conns_) {
    consider(c->rto_at);
    consider(c->linger_until);
  }
  return best;
}

void Stack::input(std::span<const std::uint8_t> pkt, Instant now) {
  // IPv4 header checks.
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return;
  std::size_t ihl = (pkt[0] & 0xF) * 4u;
  std::size_t total = get16(&pkt[2]);
  // The packet may be longer than its total length, as with link-layer padding; the surplus is
  // ignored because later sizes derive from total.
  if (ihl < 20 || total < ihl || total > pkt.size() || pkt[9] != 6) return;
  // The mask takes the more-fragments bit and the 13-bit offset but leaves out don't-fragment,
  // which is allowed.
  if ((get16(&pkt[6]) & 0x3FFF) != 0) return;  // fragments are not reassembled
  if (std::memcmp(&pkt[16], local_.data(), 4) != 0) return;
  const std::uint8_t* t = &pkt[ihl];
  std::size_t tcp_len = total - ihl;
  if (tcp_len < 20) return;
  std::size_t doff = (t[12] >> 4) * 4u;
  if (doff < 20 || doff > tcp_len) return;
  // The sum includes the checksum field itself, so an intact segment folds to 0.
  if (fold(sum16(t, tcp_len, pseudo(&pkt[12], &pkt[16], tcp_len))) != 0) return;

  Ipv4 src;
  std::memcpy(src.data(), &pkt[12], 4);
  std::uint16_t sport = get16(t), dport = get16(t + 2);
  std::uint32_t seq = get32(t + 4), ack = get32(t + 8);
  std::uint8_t flags = t[13];
  std::uint32_t wnd = get16(t + 14);
  std::span<const std::uint8_t> data(t + doff, tcp_len - doff);
  std::optional<std::uint16_t> mss;
  for (std::size_t i = 20; i < doff;) {
    std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // An option length below 2 would not cover its own kind and length bytes, and 0 would keep the
    // loop in place for ever. A malformed option ends the option parsing, but the segment is still
    // used.
    if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff) break;
    if (kind == 2 && t[i + 1] == 4) mss = get16(t + i + 2);
    i += t[i + 1];
  }

  // At most one connection can match: connect() refuses a duplicate, and a SYN opens a new one
  // only when none is found here. Closed ones are passed over, so their addressing can be used
  // again.
  Conn* found = nullptr;
  for (auto& [h, c] : conns_)
    if (c->state != State::Closed && c->remote == src && c->rport == sport && c->lport == dport)
      found = c.get();
  if (!found) {
    // A reset is not answered with a reset, or two ends could go on resetting each other.
    if (flags & kRst) return;
    if ((flags & (kSyn | kAck | kFin)) == kSyn && listeners_.contains(dport)) {
      accept_syn(src, sport, dport, seq, wnd, mss, now);
      return;
    }
    if (flags & kAck) {
      // The reset takes its sequence number from the peer's own acknowledgement, which is where
      // the peer expects our next byte.
      emit_rst(src, sport, dport, ack, 0, false);
    } else {
      // Without an ACK to quote, the reset acknowledges all the segment occupied. SYN and FIN
      // count one each, so a bare SYN with seq 1000 is answered with ack 1001.
      std::uint32_t len = static_cast<std::uint32_t>(data.size()) + ((flags & kSyn) ? 1 : 0) +
                          ((flags & kFin) ? 1 : 0);
      emit_rst(src, sport, dport, 0, seq + len, true);
    }
    return;
  }
  Conn& c = *found;

  if (c.state == State::SynSent) {
    // Only the SYN has been sent, so iss + 1 is the one acknowledgement that can belong to this
    // attempt.
    bool ack_ok = (flags & kAck) && ack == c.iss + 1;
    if ((flags & kAck) && !ack_ok) {
      // An acknowledgement of something else comes from an older connection. The peer is reset,
      // while our attempt goes on and its timer will send the SYN again.
      if (!(flags & kRst)) emit_rst(src, sport, dport, ack, 0, false);
      return;
    }
    if (flags & kRst) {
      if (ack_ok) enter_closed(c, Error::Reset);
      return;
    }
    if (!(flags & kSyn) || !ack_ok) return;  // a client does not take part in simultaneous open
    c.rcv_nxt = seq + 1;
    c.snd_una = ack;
    c.snd_wnd = wnd;
    // An MSS below the IPv4 minimum (0 included) would make segments too small to carry data.
    c.peer_mss = std::max(mss.value_or(kDefaultMss), kDefaultMss);
    c.state = State::Established;
    c.retries = 0;
    first_rtt_sample(c, now);
    // The final ACK of the handshake, sent by output() just below. Data on the SYN-ACK is not
    // taken and stays unacknowledged.
    c.ack_due = true;
    output(c, now);
    return;
  }

  if (c.state == State::SynReceived) {
    if (flags & kRst) {
      if (seq == c.rcv_nxt) enter_closed(c, Error::Reset);
      return;
    }
    if (flags & kSyn) {
      // The peer's SYN again: our SYN-ACK was lost, so it goes again.
      if (!(flags & kAck) && seq + 1 == c.rcv_nxt) {
        // Rewinding to iss makes output() build the SYN-ACK again at once, without waiting for the
        // timer.
        c.snd_nxt = c.iss;
        output(c, now);
      }
      return;
    }
    if (!(flags & kAck)) return;
    if (ack != c.iss + 1) {
      emit_rst(src, sport, dport, ack, 0, false);
      return;
    }
    c.snd_una = ack;
    c.snd_wnd = wnd;
    c.state = State::Established;
    c.retries = 0;
    first_rtt_sample(c, now);
    // Data or a FIN riding on the handshake's last ACK is taken below.
  }

  // Acceptability of the segment against the receive window.
  std::uint32_t seg_len = static_cast<std::uint32_t>(data.size()) + ((flags & kFin) ? 1 : 0);
  // At least 1, so that with a closed window a segment at exactly rcv_nxt still passes and its
  // acknowledgement and window are used; none of its data is stored.
  std::uint32_t rwnd = std::max<std::uint32_t>(c.window(), 1);
  // A segment passes if its last byte is not old and its first lies before the window's end. With
  // rcv_nxt 1000, 150 bytes from 900 reach 1049 and pass, while 100 bytes from 900 end at 999 and
  // are only acknowledged again.
  bool acceptable = seg_len == 0
                        ? (le(c.rcv_nxt, seq) && lt(seq, c.rcv_nxt + rwnd)) || seq == c.rcv_nxt
                        : (le(c.rcv_nxt, seq + seg_len - 1) && lt(seq, c.rcv_nxt + rwnd));
  if (flags & kRst) {
    // Only a reset at exactly the next expected sequence number ends the connection; others in
    // the window get a challenge acknowledgement (blind-reset protection).
    if (seq == c.rcv_nxt) {
      // In TIME-WAIT both directions have already finished, so a reset there is not recorded as a
      // failure.
      enter_closed(c, c.state == State::TimeWait ? std::nullopt : std::optional(Error::Reset));
    } else if (acceptable) {
      c.ack_due = true;
      output(c, now);
    }
    return;
  }
  if (!acceptable || (flags & kSyn)) {
    // A repeated segment often means our acknowledgement was lost, so it is sent again.
    c.ack_due = true;
    // The peer repeats its FIN because it missed our ACK; the full wait starts again so that a
    // further repeat can still be answered.
    if (c.state == State::TimeWait && (flags & kFin)) c.linger_until = now + c.opt.time_wait;
    output(c, now);
    return;
  }
  if (!(flags & kAck)) return;

  // Acknowledgement.
  if (lt(c.snd_nxt, ack)) {
    c.ack_due = true;
    output(c, now);
    return;
  }
  if (lt(c.snd_una, ack)) {
    std::uint32_t acked = ack - c.snd_una;
    // The acknowledgement may also cover our FIN, which is not in sndbuf. With 100 bytes and a FIN
    // in flight, acked is 101 but only 100 bytes are erased.
    std::size_t data_acked = std::min<std::size_t>(acked, c.sndbuf.size());
    c.sndbuf.erase(c.sndbuf.begin(), c.sndbuf.begin() + static_cast<long>(data_acked));
    c.snd_base += static_cast<std::uint32_t>(data_acked);
    c.snd_una = ack;
    c.retries = 0;
    c.dupacks = 0;
    if (c.timing && le(c.timing->first, ack)) {
      nanoseconds r = now - c.timing->second;
      if (!c.srtt) {
        c.srtt = r;
        c.rttvar = r / 2;
      } else {
        // The deviation is measured from the old srtt. With srtt 100 ms, rttvar 50 ms and a sample
        // of 180 ms, rttvar becomes (150 + 80) / 4 = 57.5 ms, srtt (700 + 180) / 8 = 110 ms and
        // the timeout 340 ms before the clamp.
        nanoseconds diff = *c.srtt > r ? *c.srtt - r : r - *c.srtt;
        c.rttvar = (3 * c.rttvar + diff) / 4;
        c.srtt = (7 * *c.srtt + r) / 8;
      }
      c.rto = std::clamp(
          *c.srtt + std::max<nanoseconds>(4 * c.rttvar, std::chrono::milliseconds(1)),
          duration_cast<nanoseconds>(c.opt.min_rto), duration_cast<nanoseconds>(c.opt.max_rto));
      c.timing.reset();
    }
    // Progress restarts the timer in full for what is still in flight, or stops it when nothing
    // is.
    c.rto_at.reset();
    if (c.in_flight() > 0) c.rto_at = now + c.rto;
    // The FIN is the last thing sent, so an acknowledgement of everything up to snd_nxt includes
    // it.
    bool fin_acked = c.fin_sent && ack == c.snd_nxt;
    if (fin_acked) {
      if (c.state == State::FinWait1) {
        c.state = State::FinWait2;
        // Bounds the wait for a peer that does not send its own FIN; poll() then closes the
        // connection without a failure.
        c.linger_until = now + c.opt.fin_wait_2;
      } else if (c.state == State::Closing) {
        c.state = State::TimeWait;
        c.linger_until = now + c.opt.time_wait;
      } else if (c.state == State::LastAck) {
        enter_closed(c, std::nullopt);
        return;
      }
    }
  } else if (ack == c.snd_una && data.empty() && c.in_flight() > 0 && wnd == c.snd_wnd &&
             !(flags & kFin)) {
    // Three duplicate acknowledgements: the oldest segment is lost; send it again now.
    if (++c.dupacks == 3 && c.sndbuf.size() > 0) {
      // Only the third duplicate triggers this; the count runs on, so later ones do not resend
      // until a new acknowledgement sets it to 0. snd_nxt stays where it is, as only the missing
      // front is sent.
      std::size_t len = std::min<std::size_t>({c.peer_mss, c.sndbuf.size(), c.in_flight()});
      std::vector<std::uint8_t> again(c.sndbuf.begin(), c.sndbuf.begin() + static_cast<long>(len));
      emit(c, kAck | kPsh, c.snd_una, again);
      // An acknowledgement could now answer either copy, so the round trip can no longer be
      // measured.
      c.timing.reset();
    }
  }
  // An acknowledgement older than snd_una was overtaken on the way, and its window is out of date.
  if (le(c.snd_una, ack)) c.snd_wnd = wnd;

  // Data, trimmed to what is new and fits; out-of-order pieces wait for the gap to fill.
  bool takes_data =
      c.state == State::Established || c.state == State::FinWait1 || c.state == State::FinWait2;
  if (!data.empty() && takes_data) {
    // Signed distance from the next expected byte. With rcv_nxt 1000, 150 bytes from 900 give
    // -100: the first 100 are skipped and 50 are new. A positive value is the size of the gap
    // before the data.
    std::int64_t rel = static_cast<std::int32_t>(seq - c.rcv_nxt);
    std::size_t skip = rel < 0 ? static_cast<std::size_t>(-rel) : 0;
    std::span<const std::uint8_t> fresh = data.subspan(std::min(skip, data.size()));
    std::size_t room = c.window();
    if (rel <= 0) {
      // What does not fit is dropped and not counted in rcv_nxt, so the peer sends it again.
      std::size_t n = std::min(fresh.size(), room);
      c.rcvbuf.insert(c.rcvbuf.end(), fresh.begin(), fresh.begin() + static_cast<long>(n));
      c.rcv_nxt += static_cast<std::uint32_t>(n);
      c.rcv_off += n;
    } else if (static_cast<std::size_t>(rel) < room) {
      std::size_t n = std::min(fresh.size(), room - static_cast<std::size_t>(rel));
      store_out_of_order(c.ooo, c.rcv_off + static_cast<std::uint64_t>(rel), fresh.first(n));
    }
    // The gap may just have closed, so held runs that now start at or before rcv_off move to
    // rcvbuf. over is the part that has arrived in the meantime; a run wholly behind rcv_off is
    // simply dropped.
    while (!c.ooo.empty() && c.ooo.begin()->first <= c.rcv_off) {
      auto node = c.ooo.extract(c.ooo.begin());
      std::size_t over = c.rcv_off - node.key();
      if (over < node.mapped().size()) {
        std::size_t n = std::min(node.mapped().size() - over, static_cast<std::size_t>(c.window()));
        auto from = node.mapped().begin() + static_cast<long>(over);
        c.rcvbuf.insert(c.rcvbuf.end(), from, from + static_cast<long>(n));
        c.rcv_nxt += static_cast<std::uint32_t>(n);
        c.rcv_off += n;
      }
    }
    c.ack_due = true;
  }
  if ((flags & kFin) && !c.fin_received) {
    std::int64_t rel = static_cast<std::int32_t>(seq - c.rcv_nxt);
    // rcv_nxt may have moved since the data was stored, so the offset is worked out from its
    // present value. If 50 bytes came in order from offset 0 and only 30 fitted, this is 30 + 0 +
    // 50 - 30 = 50, past rcv_off, and the FIN waits.
    c.fin_at = c.rcv_off + static_cast<std::uint64_t>(std::max<std::int64_t>(rel, 0)) +
               data.size() -
               std::min<std::size_t>(rel < 0 ? static_cast<std::size_t>(-rel) : 0, data.size());
    c.ack_due = true;
  }
  // The FIN counts only when every byte before it has been received. As fin_at is kept, a later
  // segment that fills the gap completes it without the FIN being sent again.
  if (c.fin_at && !c.fin_received && *c.fin_at == c.rcv_off) {
    c.fin_received = true;
    c.rcv_nxt += 1;
    c.ack_due = true;
    switch (c.state) {
      case State::Established:
        c.state = State::CloseWait;
        break;
      case State::FinWait1:
        if (c.fin_sent && c.snd_una == c.snd_nxt) {
          c.state = State::TimeWait;
          c.linger_until = now + c.opt.time_wait;
        } else {
          // Both ends have closed but our FIN is still unacknowledged; its acknowledgement leads
          // from CLOSING to TIME-WAIT above.
          c.state = State::Closing;
        }
        break;
      case State::FinWait2:
        c.state = State::TimeWait;
        // Replaces the FIN-WAIT-2 limit, which would otherwise decide when TIME-WAIT ends.
        c.linger_until = now + c.opt.time_wait;
        break;
      default:
        break;
    }
  }
  // One call at the end sends what the segment made possible: data within the updated window, a
  // waiting FIN, and the due acknowledgement, carried on one of those where it can be.
  output(c, now);
}

}  // namespace tcp
