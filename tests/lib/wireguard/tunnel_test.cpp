#include "lib/wireguard/tunnel.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "lib/wireguard/messages.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using Kind = Result::Kind;
using Bytes = std::vector<std::uint8_t>;

struct TestTime {
  async::SteadyTime steady{std::chrono::hours(1000)};
  async::WallTime wall{std::chrono::seconds(1'700'000'000)};
  Now now() const { return {steady, wall}; }
  void advance(async::Duration d) {
    steady += d;
    wall += std::chrono::duration_cast<async::WallTime::duration>(d);
  }
};

Bytes ipv4_packet(std::size_t size, std::uint8_t fill) {
  Bytes p(size, fill);
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  return p;
}

struct PeerOptions {
  std::optional<Key> psk;
  std::optional<std::uint16_t> keepalive;
  std::uint64_t limit = 100;
  std::uint32_t index = 1;
  std::optional<std::uint16_t> mtu;
  std::function<std::uint32_t()> index_source;
};

struct Side {
  KeyPair keys = generate_keypair();
  std::unique_ptr<Tunnel> tunnel;
  Bytes out = Bytes(2048);
};

Key key_of(std::uint8_t b) {
  Key k;
  std::memset(k.data(), b, 32);
  return k;
}

class TunnelPair : public ::testing::Test {
 protected:
  void build(const PeerOptions& oa = {}, const PeerOptions& ob = {.index = 2}) {
    a.tunnel = make(a, b.keys.public_key, oa);
    b.tunnel = make(b, a.keys.public_key, ob);
  }
  static std::unique_ptr<Tunnel> make(Side& s, const PublicKey& peer, const PeerOptions& o) {
    TunnelConfig c;
    c.private_key = s.keys.private_key;
    c.peer_public = peer;
    c.preshared = o.psk;
    c.persistent_keepalive = o.keepalive;
    c.index = o.index;
    c.mtu = o.mtu;
    c.index_source = o.index_source;
    c.rate_limiter = std::make_shared<RateLimiter>(s.keys.public_key, o.limit);
    return std::make_unique<Tunnel>(std::move(c));
  }

  Result encap(Side& s, const Bytes& packet) {
    return s.tunnel->encapsulate(packet, s.out, time.now());
  }
  Bytes sent(const Side& s, const Result& r) {
    EXPECT_EQ(r.kind, Kind::WriteToNetwork);
    return Bytes(s.out.begin(), s.out.begin() + std::ptrdiff_t(r.size));
  }
  Result decap(Side& s, const Bytes& datagram) {
    return s.tunnel->decapsulate({}, datagram, s.out, time.now());
  }
  Result timers(Side& s) { return s.tunnel->update_timers(s.out, time.now()); }

  // Full handshake started by `from`, confirmed by its keepalive.
  void handshake(Side& from, Side& to) {
    time.advance(1ms);  // initiations carry strictly increasing timestamps
    const Bytes init =
        sent(from, from.tunnel->format_handshake_initiation(from.out, true, time.now()));
    ASSERT_EQ(init.size(), kInitiationLen);
    const Bytes resp = sent(to, decap(to, init));
    ASSERT_EQ(resp.size(), kResponseLen);
    const Bytes keepalive = sent(from, decap(from, resp));
    ASSERT_EQ(keepalive.size(), kKeepaliveLen);
    ASSERT_EQ(decap(to, keepalive).kind, Kind::Done);
  }

  // Sends one packet and checks that it arrives intact.
  void expect_delivery(Side& from, Side& to, std::size_t size = 100) {
    const Bytes p = ipv4_packet(size, std::uint8_t(size));
    const Bytes wire = sent(from, encap(from, p));
    EXPECT_EQ(wire.size(), kDataOverhead + ((size + 15) & ~std::size_t{15}));
    const Result r = decap(to, wire);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(Bytes(to.out.begin(), to.out.begin() + std::ptrdiff_t(r.size)), p);
  }

  TestTime time;
  Side a, b;
};

TEST_F(TunnelPair, HandshakeEitherWayCarriesDataBothWays) {
  for (int initiator = 0; initiator < 2; ++initiator) {
    build();
    Side& i = initiator == 0 ? a : b;
    Side& r = initiator == 0 ? b : a;
    handshake(i, r);
    expect_delivery(a, b, 1420);
    expect_delivery(b, a, 20);
    expect_delivery(a, b, 33);
    EXPECT_TRUE(a.tunnel->time_since_last_handshake(time.now()).has_value());
  }
}

TEST_F(TunnelPair, PresharedKeyOnBothSidesWorksAndMismatchesNeverYieldASession) {
  build({.psk = key_of(7)}, {.psk = key_of(7), .index = 2});
  handshake(a, b);
  expect_delivery(a, b);

  struct Case {
    const char* name;
    std::optional<Key> psk_a, psk_b;
    bool wrong_peer_key;
  };
  const Case cases[] = {
      {"psk differs", key_of(1), key_of(2), false},
      {"psk on one side", key_of(1), std::nullopt, false},
      {"wrong peer key", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Side stranger;
    a.tunnel = make(a, b.keys.public_key, {.psk = c.psk_a});
    b.tunnel = make(b, c.wrong_peer_key ? stranger.keys.public_key : a.keys.public_key,
                    {.psk = c.psk_b, .index = 2});
    const Bytes init = sent(a, encap(a, ipv4_packet(60, 1)));
    const Result r = decap(b, init);
    if (r.kind == Kind::WriteToNetwork) {
      EXPECT_EQ(decap(a, sent(b, r)).kind, Kind::Err) << c.name;
    } else {
      EXPECT_EQ(r.kind, Kind::Err) << c.name;
    }
    EXPECT_FALSE(a.tunnel->has_session()) << c.name;
    EXPECT_FALSE(b.tunnel->has_session()) << c.name;
    EXPECT_FALSE(a.tunnel->time_since_last_handshake(time.now())) << c.name;
  }
}

TEST_F(TunnelPair, PacketsQueuedWithoutSessionAreReleasedInOrder) {
  build();
  const Bytes p1 = ipv4_packet(80, 1), p2 = ipv4_packet(90, 2);
  const Bytes init = sent(a, encap(a, p1));
  ASSERT_EQ(init.size(), kInitiationLen);
  EXPECT_EQ(encap(a, p2).kind, Kind::Done);  // initiation already in flight
  EXPECT_EQ(a.tunnel->queued(), 2u);
  const Bytes resp = sent(b, decap(b, init));
  const Bytes d1 = sent(a, decap(a, resp));
  const Bytes d2 = sent(a, a.tunnel->decapsulate({}, {}, a.out, time.now()));
  EXPECT_EQ(a.tunnel->decapsulate({}, {}, a.out, time.now()).kind, Kind::Done);
  for (const auto& [wire, p] : {std::pair{d1, p1}, std::pair{d2, p2}}) {
    const Result r = decap(b, wire);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(Bytes(b.out.begin(), b.out.begin() + std::ptrdiff_t(r.size)), p);
  }
}

TEST_F(TunnelPair, CrossingInitiationsBothCompleteAndDeliverTheQueuedPackets) {
  build();
  const Bytes pa = ipv4_packet(70, 1), pb = ipv4_packet(80, 2);
  const Bytes init_a = sent(a, encap(a, pa));
  const Bytes init_b = sent(b, encap(b, pb));
  const Bytes resp_b = sent(b, decap(b, init_a));
  const Bytes resp_a = sent(a, decap(a, init_b));
  const Bytes data_a = sent(a, decap(a, resp_b));  // a's queued packet on a's own session
  const Bytes data_b = sent(b, decap(b, resp_a));
  for (auto& [to, wire, p] : {std::tuple{&b, data_a, pa}, std::tuple{&a, data_b, pb}}) {
    const Result r = decap(*to, wire);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(Bytes(to->out.begin(), to->out.begin() + std::ptrdiff_t(r.size)), p);
  }
  for (int i = 0; i < 3; ++i) {
    expect_delivery(a, b);
    expect_delivery(b, a);
  }
  time.advance(kRekeyTimeout + kMaxJitter);
  EXPECT_NE(timers(a).size, kInitiationLen);  // nothing left to retry
  EXPECT_NE(timers(b).size, kInitiationLen);
}

TEST_F(TunnelPair, InitiationNamesItsSenderToTheAddressee) {
  build();
  Bytes init = sent(a, encap(a, {}));
  EXPECT_EQ(Handshake::initiator_static(b.keys.private_key, init), a.keys.public_key);
  EXPECT_EQ(Handshake::initiator_static(a.keys.private_key, init), std::nullopt);
  init[50] ^= 1;
  EXPECT_EQ(Handshake::initiator_static(b.keys.private_key, init), std::nullopt);
  EXPECT_EQ(Handshake::initiator_static(b.keys.private_key, Bytes(10)), std::nullopt);
}

// Session indices are drawn at random, never derived from the peer's number: nothing repeats
// every 256 handshakes, and a peer cannot predict the next one.
TEST_F(TunnelPair, SessionIndicesAreRandom) {
  build({.index = 0x123456});
  std::vector<std::uint32_t> indices;
  for (int i = 0; i < 600; ++i) {
    time.advance(1ms);
    const Bytes init = sent(a, a.tunnel->format_handshake_initiation(a.out, true, time.now()));
    indices.push_back(load_le32(init.data() + kInitSender));
  }
  std::set<std::uint32_t> distinct(indices.begin(), indices.end()), high;
  for (auto i : indices) high.insert(i >> 8);
  // Among 600 random 32-bit draws a repeat is a one in 10^4 event; two are far rarer.
  EXPECT_GE(distinct.size(), indices.size() - 1);
  EXPECT_GT(high.size(), 500u);
  for (std::size_t i = 0; i + 256 < indices.size(); ++i) EXPECT_NE(indices[i], indices[i + 256]);
}

// A drawn index already naming a live session or handshake is drawn again.
TEST_F(TunnelPair, SessionIndicesNeverCollideWithLiveOnes) {
  std::vector<std::uint32_t> script = {5, 5, 9, 5, 9, 11};
  std::size_t next = 0;
  build({.index_source = [&] { return script.at(next++); }}, {.index = 2});
  const auto initiation_index = [&] {
    time.advance(1ms);
    const Bytes init = sent(a, a.tunnel->format_handshake_initiation(a.out, true, time.now()));
    const Bytes resp = sent(b, decap(b, init));
    const Bytes keepalive = sent(a, decap(a, resp));
    EXPECT_EQ(decap(b, keepalive).kind, Kind::Done);
    EXPECT_EQ(load_le32(resp.data() + kRespReceiver), load_le32(init.data() + kInitSender));
    return load_le32(init.data() + kInitSender);
  };
  EXPECT_EQ(initiation_index(), 5u);   // current: 5
  EXPECT_EQ(initiation_index(), 9u);   // 5 is current; now current 9, previous 5
  EXPECT_EQ(initiation_index(), 11u);  // 5 and 9 both live
  EXPECT_EQ(next, script.size());
  expect_delivery(a, b);
  expect_delivery(b, a);
}

TEST_F(TunnelPair, ReplayedInitiationAndDataAreRefused) {
  build();
  const Bytes init = sent(a, encap(a, {}));
  const Bytes resp = sent(b, decap(b, init));
  const Bytes keepalive = sent(a, decap(a, resp));
  EXPECT_EQ(decap(b, keepalive).kind, Kind::Done);
  const Result again = decap(b, init);
  ASSERT_EQ(again.kind, Kind::Err);
  EXPECT_EQ(again.error, Error::WrongTai64nTimestamp);
  const Result dup = decap(b, keepalive);
  ASSERT_EQ(dup.kind, Kind::Err);
  EXPECT_EQ(dup.error, Error::DuplicateCounter);
  const Result late_resp = decap(a, resp);
  ASSERT_EQ(late_resp.kind, Kind::Err);
  EXPECT_EQ(late_resp.error, Error::UnexpectedPacket);
}

TEST_F(TunnelPair, ForcedRehandshakeKeepsInFlightPacketsOfThePreviousSession) {
  build();
  handshake(a, b);
  const Bytes old_wire = sent(a, encap(a, ipv4_packet(64, 9)));
  handshake(a, b);
  const Bytes old_from_b = sent(b, encap(b, ipv4_packet(64, 8)));  // already on the new session
  EXPECT_EQ(decap(b, old_wire).kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(decap(a, old_from_b).kind, Kind::WriteToTunnelV4);
  handshake(b, a);
  expect_delivery(a, b);
  expect_delivery(b, a);
}

TEST_F(TunnelPair, MalformedDatagramsAreRefusedWithoutStateChange) {
  build();
  handshake(a, b);
  const Bytes good = sent(a, encap(a, ipv4_packet(100, 3)));
  const Bytes init = sent(a, a.tunnel->format_handshake_initiation(a.out, true, time.now()));
  std::vector<Bytes> bad;
  for (std::size_t n = 1; n <= 200; ++n) {
    Bytes d(n);
    randombytes_buf(d.data(), n);
    bad.push_back(d);
    for (std::uint8_t type = 1; type <= 4; ++type) {
      if (n >= 4) {
        d[0] = type;
        d[1] = d[2] = d[3] = 0;
        bad.push_back(d);
      }
    }
  }
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes d = good;
    d[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    bad.push_back(d);
  }
  // Every bit the MACs protect; the MAC2 field is only read under load.
  for (std::size_t bit = 0; bit < (kInitiationLen - 16) * 8; ++bit) {
    Bytes d = init;
    d[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    bad.push_back(d);
  }
  Bytes wrong_type = good;
  wrong_type[0] = 5;
  bad.push_back(wrong_type);
  Bytes reserved = good;
  reserved[1] = 1;
  bad.push_back(reserved);

  const TunnelStats before = b.tunnel->stats();
  for (const auto& d : bad) {
    const Result r = decap(b, d);
    ASSERT_EQ(r.kind, Kind::Err) << d.size();
  }
  EXPECT_EQ(b.tunnel->stats().rx_bytes, before.rx_bytes);
  EXPECT_EQ(decap(b, good).kind, Kind::WriteToTunnelV4);
  expect_delivery(b, a);
}

TEST_F(TunnelPair, RandomDatagramsAgainstALiveSessionRunClean) {
  build();
  handshake(a, b);
  const Bytes good = sent(a, encap(a, ipv4_packet(100, 3)));
  Bytes d(200);
  for (int i = 0; i < 100'000; ++i) {
    const std::size_t n = randombytes_uniform(201);
    d.resize(n);
    if (n > 0) randombytes_buf(d.data(), n);
    if (n >= 16 && i % 2 == 0) {
      std::memcpy(d.data(), good.data(), 8);  // a real type and receiver index
    }
    const Result r = decap(b, d);
    if (n > 0) {
      ASSERT_EQ(r.kind, Kind::Err);
    }
  }
  EXPECT_EQ(decap(b, good).kind, Kind::WriteToTunnelV4);
  expect_delivery(b, a);
}

TEST_F(TunnelPair, CountersAtTheRejectLimitAreRefusedBeforeDecryption) {
  build();
  handshake(a, b);
  const Bytes good = sent(a, encap(a, ipv4_packet(100, 3)));
  const std::pair<std::uint64_t, Error> cases[] = {
      {kRejectAfterMessages, Error::InvalidCounter},
      {~std::uint64_t{0}, Error::InvalidCounter},
      {kRejectAfterMessages - 1, Error::InvalidAeadTag},  // in range: the tag decides
  };
  for (const auto& [counter, error] : cases) {
    Bytes d = good;
    store_le64(d.data() + kDataCounter, counter);
    const Result r = decap(b, d);
    ASSERT_EQ(r.kind, Kind::Err) << counter;
    EXPECT_EQ(r.error, error) << counter;
  }
  EXPECT_EQ(decap(b, good).kind, Kind::WriteToTunnelV4);  // the window did not move
}

TEST_F(TunnelPair, DecryptedPayloadMustBeAnIpPacket) {
  build();
  handshake(a, b);
  for (const Bytes& p : {Bytes(30, 0x00), Bytes{0x45, 0, 0, 10}, Bytes(30, 0x60)}) {
    const Result r = decap(b, sent(a, encap(a, p)));
    ASSERT_EQ(r.kind, Kind::Err);
    EXPECT_EQ(r.error, Error::InvalidPacket);
  }
  expect_delivery(a, b);
}

TEST_F(TunnelPair, PaddingStopsAtTheMtu) {
  struct Case {
    std::optional<std::uint16_t> mtu;
    std::size_t packet, wire;
  };
  const Case cases[] = {
      {1420, 1420, 1420 + kDataOverhead},  // full size: no padding past the MTU
      {1420, 1410, 1420 + kDataOverhead},  // padding cut short at the MTU
      {1420, 1400, 1408 + kDataOverhead},
      {1420, 1500, 1504 + kDataOverhead},  // already beyond: padded as usual
      {std::nullopt, 1420, 1424 + kDataOverhead},
      {1280, 1280, 1280 + kDataOverhead},
  };
  for (const auto& c : cases) {
    build({.mtu = c.mtu});
    handshake(a, b);
    const Bytes p = ipv4_packet(c.packet, 5);
    const Bytes wire = sent(a, encap(a, p));
    EXPECT_EQ(wire.size(), c.wire) << c.packet;
    const Result r = decap(b, wire);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4) << c.packet;
    EXPECT_EQ(Bytes(b.out.begin(), b.out.begin() + std::ptrdiff_t(r.size)), p);
  }
}

TEST_F(TunnelPair, SmallBuffersAreReported) {
  build();
  handshake(a, b);
  Bytes tiny(50);
  const Bytes p = ipv4_packet(100, 1);
  const Result r = a.tunnel->encapsulate(p, tiny, time.now());
  ASSERT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, Error::DestinationBufferTooSmall);
  expect_delivery(a, b);
}

TEST_F(TunnelPair, HandshakeRetriesWithJitterAndGivesUpAfterNinetySeconds) {
  build();
  const Bytes first = sent(a, encap(a, ipv4_packet(60, 1)));
  time.advance(4999ms);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  time.advance(1ms + kMaxJitter);
  const Bytes second = sent(a, timers(a));
  ASSERT_EQ(second.size(), kInitiationLen);
  EXPECT_NE(load_le32(first.data() + 4), load_le32(second.data() + 4));
  int retries = 1;
  for (int i = 0; i < 40; ++i) {
    time.advance(kRekeyTimeout + kMaxJitter);
    if (timers(a).kind == Kind::WriteToNetwork) ++retries;
  }
  EXPECT_GE(retries, 15);
  EXPECT_LE(retries, 18);
  EXPECT_EQ(a.tunnel->queued(), 0u);
  time.advance(60s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
}

TEST_F(TunnelPair, KeepaliveAfterReceivingWithoutReplying) {
  build();
  handshake(a, b);
  EXPECT_EQ(decap(b, sent(a, encap(a, ipv4_packet(60, 1)))).kind, Kind::WriteToTunnelV4);
  time.advance(9s);
  EXPECT_EQ(timers(b).kind, Kind::Done);
  time.advance(1s);
  const Bytes k = sent(b, timers(b));
  EXPECT_EQ(k.size(), kKeepaliveLen);
  EXPECT_EQ(load_le32(k.data()), kTypeData);
  EXPECT_EQ(timers(b).kind, Kind::Done);
}

TEST_F(TunnelPair, NewHandshakeWhenSentDataGoesUnanswered) {
  build();
  handshake(a, b);
  (void)sent(a, encap(a, ipv4_packet(60, 1)));
  time.advance(14s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  time.advance(1s);
  EXPECT_EQ(sent(a, timers(a)).size(), kInitiationLen);
}

TEST_F(TunnelPair, RekeyAndRejectAfterTime) {
  build();
  handshake(a, b);
  time.advance(kRekeyAfterTime);
  // Only the initiator of the session rekeys on sending.
  expect_delivery(b, a);
  EXPECT_NE(timers(b).size, kInitiationLen);
  expect_delivery(a, b);
  EXPECT_EQ(sent(a, timers(a)).size(), kInitiationLen);

  build();
  handshake(a, b);
  const Bytes stale = sent(a, encap(a, ipv4_packet(60, 1)));
  time.advance(kRejectAfterTime);
  const Result r = decap(b, stale);
  ASSERT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, Error::ConnectionExpired);
  EXPECT_EQ(sent(a, encap(a, ipv4_packet(60, 2))).size(), kInitiationLen);
  EXPECT_EQ(a.tunnel->queued(), 1u);
}

TEST_F(TunnelPair, KeysExpireAfterThreeRejectTimes) {
  build();
  handshake(a, b);
  (void)encap(a, {});
  time.advance(3 * kRejectAfterTime - 1s);
  EXPECT_TRUE(a.tunnel->has_session());
  time.advance(1s);
  Result r{};
  for (int i = 0; i < 5 && r.kind != Kind::Err; ++i) r = timers(a);
  ASSERT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, Error::ConnectionExpired);
  EXPECT_FALSE(a.tunnel->has_session());
}

TEST_F(TunnelPair, PersistentKeepaliveAtItsInterval) {
  build({.keepalive = 25}, {.index = 2});
  // Without a session the keepalive starts a handshake.
  EXPECT_EQ(sent(a, timers(a)).size(), kInitiationLen);
  build({.keepalive = 25}, {.index = 2});
  handshake(a, b);
  for (int round = 0; round < 3; ++round) {
    time.advance(24s);
    EXPECT_EQ(timers(a).kind, Kind::Done);
    time.advance(1s);
    EXPECT_EQ(sent(a, timers(a)).size(), kKeepaliveLen);
  }
  time.advance(100s);
  EXPECT_EQ(timers(b).kind, Kind::Done);  // b has none configured
}

// A caller that sleeps until next_timer misses nothing and wakes for nothing: in each state the
// timers do nothing a millisecond before the instant it names, and act at that instant.
TEST_F(TunnelPair, NextTimerNamesTheInstantTheTimersNextAct) {
  struct Case {
    const char* name;
    PeerOptions options;
    std::function<void()> setup;
    bool on_b = false;
  };
  const std::vector<Case> cases = {
      {"handshake retry", {}, [this] { (void)encap(a, ipv4_packet(60, 1)); }},
      {"keepalive after receiving",
       {},
       [this] {
         handshake(a, b);
         (void)decap(b, sent(a, encap(a, ipv4_packet(60, 1))));
       },
       true},
      {"new handshake for unanswered data",
       {},
       [this] {
         handshake(a, b);
         (void)sent(a, encap(a, ipv4_packet(60, 1)));
       }},
      {"persistent keepalive", {.keepalive = 25}, [this] { handshake(a, b); }},
      {"keys expire", {}, [this] { handshake(a, b); }},
  };
  for (const auto& c : cases) {
    time = TestTime{};
    build(c.options, {.index = 2});
    c.setup();
    Side& side = c.on_b ? b : a;
    const auto at = side.tunnel->next_timer(time.now());
    ASSERT_TRUE(at) << c.name;
    ASSERT_GT(*at, time.steady) << c.name;
    time.advance(*at - time.steady - 1ms);
    EXPECT_EQ(timers(side).kind, Kind::Done) << c.name;
    time.advance(1ms);
    EXPECT_NE(timers(side).kind, Kind::Done) << c.name;
  }
  build();
  EXPECT_FALSE(a.tunnel->next_timer(time.now())) << "no timer runs before any traffic";
}

TEST_F(TunnelPair, UnderLoadAHandshakeNeedsTheCookie) {
  build({}, {.limit = 0, .index = 2});
  const Bytes init = sent(a, encap(a, {}));
  const Bytes reply = sent(b, decap(b, init));
  ASSERT_EQ(reply.size(), kCookieReplyLen);
  EXPECT_EQ(load_le32(reply.data()), kTypeCookieReply);
  EXPECT_FALSE(b.tunnel->has_session());

  Bytes tampered = reply;
  tampered[40] ^= 1;
  EXPECT_EQ(decap(a, tampered).error, Error::InvalidMac);
  Bytes wrong_index = reply;
  wrong_index[4] ^= 1;
  EXPECT_EQ(decap(a, wrong_index).error, Error::WrongIndex);
  EXPECT_EQ(decap(a, reply).kind, Kind::Done);

  // The retry carries MAC2 and gets through.
  time.advance(kRekeyTimeout + kMaxJitter);
  const Bytes retry = sent(a, timers(a));
  ASSERT_EQ(retry.size(), kInitiationLen);
  const Bytes resp = sent(b, decap(b, retry));
  ASSERT_EQ(resp.size(), kResponseLen);
  EXPECT_EQ(decap(a, resp).kind, Kind::WriteToNetwork);
  EXPECT_TRUE(a.tunnel->has_session());
}

TEST_F(TunnelPair, AnInitiatorUnderLoadSendsItsCookieToTheResponder) {
  build({.limit = 0}, {.index = 2});
  const Bytes resp = sent(b, decap(b, sent(a, encap(a, {}))));
  const Bytes cookie = sent(a, decap(a, resp));
  ASSERT_EQ(cookie.size(), kCookieReplyLen);
  EXPECT_EQ(decap(b, cookie).kind, Kind::Done);
  EXPECT_FALSE(a.tunnel->has_session());
  time.advance(kRekeyTimeout + kMaxJitter);
  const Bytes resp2 = sent(b, decap(b, sent(a, timers(a))));
  EXPECT_EQ(sent(a, decap(a, resp2)).size(), kKeepaliveLen);
  EXPECT_TRUE(a.tunnel->has_session());
}

}  // namespace
}  // namespace wg
