/*
 * Tests the connecting side of tcp::Stack by playing the server with hand-built IPv4 packets.
 * Fixture opens a connection and answers its SYN, keeping the sequence numbers of both ends for
 * the test to build on. From there from_server makes a segment, stack.input takes it in, and drain
 * parses whatever the stack wants to send. Time is a value handed to each call, so timers are
 * tested to the millisecond without waiting. Expected numbers follow one rule throughout: a SYN
 * and a FIN each use one sequence number, as does each data byte.
 */
#include "lib/tcp/stack.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tcp::Error;
using tcp::Stack;
using tcp::State;

const tcp::Ipv4 kLocal{100, 64, 0, 2};
const tcp::Ipv4 kServer{100, 64, 0, 1};

// Only the payload's size is kept; no test here looks at the bytes sent.
struct Seg {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::size_t payload = 0;
};

Seg parse(const std::vector<std::uint8_t>& p) {
  const std::uint8_t* t = &p[20];
  Seg s;
  s.seq = (std::uint32_t{t[4]} << 24) | (t[5] << 16) | (t[6] << 8) | t[7];
  s.ack = (std::uint32_t{t[8]} << 24) | (t[9] << 16) | (t[10] << 8) | t[11];
  s.flags = t[13];
  // What remains after the 20-byte IP header and the TCP header, whose length is in words in the
  // high four bits: a 1500-byte packet with 5 words carries 1460 bytes.
  s.payload = p.size() - 20 - (t[12] >> 4) * 4u;
  return s;
}

// The one's-complement checksum; acc brings in the pseudo-header's sum. An odd last byte counts as
// the high half of a word, and carries are folded back until the sum fits 16 bits.
std::uint16_t csum(const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  if (n & 1) acc += p[n - 1] << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// A segment from the server to the stack.
std::vector<std::uint8_t> from_server(std::uint16_t lport, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, std::vector<std::uint8_t> payload = {},
                                      std::optional<std::uint16_t> mss = std::nullopt) {
  // An MSS option adds 4 bytes, one word, to the TCP header: 24 / 4 = 6 words is written below as
  // 0x60.
  const std::size_t header = mss ? 24 : 20;
  std::vector<std::uint8_t> p(20 + header + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 6;
  std::copy(kServer.begin(), kServer.end(), &p[12]);
  std::copy(kLocal.begin(), kLocal.end(), &p[16]);
  std::uint8_t* t = &p[20];
  t[0] = 0;
  t[1] = 53;
  t[2] = static_cast<std::uint8_t>(lport >> 8);
  t[3] = static_cast<std::uint8_t>(lport);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = static_cast<std::uint8_t>((header / 4) << 4);
  t[13] = flags;
  t[14] = 0xFF;
  t[15] = 0xFF;
  if (mss) {
    // Option kind 2 with length 4, followed by the value in big-endian order.
    t[20] = 2;
    t[21] = 4;
    t[22] = static_cast<std::uint8_t>(*mss >> 8);
    t[23] = static_cast<std::uint8_t>(*mss);
  }
  std::copy(payload.begin(), payload.end(), t + header);
  std::size_t tl = p.size() - 20;
  // The pseudo-header in closed form: both addresses start with 100.64, hence the factor 2, and
  // end in 0.1 and 0.2, hence 1 + 2; then come protocol 6 and the length. It has to change
  // together with kLocal or kServer.
  std::uint32_t pseudo = ((100 << 8) | 64) * 2 + 1 + 2 + 6 + static_cast<std::uint32_t>(tl);
  // The sum needs the checksum field still zero and the payload already copied.
  std::uint16_t c = csum(t, tl, pseudo);
  t[16] = static_cast<std::uint8_t>(c >> 8);
  t[17] = static_cast<std::uint8_t>(c);
  return p;
}

struct Fixture {
  Stack stack{kLocal, 7};
  tcp::Instant now{};
  tcp::Handle h = 0;
  // iss is the number of the stack's own SYN, so iss + 1 acknowledges just that. server_seq is the
  // next number the server would send; tests add to it but do not advance it.
  std::uint32_t iss = 0, server_seq = 5000;

  std::vector<Seg> drain() {
    std::vector<Seg> out;
    while (auto p = stack.take_transmit()) out.push_back(parse(*p));
    return out;
  }
  // Runs the three-way handshake, optionally offering an MSS. A failed ASSERT leaves only this
  // function, not the test that called it.
  void establish(std::optional<std::uint16_t> mss = std::nullopt) {
    h = *stack.connect(kServer, 53, 61000, now);
    auto syn = drain();
    ASSERT_EQ(syn.size(), 1u);
    ASSERT_EQ(syn[0].flags, 0x02);
    iss = syn[0].seq;
    stack.input(from_server(61000, server_seq, iss + 1, 0x12, {}, mss), now);
    // The server's SYN uses 5000, so its data starts at 5001.
    server_seq += 1;
    ASSERT_EQ(stack.state(h), State::Established);
    auto ack = drain();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].ack, server_seq);
  }
};

TEST(TcpStack, ThirtyThirdConnectionIsRefused) {
  Stack stack(kLocal, 1);
  tcp::Instant now{};
  for (std::uint16_t i = 0; i < tcp::kMaxConnections; ++i)
    ASSERT_TRUE(stack.connect(kServer, 53, static_cast<std::uint16_t>(61000 + i), now));
  // The local port is a new one, so the refusal can come only from the full table.
  auto refused = stack.connect(kServer, 53, 62000, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::TableFull);
}

// A peer that acknowledges our FIN and never sends its own holds no place among the open
// connections, and FIN-WAIT-2 ends by itself.
TEST(TcpStack, ClosedConnectionsLeaveTheTableAndFinWait2TimesOut) {
  Fixture f;
  tcp::Options o;
  std::vector<tcp::Handle> closed;
  // Twice the table's size: the second half can connect only if connections in FIN-WAIT-2 have
  // given up their places.
  for (std::uint16_t i = 0; i < 2 * tcp::kMaxConnections; ++i) {
    const auto port = static_cast<std::uint16_t>(61000 + i);
    auto h = f.stack.connect(kServer, 53, port, f.now);
    ASSERT_TRUE(h) << i;
    const auto iss = f.drain().at(0).seq;
    f.stack.input(from_server(port, 5000, iss + 1, 0x12), f.now);
    f.stack.close(*h, f.now);
    // iss + 2 covers both the SYN and the FIN, which moves the connection to FIN-WAIT-2.
    f.stack.input(from_server(port, 5001, iss + 2, 0x10), f.now);
    ASSERT_EQ(f.stack.state(*h), State::FinWait2) << i;
    // Without this, at(0) in the next round would read a leftover segment instead of the new SYN.
    f.drain();
    closed.push_back(*h);
  }
  // The connections all reached this state at the same f.now, so they share one deadline; the
  // polls check 1 ms before it and the moment itself.
  EXPECT_EQ(f.stack.next_deadline(), f.now + o.fin_wait_2);
  f.stack.poll(f.now + o.fin_wait_2 - 1ms);
  EXPECT_EQ(f.stack.state(closed.back()), State::FinWait2);
  f.stack.poll(f.now + o.fin_wait_2);
  for (auto h : closed) {
    EXPECT_EQ(f.stack.state(h), State::Closed);
    EXPECT_FALSE(f.stack.failure(h));
  }
  EXPECT_TRUE(f.drain().empty());  // it ends quietly
}

// A peer's MSS below the IPv4 minimum, 0 included, is raised to it: every data segment carries
// data and the send loop ends.
TEST(TcpStack, PeerMssBelowTheMinimumIsRaised) {
  // Each pair is the MSS offered and the largest payload allowed. Without an offer the default of
  // 536 holds, and 9000 is capped at 1460, which with 40 bytes of headers makes 1500.
  const std::pair<std::optional<std::uint16_t>, std::size_t> cases[] = {
      {0, 536}, {1, 536}, {535, 536}, {std::nullopt, 536}, {1000, 1000}, {9000, 1460}};
  for (const auto& [mss, segment] : cases) {
    Fixture f;
    f.establish(mss);
    std::vector<std::uint8_t> data(4096, 'd');
    ASSERT_EQ(*f.stack.send(f.h, data, f.now), data.size());
    std::size_t total = 0;
    for (const auto& s : f.drain()) {
      // An empty segment would make no progress through the data. With 536 bytes at most, 4096
      // bytes need at least eight segments, as seven hold only 3752.
      EXPECT_GT(s.payload, 0u);
      EXPECT_LE(s.payload, segment);
      total += s.payload;
    }
    EXPECT_EQ(total, data.size()) << segment;
  }
}

// Overlapping pieces ahead of a gap, each starting one byte later, are kept as one run: the store
// never holds more than the receive buffer, and the stream reads back intact.
TEST(TcpStack, OutOfOrderDataIsMergedWithinTheReceiveBuffer) {
  Fixture f;
  f.establish();
  tcp::Options o;
  // i * 7 alone repeats every 256 bytes; the i / 251 term breaks that, so data misplaced by 256 is
  // noticed: byte 0 is 0, byte 256 is 1.
  auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); };
  std::vector<std::uint8_t> stream(60000);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = byte_at(i);
  for (std::size_t start = 100; start < 400; ++start) {
    std::vector<std::uint8_t> piece(stream.begin() + static_cast<long>(start),
                                    stream.begin() + static_cast<long>(start + 1400));
    f.stack.input(from_server(61000, f.server_seq + static_cast<std::uint32_t>(start), f.iss + 1,
                              0x18, piece),
                  f.now);
    ASSERT_LE(f.stack.out_of_order_bytes(f.h), o.rx_buffer);
  }
  // The pieces start at 100 to 399 and are 1400 long, so together they cover 100 to 1798, or 1699
  // bytes. Stored separately they would take 420,000.
  EXPECT_EQ(f.stack.out_of_order_bytes(f.h), 400u - 100 + 1399);
  // A piece far ahead and one past the window.
  f.stack.input(from_server(61000, f.server_seq + 50000, f.iss + 1, 0x18,
                            {stream.begin() + 50000, stream.begin() + 51000}),
                f.now);
  f.stack.input(
      from_server(61000, f.server_seq + 70000, f.iss + 1, 0x18, std::vector<std::uint8_t>(100)),
      f.now);
  // Only the piece at 50000 was added, as a second run of 1000 bytes; the one at 70000 lies past
  // the window and is not kept.
  EXPECT_EQ(f.stack.out_of_order_bytes(f.h), 400u - 100 + 1399 + 1000);
  f.drain();
  // The missing first 100 bytes join up with the run behind them, making 1799 readable. The far
  // piece still waits behind its own gap.
  f.stack.input(
      from_server(61000, f.server_seq, f.iss + 1, 0x18, {stream.begin(), stream.begin() + 100}),
      f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 400u + 1399);
  EXPECT_EQ(f.stack.out_of_order_bytes(f.h), 1000u);
  std::vector<std::uint8_t> got(4000);
  ASSERT_EQ(*f.stack.recv(f.h, got, f.now), 1799u);
  got.resize(1799);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
}

TEST(TcpStack, BadEndpointsAreRefused) {
  Stack stack(kLocal, 1);
  tcp::Instant now{};
  const std::pair<tcp::Ipv4, std::uint16_t> bad[] = {
      {{0, 0, 0, 0}, 53}, {{224, 0, 0, 1}, 53}, {{239, 1, 1, 1}, 53}, {kServer, 0}};
  for (const auto& [addr, port] : bad)
    EXPECT_EQ(stack.connect(addr, port, 61000, now).error(), Error::InvalidEndpoint);
  // The refused attempts used this same local port, so success here shows that they did not claim
  // it.
  ASSERT_TRUE(stack.connect(kServer, 53, 61000, now));
  EXPECT_EQ(stack.connect(kServer, 53, 61000, now).error(), Error::PortInUse);
}

TEST(TcpStack, DataOutOfOrderIsReassembled) {
  Fixture f;
  f.establish();
  std::vector<std::uint8_t> a(100, 'a'), b(100, 'b');
  // The second piece first: nothing readable yet, and the ACK still names the gap.
  f.stack.input(from_server(61000, f.server_seq + 100, f.iss + 1, 0x18, b), f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 0u);
  // The acknowledgement stays at the first missing byte, even though later data has arrived.
  EXPECT_EQ(f.drain().back().ack, f.server_seq);
  f.stack.input(from_server(61000, f.server_seq, f.iss + 1, 0x18, a), f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 200u);
  EXPECT_EQ(f.drain().back().ack, f.server_seq + 200);
  // A duplicate changes nothing.
  f.stack.input(from_server(61000, f.server_seq, f.iss + 1, 0x18, a), f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 200u);
  std::vector<std::uint8_t> got(300);
  ASSERT_EQ(*f.stack.recv(f.h, got, f.now), 200u);
  // The two sides of the seam: the piece that arrived second must come first.
  EXPECT_EQ(got[99], 'a');
  EXPECT_EQ(got[100], 'b');
}

TEST(TcpStack, ResetInWindowOnlyAtTheExpectedSequence) {
  Fixture f;
  f.establish();
  // Ten past the expected number is inside the window but not exact, so the connection survives
  // and a single answer goes out.
  f.stack.input(from_server(61000, f.server_seq + 10, 0, 0x04), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::Established);  // challenge ACK only
  EXPECT_EQ(f.drain().size(), 1u);
  f.stack.input(from_server(61000, f.server_seq, 0, 0x04), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::Closed);
  EXPECT_EQ(f.stack.failure(f.h), Error::Reset);
  std::vector<std::uint8_t> buf(10);
  // The reason for the end reaches the reader too, not only failure().
  EXPECT_EQ(f.stack.recv(f.h, buf, f.now).error(), Error::Reset);
}

TEST(TcpStack, UnansweredSynRetransmitsWithBackOffThenTimesOut) {
  Stack stack(kLocal, 3);
  tcp::Instant now{};
  tcp::Options o;
  o.max_retransmissions = 3;
  auto h = *stack.connect(kServer, 53, 61000, now, o);
  std::vector<std::chrono::milliseconds> gaps;
  tcp::Instant last = now;
  // Drops the first SYN, so the loop below counts only retransmissions.
  while (stack.take_transmit()) {
  }
  // Each round jumps straight to the stack's next deadline. With three retransmissions the SYN
  // goes out at 0, 1, 3 and 7 seconds; the poll after those sends nothing and closes the
  // connection.
  while (stack.state(h) == State::SynSent) {
    auto next = stack.next_deadline();
    ASSERT_TRUE(next);
    now = *next;
    stack.poll(now);
    if (stack.take_transmit()) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
      last = now;
    }
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  EXPECT_EQ(stack.failure(h), Error::TimedOut);
}

TEST(TcpStack, OrderlyCloseThroughTimeWait) {
  Fixture f;
  f.establish();
  tcp::Options o;
  f.stack.close(f.h, f.now);
  auto fin = f.drain();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].flags & 0x01, 0x01);
  EXPECT_EQ(f.stack.state(f.h), State::FinWait1);
  // Acknowledges the SYN and the FIN but brings no FIN of its own, so the stack waits in
  // FIN-WAIT-2 until the server closes too.
  f.stack.input(from_server(61000, f.server_seq, f.iss + 2, 0x10), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::FinWait2);
  f.stack.input(from_server(61000, f.server_seq, f.iss + 2, 0x11), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::TimeWait);
  // The server's FIN uses one number although it carries no data.
  EXPECT_EQ(f.drain().back().ack, f.server_seq + 1);
  f.stack.poll(f.now + o.time_wait - 1ms);
  EXPECT_EQ(f.stack.state(f.h), State::TimeWait);
  f.stack.poll(f.now + o.time_wait);
  EXPECT_EQ(f.stack.state(f.h), State::Closed);
  EXPECT_FALSE(f.stack.failure(f.h));
}

TEST(TcpStack, MalformedPacketsAreDropped) {
  Fixture f;
  f.establish();
  // The packet is 20 + 20 + 1 = 41 bytes; each case below damages its own copy.
  auto good = from_server(61000, f.server_seq, f.iss + 1, 0x18, {'x'});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  auto bad_sum = good;
  bad_sum.back() ^= 1;
  cases.push_back({"bad checksum", bad_sum});
  auto frag = good;
  frag[6] = 0x20;
  cases.push_back({"fragment", frag});
  auto short_len = good;
  // A total length of 30 leaves 10 bytes for a TCP header that needs 20.
  short_len[3] = 30;
  cases.push_back({"total length cuts the TCP header", short_len});
  auto doff = good;
  // Byte 32 is the TCP data offset, 12 bytes into the segment. 0xF0 claims 15 words, or 60 bytes,
  // where only 21 are present.
  doff[32] = 0xF0;
  cases.push_back({"data offset past the segment", doff});
  cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 25)});
  auto not_ours = good;
  // Byte 19 ends the destination address, which becomes 100.64.0.9.
  not_ours[19] = 9;
  cases.push_back({"other destination", not_ours});
  for (const auto& c : cases) {
    f.stack.input(c.bytes, f.now);
    EXPECT_EQ(f.stack.recv_available(f.h), 0u) << c.what;
    EXPECT_EQ(f.stack.state(f.h), State::Established) << c.what;
  }
  // The undamaged packet must still be taken, which shows that none of the dropped ones moved the
  // expected sequence number.
  f.stack.input(good, f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 1u);
}

}  // namespace
