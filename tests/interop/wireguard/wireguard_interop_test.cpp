// Our engine against wireguard-go: our side behind a TUN in one namespace, wireguard-go in
// another, joined by a veth pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "lib/wireguard/messages.h"
#include "tests/interop/wireguard/engine_host.h"
#include "tests/interop/wireguard/wireguard_go_peer.h"

namespace wg_interop {
namespace {

using namespace std::chrono_literals;
using support::netns::Namespace;

constexpr std::uint16_t kOurPort = 51820;
constexpr std::uint16_t kGoPort = 51821;
constexpr const char* kOurInner = "100.64.77.1";
constexpr const char* kGoInner = "100.64.77.2";
// A ping's first answer waits for a handshake; the bound is generous because a loaded machine
// may be slow, and an answer ends the wait at once.
constexpr auto kPingPatience = 15s;
constexpr auto kPatience = 30s;

// Polls `done` until it holds or `limit` passes; returns whether it holds.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = 50ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

wg::Key random_psk() {
  return wg::generate_keypair().private_key;
}

struct Options {
  std::optional<wg::Key> our_psk, go_psk;
  bool go_knows_other_key = false;
  std::optional<std::uint16_t> our_keepalive;
  std::optional<int> go_keepalive;
  std::uint64_t our_handshake_limit = 100;
};

class WireGuardInterop : public ::testing::Test {
 protected:
  void start(const Options& o = {}) {
    net.emplace(support::netns::make_veth_pair("wg"));
    // Without IPv6 our TUN stays silent, so every datagram on the wire is the test's own.
    net->a.call([] {
      for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                               "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        std::ofstream(path) << "1\n";
      }
    });
    // The peer first: our TUN's first packets start a handshake at once.
    WireGuardGoConfig theirs{.keys = go_keys,
                             .address_cidr = std::string(kGoInner) + "/24",
                             .listen_port = kGoPort,
                             .peer_public = o.go_knows_other_key ? wg::generate_keypair().public_key
                                                                 : ours_keys.public_key,
                             .peer_allowed_ips = std::string(kOurInner) + "/32",
                             .peer_endpoint = net->a_address + ":" + std::to_string(kOurPort),
                             .preshared = o.go_psk,
                             .persistent_keepalive = o.go_keepalive};
    go = std::make_unique<WireGuardGoPeer>(net->b, theirs);
    EngineHostConfig ours{.keys = ours_keys,
                          .peer_public = go_keys.public_key,
                          .preshared = o.our_psk,
                          .persistent_keepalive = o.our_keepalive,
                          .handshake_limit = o.our_handshake_limit,
                          .tun_cidr = std::string(kOurInner) + "/24",
                          .listen_ip = net->a_address,
                          .listen_port = kOurPort,
                          .peer_ip = net->b_address,
                          .peer_port = kGoPort};
    host = std::make_unique<EngineHost>(net->a, ours);
  }

  void TearDown() override {
    go.reset();
    host.reset();
    net.reset();
  }

  wg::KeyPair ours_keys = wg::generate_keypair();
  wg::KeyPair go_keys = wg::generate_keypair();
  std::optional<support::netns::VethPair> net;
  std::unique_ptr<EngineHost> host;
  std::unique_ptr<WireGuardGoPeer> go;
};

TEST_F(WireGuardInterop, HandshakeAndPingWithEitherSideInitiating) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  for (const bool we_initiate : {true, false}) {
    start();
    if (we_initiate) {
      EXPECT_TRUE(ping(net->a, kGoInner, 3, kPingPatience)) << go->daemon_output();
      EXPECT_TRUE(ping(net->b, kOurInner, 3, kPingPatience));
    } else {
      EXPECT_TRUE(ping(net->b, kOurInner, 3, kPingPatience)) << go->daemon_output();
      EXPECT_TRUE(ping(net->a, kGoInner, 3, kPingPatience));
    }
    EXPECT_NE(go->latest_handshake(), 0u);
    EXPECT_TRUE(host->time_since_last_handshake().has_value());
    EXPECT_EQ(host->counters().handshakes_completed, 1u);
    TearDown();
  }
}

TEST_F(WireGuardInterop, PresharedKeysMustMatch) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  const wg::Key psk = random_psk();
  start({.our_psk = psk, .go_psk = psk});
  EXPECT_TRUE(ping(net->a, kGoInner, 2, kPingPatience));
  TearDown();

  struct Case {
    const char* name;
    Options options;
  };
  const Case cases[] = {
      {"different pre-shared keys", {.our_psk = random_psk(), .go_psk = random_psk()}},
      {"pre-shared key on one side", {.go_psk = random_psk()}},
      {"peer expects another key", {.go_knows_other_key = true}},
  };
  for (const auto& c : cases) {
    start(c.options);
    EXPECT_FALSE(ping(net->a, kGoInner, 1, 1500ms)) << c.name;
    EXPECT_FALSE(ping(net->b, kOurInner, 1, 1500ms)) << c.name;
    EXPECT_FALSE(host->time_since_last_handshake().has_value()) << c.name;
    EXPECT_EQ(go->latest_handshake(), 0u) << c.name;
    TearDown();
  }
}

// 20 MB over TCP through the tunnel with handshakes forced along the way.
TEST_F(WireGuardInterop, TcpTransferSurvivesForcedRehandshakes) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  start();
  ASSERT_TRUE(ping(net->a, kGoInner, 1, kPingPatience));
  constexpr std::size_t kTotal = 20 << 20;
  constexpr std::uint16_t kTcpPort = 5001;

  const int listener = net->b.call([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTcpPort);
    ::inet_pton(AF_INET, kGoInner, &sa.sin_addr);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(listener, 0);
  auto receiver = std::async(std::launch::async, [listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::uint64_t hash = 1469598103934665603ull, received = 0;
    std::vector<std::uint8_t> buf(1 << 16);
    for (ssize_t n; c >= 0 && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) hash = (hash ^ buf[std::size_t(i)]) * 1099511628211ull;
      received += std::uint64_t(n);
    }
    if (c >= 0) ::close(c);
    ::close(listener);
    return std::pair{received, hash};
  });

  const int sender = net->a.call([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTcpPort);
    ::inet_pton(AF_INET, kGoInner, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(sender, 0);
  std::vector<std::uint8_t> data(kTotal);
  std::uint64_t state = 0x9E3779B97F4A7C15ull, hash = 1469598103934665603ull;
  for (auto& b : data) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    b = std::uint8_t(state >> 56);
    hash = (hash ^ b) * 1099511628211ull;
  }
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t off = 0; off < kTotal; off += kChunk) {
    ASSERT_EQ(::send(sender, data.data() + off, kChunk, MSG_NOSIGNAL), ssize_t(kChunk));
    if (off % (5 * kChunk) == 0) host->force_handshake();
  }
  ::shutdown(sender, SHUT_WR);
  ASSERT_EQ(receiver.wait_for(60s), std::future_status::ready);
  ::close(sender);
  const auto [received, their_hash] = receiver.get();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(their_hash, hash);
  // The first and at least one forced one (the peer drops initiations that come too fast). A
  // forced initiation lost to a full socket buffer is retried by our timers, so wait for it.
  EXPECT_TRUE(wait_until([&] { return host->counters().handshakes_completed >= 2; }))
      << host->counters().handshakes_completed;
}

// Each side alone, since a keepalive received also resets the other side's timer. Driven until
// enough keepalives arrived rather than counted in a fixed window: a loaded machine only delays
// them, so the time they took bounds the interval from below.
TEST_F(WireGuardInterop, PersistentKeepalivesAtTheirInterval) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  constexpr std::uint64_t kWanted = 4;
  for (const bool ours : {true, false}) {
    if (ours) {
      start({.our_keepalive = 1});
    } else {
      start({.go_keepalive = 1});
    }
    ASSERT_TRUE(ping(net->a, kGoInner, 1, kPingPatience));
    std::this_thread::sleep_for(500ms);  // the echo's own datagrams stay out of the count
    const auto started = std::chrono::steady_clock::now();
    const auto go_before = go->transfer().first;
    const auto ours_before = host->counters().keepalives_in;
    std::uint64_t seen = 0;
    const bool enough = wait_until(
        [&] {
          seen = ours ? (go->transfer().first - go_before) / wg::kKeepaliveLen
                      : host->counters().keepalives_in - ours_before;
          return seen >= kWanted;
        },
        kPatience, 100ms);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(enough) << (ours ? "ours" : "theirs") << ": " << seen;
    // kWanted keepalives span at least kWanted - 1 intervals of 1 s; slack for timer ticks.
    EXPECT_GE(took, std::chrono::milliseconds(1000 * (kWanted - 1) - 300))
        << (ours ? "ours" : "theirs") << ": " << seen;
    TearDown();
  }
}

// With our handshake limit at 0 every handshake is "under load": wireguard-go must take our
// cookie reply and come back with a valid MAC2.
TEST_F(WireGuardInterop, CookieReplyUnderLoadIsHonouredByThePeer) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  start({.our_handshake_limit = 0});
  // The peer retries with its MAC2 only on its own 5 s retry timer.
  EXPECT_TRUE(ping(net->b, kOurInner, 1, kPatience)) << go->daemon_output();
  EXPECT_GE(host->counters().cookie_replies_out, 1u);
  EXPECT_EQ(host->counters().handshakes_completed, 1u);
}

// A flood of initiations from another address puts wireguard-go under load: our initiation
// must then be answered with a cookie, and our retry with its MAC2 must get through. The peer
// judges its load by its handshake queue depth, which depends on scheduling, so the test keeps
// flooding and asking until the cookie comes (or a generous deadline passes).
TEST_F(WireGuardInterop, PeerUnderLoadDemandsTheCookieAndAcceptsOurMac2) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  start();
  constexpr const char* kFloodSource = "198.18.0.3";
  net->a.add_address(net->a_if, std::string(kFloodSource) + "/24");
  // Valid MAC1 (it only needs the peer's public key) but a static key the peer does not know.
  const wg::KeyPair stranger = wg::generate_keypair();
  wg::Tunnel flood_source(
      {.private_key = stranger.private_key,
       .peer_public = go_keys.public_key,
       .rate_limiter = std::make_shared<wg::RateLimiter>(stranger.public_key, 100)});
  std::vector<std::uint8_t> init(256);
  const auto made = flood_source.format_handshake_initiation(
      init, true, {std::chrono::steady_clock::now(), std::chrono::system_clock::now()});
  ASSERT_EQ(made.size, wg::kInitiationLen);
  init.resize(made.size);

  const int fd = net->a.call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, kFloodSource, &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kGoPort);
  ::inet_pton(AF_INET, net->b_address.c_str(), &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Bursts deep enough to fill the peer's handshake queue, short enough to leave room in its
  // socket buffer for our own datagrams.
  constexpr int kBurst = 600;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      for (int i = 0; i < kBurst; ++i) (void)::send(fd, init.data(), init.size(), MSG_DONTWAIT);
      std::this_thread::sleep_for(20ms);
    }
  });
  struct StopFlood {
    std::atomic<bool>& stop;
    std::thread& flood;
    int fd;
    ~StopFlood() {
      stop = true;
      if (flood.joinable()) flood.join();
      ::close(fd);
    }
  } stop_flood{stop, flood, fd};

  // Ask for handshakes until one is answered by a cookie. Each initiation gets time for its
  // answer first: a newer one would leave an older one's cookie unopenable.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (host->counters().cookie_replies_in == 0 && std::chrono::steady_clock::now() < deadline) {
    const auto before = host->counters();
    host->force_handshake();
    wait_until(
        [&] {
          const auto now = host->counters();
          return now.cookie_replies_in != before.cookie_replies_in ||
                 now.handshakes_completed != before.handshakes_completed;
        },
        2s);
  }
  const auto at_cookie = host->counters();
  ASSERT_GE(at_cookie.cookie_replies_in, 1u)
      << "no cookie within " << kPatience.count() << " s; datagrams in " << at_cookie.datagrams_in
      << ", out " << at_cookie.datagrams_out;

  // Our own retry timer sends the next initiation, now carrying the cookie's MAC2; with the
  // flood still running, only that MAC2 lets it through.
  EXPECT_TRUE(wait_until([&] {
    return host->counters().handshakes_completed > at_cookie.handshakes_completed;
  })) << "cookies in "
      << host->counters().cookie_replies_in;
  stop = true;
  flood.join();
  EXPECT_TRUE(ping(net->a, kGoInner, 1, kPingPatience));
}

}  // namespace
}  // namespace wg_interop
