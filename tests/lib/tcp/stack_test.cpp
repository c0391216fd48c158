#include "lib/tcp/stack.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tcp::Error;
using tcp::Stack;
using tcp::State;

const tcp::Ipv4 kLocal{100, 64, 0, 2};
const tcp::Ipv4 kServer{100, 64, 0, 1};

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
  s.payload = p.size() - 20 - (t[12] >> 4) * 4u;
  return s;
}

std::uint16_t csum(const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  if (n & 1) acc += p[n - 1] << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// A segment from the server to the stack.
std::vector<std::uint8_t> from_server(std::uint16_t lport, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, std::vector<std::uint8_t> payload = {}) {
  std::vector<std::uint8_t> p(40 + payload.size());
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
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xFF;
  t[15] = 0xFF;
  std::copy(payload.begin(), payload.end(), t + 20);
  std::size_t tl = p.size() - 20;
  std::uint32_t pseudo = ((100 << 8) | 64) * 2 + 1 + 2 + 6 + static_cast<std::uint32_t>(tl);
  std::uint16_t c = csum(t, tl, pseudo);
  t[16] = static_cast<std::uint8_t>(c >> 8);
  t[17] = static_cast<std::uint8_t>(c);
  return p;
}

struct Fixture {
  Stack stack{kLocal, 7};
  tcp::Instant now{};
  tcp::Handle h = 0;
  std::uint32_t iss = 0, server_seq = 5000;

  std::vector<Seg> drain() {
    std::vector<Seg> out;
    while (auto p = stack.take_transmit()) out.push_back(parse(*p));
    return out;
  }
  void establish() {
    h = *stack.connect(kServer, 53, 61000, now);
    auto syn = drain();
    ASSERT_EQ(syn.size(), 1u);
    ASSERT_EQ(syn[0].flags, 0x02);
    iss = syn[0].seq;
    stack.input(from_server(61000, server_seq, iss + 1, 0x12), now);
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
  auto refused = stack.connect(kServer, 53, 62000, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::TableFull);
}

TEST(TcpStack, BadEndpointsAreRefused) {
  Stack stack(kLocal, 1);
  tcp::Instant now{};
  const std::pair<tcp::Ipv4, std::uint16_t> bad[] = {
      {{0, 0, 0, 0}, 53}, {{224, 0, 0, 1}, 53}, {{239, 1, 1, 1}, 53}, {kServer, 0}};
  for (const auto& [addr, port] : bad)
    EXPECT_EQ(stack.connect(addr, port, 61000, now).error(), Error::InvalidEndpoint);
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
  EXPECT_EQ(f.drain().back().ack, f.server_seq);
  f.stack.input(from_server(61000, f.server_seq, f.iss + 1, 0x18, a), f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 200u);
  EXPECT_EQ(f.drain().back().ack, f.server_seq + 200);
  // A duplicate changes nothing.
  f.stack.input(from_server(61000, f.server_seq, f.iss + 1, 0x18, a), f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 200u);
  std::vector<std::uint8_t> got(300);
  ASSERT_EQ(*f.stack.recv(f.h, got, f.now), 200u);
  EXPECT_EQ(got[99], 'a');
  EXPECT_EQ(got[100], 'b');
}

TEST(TcpStack, ResetInWindowOnlyAtTheExpectedSequence) {
  Fixture f;
  f.establish();
  f.stack.input(from_server(61000, f.server_seq + 10, 0, 0x04), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::Established);  // challenge ACK only
  EXPECT_EQ(f.drain().size(), 1u);
  f.stack.input(from_server(61000, f.server_seq, 0, 0x04), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::Closed);
  EXPECT_EQ(f.stack.failure(f.h), Error::Reset);
  std::vector<std::uint8_t> buf(10);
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
  while (stack.take_transmit()) {
  }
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
  f.stack.input(from_server(61000, f.server_seq, f.iss + 2, 0x10), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::FinWait2);
  f.stack.input(from_server(61000, f.server_seq, f.iss + 2, 0x11), f.now);
  EXPECT_EQ(f.stack.state(f.h), State::TimeWait);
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
  short_len[3] = 30;
  cases.push_back({"total length cuts the TCP header", short_len});
  auto doff = good;
  doff[32] = 0xF0;
  cases.push_back({"data offset past the segment", doff});
  cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + 25)});
  auto not_ours = good;
  not_ours[19] = 9;
  cases.push_back({"other destination", not_ours});
  for (const auto& c : cases) {
    f.stack.input(c.bytes, f.now);
    EXPECT_EQ(f.stack.recv_available(f.h), 0u) << c.what;
    EXPECT_EQ(f.stack.state(f.h), State::Established) << c.what;
  }
  f.stack.input(good, f.now);
  EXPECT_EQ(f.stack.recv_available(f.h), 1u);
}

}  // namespace
