// The stack's passive side: handshake, bounds on a listening port, and the answer to every
// segment that belongs to no connection.
#include <gtest/gtest.h>

#include "lib/tcp/stack.h"

namespace server_side {
namespace {

using namespace std::chrono_literals;
using tcp::Stack;
using tcp::State;
using Bytes = std::vector<std::uint8_t>;

const tcp::Ipv4 kServer{100, 64, 255, 254};
const tcp::Ipv4 kClient{100, 64, 0, 2};
constexpr std::uint16_t kPort = 53;

// The fields of a sent segment that the tests check, in host byte order; mss stays empty when the
// option is absent.
struct Seg {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t sport = 0, dport = 0;
  std::optional<std::uint16_t> mss;
  Bytes payload;
};

// Expects an IPv4 header without options, so TCP starts at byte 20, and at least 40 bytes in
// total; nothing is checked before the reads.
Seg parse(const Bytes& p) {
  const std::uint8_t* t = &p[20];
  Seg s;
  s.sport = static_cast<std::uint16_t>((t[0] << 8) | t[1]);
  s.dport = static_cast<std::uint16_t>((t[2] << 8) | t[3]);
  // The top byte is widened to unsigned first, since shifting an int left by 24 could run into its
  // sign bit.
  s.seq = (std::uint32_t{t[4]} << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
  s.ack = (std::uint32_t{t[8]} << 24) | (t[9] << 16) | (t[10] << 8) | t[11];
  s.flags = t[13];
  // The high four bits count 32-bit words: 0x60 means 6 words, or 24 bytes. The MSS is found only
  // if it is the first option, with kind 2 at t[20] and its value at t[22].
  const std::size_t doff = (t[12] >> 4) * 4u;
  if (doff >= 24 && t[20] == 2) s.mss = static_cast<std::uint16_t>((t[22] << 8) | t[23]);
  s.payload.assign(p.begin() + 20 + static_cast<long>(doff), p.end());
  return s;
}

// Adds big-endian 16-bit words without folding, so that one sum can continue another through acc.
// An odd last byte counts as the high half of a word: {1, 2, 3} gives 0x0102 + 0x0300 = 0x0402.
// Only the last piece of a chain may therefore be odd.
std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  if (n & 1) acc += p[n - 1] << 8;
  return acc;
}
// Carries are added back until none is left, as one addition can produce another: 0x1FFFF becomes
// 0x10000, then 1, and the complement is 0xFFFE.
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// The defaults describe a valid SYN with sequence number 1000, so a test sets only what differs.
struct Out {
  tcp::Ipv4 src = kClient;
  std::uint16_t sport = 40000, dport = kPort;
  std::uint32_t seq = 1000, ack = 0;
  std::uint8_t flags = 0x02;
  Bytes payload;
  bool bad_checksum = false;
  bool fragment = false;
};

Bytes segment(const Out& o) {
  // The buffer starts zeroed, and both checksum fields must still be zero when their sums are
  // taken.
  Bytes p(40 + o.payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  if (o.fragment) p[6] = 0x20;  // more fragments
  p[8] = 64;
  p[9] = 6;
  std::copy(o.src.begin(), o.src.end(), &p[12]);
  std::copy(kServer.begin(), kServer.end(), &p[16]);
  // Taken after the fragment flag and the addresses are set, so a fragment still has a correct
  // header checksum and can be refused only for being a fragment.
  const std::uint16_t ipsum = fold(sum(p.data(), 20));
  p[10] = static_cast<std::uint8_t>(ipsum >> 8);
  p[11] = static_cast<std::uint8_t>(ipsum);
  std::uint8_t* t = &p[20];
  t[0] = static_cast<std::uint8_t>(o.sport >> 8);
  t[1] = static_cast<std::uint8_t>(o.sport);
  t[2] = static_cast<std::uint8_t>(o.dport >> 8);
  t[3] = static_cast<std::uint8_t>(o.dport);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<std::uint8_t>(o.seq >> (24 - 8 * i));
    t[8 + i] = static_cast<std::uint8_t>(o.ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = o.flags;
  t[14] = 0xFF;
  t[15] = 0xFF;
  std::copy(o.payload.begin(), o.payload.end(), t + 20);
  const std::size_t tl = p.size() - 20;
  // The TCP sum also covers a pseudo-header: the 8 address bytes from p[12], protocol 6 and the
  // TCP length. The payload must already be in place.
  std::uint16_t c = fold(sum(t, tl, sum(&p[12], 8) + 6 + static_cast<std::uint32_t>(tl)));
  if (o.bad_checksum) c = static_cast<std::uint16_t>(c ^ 1);
  t[16] = static_cast<std::uint8_t>(c >> 8);
  t[17] = static_cast<std::uint8_t>(c);
  return p;
}

struct Server {
  Stack stack{kServer, 11};
  // Time moves only when a test changes this, so no test waits for a timer.
  tcp::Instant now{};
  Server(std::size_t total = 4, std::size_t per_remote = 2) {
    tcp::ListenOptions o;
    o.max_connections = total;
    o.max_per_remote = per_remote;
    EXPECT_TRUE(stack.listen(kPort, o));
  }
  // Empties the transmit queue, so the next call returns only what later input caused.
  std::vector<Seg> drain() {
    std::vector<Seg> out;
    while (auto p = stack.take_transmit()) out.push_back(parse(*p));
    return out;
  }
  // SYN from `sport`; returns our SYN-ACK.
  Seg syn(std::uint16_t sport, tcp::Ipv4 src = kClient) {
    Out o;
    o.src = src;
    o.sport = sport;
    stack.input(segment(o), now);
    // Exactly one answer is expected, but its kind is left to the caller: 0x12 is a SYN-ACK, 0x14
    // the refusal once a bound is reached.
    auto out = drain();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Seg{} : out[0];
  }
  // A full handshake; the accepted handle.
  tcp::Handle open(std::uint16_t sport) {
    const Seg synack = syn(sport);
    EXPECT_EQ(synack.flags, 0x12);
    Out o;
    o.sport = sport;
    // The SYN used up number 1000, so the client continues at 1001, and it acknowledges the
    // server's SYN in the same way with seq + 1.
    o.seq = 1001;
    o.ack = synack.seq + 1;
    o.flags = 0x10;
    stack.input(segment(o), now);
    auto h = stack.accept();
    EXPECT_TRUE(h);
    return h.value_or(0);
  }
};

TEST(TcpServer, AcceptsExchangesAndClosesInOrder) {
  Server s;
  const Seg synack = s.syn(40000);
  EXPECT_EQ(synack.flags, 0x12);
  EXPECT_EQ(synack.ack, 1001u);
  EXPECT_TRUE(synack.mss);
  EXPECT_FALSE(s.stack.accept()) << "not established before the handshake's ACK";
  // The handshake's ACK carries the first data.
  Out o;
  o.seq = 1001;
  o.ack = synack.seq + 1;
  o.flags = 0x18;
  o.payload = {1, 2, 3};
  s.stack.input(segment(o), s.now);
  const auto h = s.stack.accept();
  ASSERT_TRUE(h);
  EXPECT_EQ(s.stack.state(*h), State::Established);
  EXPECT_EQ(s.stack.remote(*h), (std::pair{kClient, std::uint16_t{40000}}));
  Bytes got(8);
  EXPECT_EQ(s.stack.recv(*h, got, s.now).value(), 3u);
  ASSERT_EQ(s.stack.send(*h, Bytes{9, 9}, s.now).value(), 2u);
  auto out = s.drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().payload, (Bytes{9, 9}));
  // The client's three bytes occupy 1001 to 1003, so 1004 is expected next.
  EXPECT_EQ(out.back().ack, 1004u);
  // The client closes; we close after it.
  o.seq = 1004;
  // The server's SYN and its two data bytes account for the 3. The client's FIN then uses 1004,
  // and the server's FIN brings the last acknowledgement to + 4.
  o.ack = synack.seq + 3;
  o.flags = 0x11;
  o.payload = {};
  s.stack.input(segment(o), s.now);
  EXPECT_EQ(s.stack.state(*h), State::CloseWait);
  s.stack.close(*h, s.now);
  out = s.drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().flags & 0x01, 0x01);
  o.seq = 1005;
  o.ack = synack.seq + 4;
  o.flags = 0x10;
  s.stack.input(segment(o), s.now);
  EXPECT_EQ(s.stack.state(*h), State::Closed);
  EXPECT_FALSE(s.stack.failure(*h));
}

// Every segment that opens nothing and belongs to no connection: a RST (as the protocol asks)
// or, when it cannot be trusted at all, nothing; never a connection.
TEST(TcpServer, SegmentsForNoConnection) {
  struct Case {
    const char* what;
    Out segment;
    bool rst;
  };
  Out ack;
  ack.flags = 0x10;
  ack.ack = 777;
  Out data;
  data.flags = 0x18;
  data.payload = {0, 12};
  Out synfin;
  synfin.flags = 0x03;
  Out synack;
  synack.flags = 0x12;
  Out other_port;
  other_port.dport = 54;
  Out fin;
  fin.flags = 0x01;
  Out rst;
  rst.flags = 0x04;
  Out bad_sum;
  bad_sum.bad_checksum = true;
  Out frag;
  frag.fragment = true;
  Out from_zero;
  from_zero.src = {0, 0, 0, 0};
  Out multicast;
  multicast.src = {224, 0, 0, 1};
  const Case cases[] = {
      {"a bare ACK", ack, true},
      {"data without a handshake", data, true},
      {"SYN with FIN", synfin, true},
      {"SYN-ACK to a listener", synack, true},
      {"SYN to a port nobody listens on", other_port, true},
      {"FIN", fin, true},
      {"RST", rst, false},
      {"bad checksum", bad_sum, false},
      {"a fragment", frag, false},
      {"SYN from 0.0.0.0", from_zero, false},
      {"SYN from multicast", multicast, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new server, so no earlier segment can influence the answer.
    Server s;
    s.stack.input(segment(c.segment), s.now);
    const auto out = s.drain();
    if (c.rst) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].flags & 0x04, 0x04);
      // A reset in answer to a segment with an ACK takes its sequence number from that ACK: the
      // bare ACK of 777 must bring a reset numbered 777.
      if (c.segment.flags & 0x10) {
        EXPECT_EQ(out[0].seq, c.segment.ack);
      }
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(s.stack.accept());
    EXPECT_EQ(s.stack.connection_count(), 0u);
  }
}

TEST(TcpServer, HalfOpenConnectionsRejectWrongSegmentsAndTimeOut) {
  Server s;
  const Seg synack = s.syn(40000);
  // A wrong acknowledgement: RST at its number, the half-open one untouched.
  Out wrong;
  wrong.seq = 1001;
  // The right value would be seq + 1. The reset must carry the wrong number back, so that its
  // sender would accept it.
  wrong.ack = synack.seq + 7;
  wrong.flags = 0x10;
  s.stack.input(segment(wrong), s.now);
  auto out = s.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, 0x04);
  EXPECT_EQ(out[0].seq, synack.seq + 7);
  // A RST off the expected number is ignored.
  Out blind;
  // The stack expects 1001 from this client, so 5000 does not match and must neither end the
  // connection nor draw an answer.
  blind.seq = 5000;
  blind.flags = 0x04;
  s.stack.input(segment(blind), s.now);
  EXPECT_TRUE(s.drain().empty());
  // The SYN again: the SYN-ACK again, same number.
  const Seg again = s.syn(40000);
  EXPECT_EQ(again.flags, 0x12);
  EXPECT_EQ(again.seq, synack.seq);
  // Nobody completes it: the SYN-ACK is sent again with back-off, then the place is freed.
  for (int i = 0; i < 20 && s.stack.connection_count() > 0; ++i) {
    s.now += 120s;
    s.stack.poll(s.now);
    s.drain();
    (void)s.stack.accept();
  }
  EXPECT_EQ(s.stack.connection_count(), 0u);
}

TEST(TcpServer, SynsPastThePortsBoundsAreRefusedWithReset) {
  Server s(3, 2);
  EXPECT_EQ(s.syn(40001).flags, 0x12);
  EXPECT_EQ(s.syn(40002).flags, 0x12);
  const Seg third = s.syn(40003);
  EXPECT_EQ(third.flags, 0x14) << "a third from one address";
  EXPECT_EQ(third.ack, 1001u);
  // The refused SYN took no place, so this one is the third on the port and fits. The next comes
  // from an address with no connections, so only the port's total can refuse it.
  EXPECT_EQ(s.syn(40001, {100, 64, 0, 3}).flags, 0x12);
  EXPECT_EQ(s.syn(40002, {100, 64, 0, 4}).flags, 0x14) << "a fourth on the port";
  // A RST at the expected number frees a place.
  Out rst;
  rst.sport = 40001;
  rst.seq = 1001;
  rst.flags = 0x04;
  s.stack.input(segment(rst), s.now);
  (void)s.stack.accept();
  // The same SYN was refused above; now the client holds one place and the port two.
  EXPECT_EQ(s.syn(40003).flags, 0x12);
}

TEST(TcpServer, AClosedAcceptedConnectionFreesItsPlace) {
  Server s(1, 1);
  const auto h = s.open(40000);
  // A connection still counts against the bounds after it has been accepted.
  EXPECT_EQ(s.syn(40001).flags, 0x14);
  s.stack.abort(h);
  // Whatever abort queued must go first, because syn expects to find a single answer.
  s.drain();
  s.stack.remove(h);
  EXPECT_EQ(s.syn(40001).flags, 0x12);
}

}  // namespace
}  // namespace server_side
