/*
 * Two in-memory WireGuard tunnels, a and b, exchange datagrams by hand here: what one writes into
 * a buffer is copied and given to the other. The tests follow a packet through handshake,
 * encryption, queueing, keepalives and the cookie reply under load. Both tunnels share one manual
 * clock, so time moves only when a test advances it. A handshake must finish before packets can
 * cross.
 */
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/async/manual_clock.h"

namespace orvane::virarov::peer::tunnel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The total length goes in big-endian, so 1420 becomes 0x05, 0x8C. It has to be right because
// WireGuard pads the plaintext, and the receiver needs this field to cut the padding off again.
Bytes ipv4_packet(std::size_t size, std::uint8_t fill) {
  Bytes p(size, fill);
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  return p;
}

class WireGuardTunnelTest : public ::testing::Test {
 protected:
  // Calling this again replaces both tunnels but keeps the keys and the clock, which lets one test
  // run several configurations. Only a gets the persistent keepalive.
  void build(std::optional<std::uint16_t> keepalive_a = std::nullopt,
             std::optional<wg::Key> psk = std::nullopt) {
    a.emplace(make(ka, kb.public_key, keepalive_a, 1, psk));
    b.emplace(make(kb, ka.public_key, std::nullopt, 2, psk));
  }
  WireGuardTunnel make(const wg::KeyPair& own, const wg::PublicKey& peer,
                       std::optional<std::uint16_t> keepalive, std::uint32_t index,
                       std::optional<wg::Key> psk) {
    auto t = WireGuardTunnel::create({.persistent_keepalive = keepalive,
                                      .static_private = own.private_key,
                                      .peer_public = peer,
                                      .session_index = index,
                                      .preshared_key = psk},
                                     clock);
    // ASSERT_* cannot be used in a function that returns a value, so this records the failure and
    // carries on.
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // Copies the n bytes written, because the next call on a tunnel overwrites the shared buffer.
  Bytes take(const Bytes& buf, std::size_t n) {
    return Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
  // Decapsulates and expects bytes for the network.
  Bytes reply(WireGuardTunnel& t, const Bytes& datagram) {
    // Fails the test and returns an empty buffer when the outcome is an error or is not meant for
    // the network.
    auto r = t.decapsulate(datagram, scratch);
    EXPECT_TRUE(r.has_value());
    auto* net = r ? std::get_if<DecapsulateOutcome::ToNetwork>(&r->value) : nullptr;
    EXPECT_NE(net, nullptr);
    return net ? net->bytes : Bytes{};
  }
  // Runs initiation, response and confirming keepalive, after which both sides can send. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void handshake() {
    clock->advance(1ms);
    auto init = a->force_handshake(out);
    ASSERT_TRUE(init);
    const Bytes resp = reply(*b, take(out, *init));
    const Bytes keepalive = reply(*a, resp);
    auto done = b->decapsulate(keepalive, scratch);
    ASSERT_TRUE(done);
    ASSERT_TRUE(std::holds_alternative<DecapsulateOutcome::Nothing>(done->value));
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  wg::KeyPair ka = generate_keypair(), kb = generate_keypair();
  std::optional<WireGuardTunnel> a, b;
  Bytes out = Bytes(2048), scratch = Bytes(2048);
};

TEST_F(WireGuardTunnelTest, UnbufferedWithoutSessionSendsInitiationAndDropsThePacket) {
  build();
  EXPECT_FALSE(a->handshake_completed());
  auto init = a->encapsulate_unbuffered(ipv4_packet(100, 1), out);
  ASSERT_TRUE(init);
  // 148 bytes and type 1 mark a handshake initiation. The 100-byte packet is not in it.
  EXPECT_EQ(*init, 148u);
  EXPECT_EQ(out[0], 1);
  const Bytes resp = reply(*b, take(out, *init));
  const Bytes confirm = reply(*a, resp);
  EXPECT_EQ(confirm.size(), 32u);  // a keepalive, not the dropped packet
  // An empty inner optional means nothing was queued, which proves the packet was dropped rather
  // than held back.
  auto drained = a->drain_network(out);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(drained->has_value());
  EXPECT_TRUE(a->handshake_completed());
}

TEST_F(WireGuardTunnelTest, UnbufferedOnASessionEncryptsOrSendsAKeepalive) {
  build();
  handshake();
  auto keepalive = a->encapsulate_unbuffered({}, out);
  ASSERT_TRUE(keepalive);
  // An empty payload still costs the 16-byte data header and the 16-byte authentication tag.
  EXPECT_EQ(*keepalive, 32u);
  EXPECT_EQ(out[0], 4);
  const Bytes p = ipv4_packet(1420, 7);
  auto n = a->encapsulate_unbuffered(p, out);
  ASSERT_TRUE(n);
  // 1420 is padded to the next multiple of 16, 1424, and header and tag add 32, giving 1456.
  EXPECT_EQ(*n, 1420u + 32u + 4u);
  auto r = b->decapsulate(take(out, *n), scratch);
  ASSERT_TRUE(r);
  auto* tun = std::get_if<DecapsulateOutcome::ToTunnel>(&r->value);
  ASSERT_NE(tun, nullptr);
  // The four padding bytes are gone: the receiver hands over exactly the original packet.
  EXPECT_EQ(tun->bytes, p);
  // Wire bytes: the handshake's keepalive, the probe's keepalive, the packet (b never saw the
  // probe).
  EXPECT_EQ(a->link_stats().first, 32u + 32u + 1456u);
  // The 148-byte initiation is in neither a's sent total nor b's received total.
  EXPECT_EQ(b->link_stats().second, 32u + 1456u);
}

TEST_F(WireGuardTunnelTest, BufferedPacketsAreDrainedAfterTheHandshake) {
  build();
  // The first packet is queued and triggers the initiation. The second is queued too, but has no
  // datagram to send, which is reported as the "no packet" error.
  auto init = a->encapsulate(ipv4_packet(60, 1), out);
  ASSERT_TRUE(init);
  auto second = a->encapsulate(ipv4_packet(70, 2), out);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_no_packet());
  const Bytes resp = reply(*b, take(out, *init));
  // With packets waiting, a answers the response with the first of them instead of a keepalive;
  // the loop then collects the rest until the drain comes back empty.
  std::vector<Bytes> wire{reply(*a, resp)};
  while (true) {
    auto d = a->drain_network(out);
    ASSERT_TRUE(d);
    if (!*d) break;
    wire.push_back(take(out, **d));
  }
  ASSERT_EQ(wire.size(), 2u);
  for (std::size_t i = 0; i < wire.size(); ++i) {
    auto r = b->decapsulate(wire[i], scratch);
    ASSERT_TRUE(r);
    auto* tun = std::get_if<DecapsulateOutcome::ToTunnel>(&r->value);
    ASSERT_NE(tun, nullptr);
    // Sizes 60 and 70 show that the queue keeps its order.
    EXPECT_EQ(tun->bytes.size(), i == 0 ? 60u : 70u);
  }
}

TEST_F(WireGuardTunnelTest, PersistentKeepaliveOnlyWhenNonZero) {
  for (std::optional<std::uint16_t> keepalive :
       {std::optional<std::uint16_t>(0), std::optional<std::uint16_t>(),
        std::optional<std::uint16_t>(25)}) {
    build(keepalive);
    handshake();
    // 30 s is past the 25 s interval, so a keepalive is due in that case; an interval of 0 behaves
    // like none.
    clock->advance(30s);
    auto t = a->update_timers(out);
    ASSERT_TRUE(t);
    if (keepalive.value_or(0) == 0) {
      EXPECT_FALSE(t->has_value());
    } else {
      ASSERT_TRUE(t->has_value());
      EXPECT_EQ(**t, 32u);
    }
  }
}

TEST_F(WireGuardTunnelTest, ErrorsAndTimes) {
  build(std::nullopt, wg::Key{});
  // Type 4 announces a data message, but ten bytes are fewer than its header needs.
  auto bad = b->decapsulate(Bytes{4, 0, 0, 0, 1, 2, 3, 4, 5, 6}, scratch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().protocol_error(), wg::Error::IncorrectPacketLength);
  EXPECT_EQ(bad.error().to_string(), "wireguard engine error: IncorrectPacketLength");
  // Ten bytes cannot hold the 148-byte initiation.
  Bytes tiny(10);
  auto small = a->force_handshake(tiny);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().protocol_error(), wg::Error::DestinationBufferTooSmall);

  EXPECT_FALSE(a->time_since_last_handshake());
  handshake();
  clock->advance(2500ms);
  EXPECT_EQ(a->time_since_last_handshake(), std::chrono::nanoseconds(2500ms));
  // Only the confirming keepalive counts; the malformed ten bytes were not added.
  EXPECT_EQ(b->link_stats().second, 32u);
}

// Under load a cookie proves the sender's address: the MAC2 it yields is good only from the
// address the cookie was given to.
TEST_F(WireGuardTunnelTest, CookieUnderLoadIsBoundToTheSourceAddress) {
  build();
  const auto x = *::stun::SocketAddress::parse("198.18.0.1:51820");
  const auto y = *::stun::SocketAddress::parse("198.18.0.1:51821");
  const auto z = *::stun::SocketAddress::parse("[2001:db8::1]:51820");
  // Fill this second's handshake budget with one initiation, replayed.
  auto n = a->force_handshake(out);
  ASSERT_TRUE(n);
  const Bytes first = take(out, *n);
  // Results are ignored, since only the use of the budget matters. The clock stands still, so all
  // of these fall in the same second.
  for (std::uint64_t i = 0; i < WireGuardTunnel::kHandshakeRateLimit; ++i)
    (void)b->decapsulate(first, scratch, x);

  const auto next_initiation = [&] {
    // WireGuard responders want a newer timestamp in each initiation, yet 1 ms steps stay within
    // the exhausted second.
    clock->advance(1ms);
    auto m = a->force_handshake(out);
    EXPECT_TRUE(m);
    return take(out, m ? *m : 0);
  };
  const auto from = [&](const Bytes& datagram, const ::stun::SocketAddress& source) {
    auto r = b->decapsulate(datagram, scratch, source);
    EXPECT_TRUE(r.has_value());
    auto* net = r ? std::get_if<DecapsulateOutcome::ToNetwork>(&r->value) : nullptr;
    EXPECT_NE(net, nullptr);
    return net ? net->bytes : Bytes{};
  };

  const Bytes cookie = from(next_initiation(), x);
  ASSERT_EQ(cookie.size(), 64u);
  EXPECT_EQ(cookie[0], 3);
  // Nothing goes out in return; a keeps the cookie, so the next initiation must be built after
  // this call to carry a MAC2.
  auto taken = a->decapsulate(cookie, scratch);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<DecapsulateOutcome::Nothing>(taken->value));

  const Bytes with_mac2 = next_initiation();
  // y differs from x only in its port and z in its address, and each is sent a new cookie instead
  // of a response.
  for (const auto& other : {y, z}) {
    const Bytes again = from(with_mac2, other);
    ASSERT_EQ(again.size(), 64u) << other.to_string();
    EXPECT_EQ(again[0], 3) << other.to_string();
  }
  // The same datagram goes last from x and is answered with a 92-byte response, so the two
  // refusals before it did not use it up.
  const Bytes response = from(with_mac2, x);
  ASSERT_EQ(response.size(), 92u);
  EXPECT_EQ(response[0], 2);
}

}  // namespace
}  // namespace orvane::virarov::peer::tunnel
