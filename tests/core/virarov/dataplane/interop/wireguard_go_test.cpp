// Our data plane against wireguard-go across a veth pair, our TUN with its offloads on:
// handshakes from either side, pings both ways, a 20 MB TCP transfer each way checked end to
// end, a SYN the policy refuses, and inner sources outside the peer's allowed addresses dropped;
// then the same transfers between two of ours, and UDP sent in segmented sends (cut by ours from
// the kernel's UDP super-packets where the kernel offers that offload).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/ip_icmp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/secret/encoding.h"
#include "tests/interop/wireguard/wireguard_go_peer.h"
#include "tests/support/dataplane/host_data_plane.h"
#include "tests/support/netns.h"

namespace orvane::virarov::dataplane::runtime {
namespace {

using namespace std::chrono_literals;
namespace netns = support::netns;

constexpr const char* kOurs = "100.64.0.1";
constexpr const char* kTheirs = "100.64.0.2";
constexpr std::uint16_t kWgPort = 51820;

// Inbound: ICMP, TCP 5001 and UDP 5002 only; outbound: everything.
model::netmap::CompiledPolicy policy(const char* local = kOurs) {
  model::netmap::CompiledPolicy p;
  p.local_address = *net::IpAddress::parse(local);
  using model::netmap::RuleDirection, model::netmap::RuleVerdict, model::netmap::RuleProtocol;
  p.rules.push_back({RuleDirection::Inbound, RuleVerdict::Accept, RuleProtocol::Icmp, {}, {}});
  p.rules.push_back({RuleDirection::Inbound,
                     RuleVerdict::Accept,
                     RuleProtocol::Tcp,
                     model::netmap::PortRange{5001, 5001},
                     {}});
  p.rules.push_back({RuleDirection::Inbound,
                     RuleVerdict::Accept,
                     RuleProtocol::Udp,
                     model::netmap::PortRange{5002, 5002},
                     {}});
  p.rules.push_back({RuleDirection::Outbound, RuleVerdict::Accept, RuleProtocol::All, {}, {}});
  return p;
}

using Ours = test_support::HostDataPlane;

// One ICMP echo from namespace `ns` (from `source` when given) to `to`; true on a reply. Each
// sender gets its own identifier, as ping processes do: an echo flow is keyed by it.
bool ping_once(const netns::Namespace& ns, const std::optional<std::string>& source,
               const std::string& to, std::uint16_t seq) {
  const std::uint16_t id = std::uint16_t(0x4f00 + std::hash<std::string>{}(ns.name()) % 256);
  return ns.call([&] {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return false;
    sockaddr_in local{}, dst{};
    local.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    if (source) {
      ::inet_pton(AF_INET, source->c_str(), &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    std::uint8_t req[16] = {8,
                            0,
                            0,
                            0,
                            std::uint8_t(id >> 8),
                            std::uint8_t(id),
                            std::uint8_t(seq >> 8),
                            std::uint8_t(seq)};
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) sum += (req[i] << 8) | req[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    req[2] = std::uint8_t(~sum >> 8);
    req[3] = std::uint8_t(~sum);
    ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    const auto end = std::chrono::steady_clock::now() + 1s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[1500];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 28) continue;
      const std::size_t ihl = (buf[0] & 0x0F) * 4;
      answered = buf[ihl] == 0 && buf[ihl + 4] == std::uint8_t(id >> 8) &&
                 buf[ihl + 5] == std::uint8_t(id) && buf[ihl + 6] == std::uint8_t(seq >> 8) &&
                 buf[ihl + 7] == std::uint8_t(seq);
    }
    ::close(fd);
    return answered;
  });
}

bool ping_until(const netns::Namespace& ns, const std::string& to,
                std::chrono::seconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (std::uint16_t seq = 1; std::chrono::steady_clock::now() < end; ++seq) {
    if (ping_once(ns, std::nullopt, to, seq)) return true;
  }
  return false;
}

// A packet socket in `ns` that sees what `ifname` receives (what our data plane hands the
// kernel), not yet checked by the kernel's routing; -1 on failure.
int spoofed_watch(const netns::Namespace& ns, const std::string& ifname) {
  return ns.call([&] {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    if (fd < 0) return -1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = int(::if_nametoindex(ifname.c_str()));
    if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// How many IPv4 packets with source `source` came in on `fd` so far.
int from_source(int fd, const char* source) {
  in_addr wanted{};
  ::inet_pton(AF_INET, source, &wanted);
  int seen = 0;
  std::uint8_t buf[2048];
  sockaddr_ll from{};
  socklen_t len = sizeof from;
  for (ssize_t n; (n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                  &len)) >= 0;
       len = sizeof from) {
    if (from.sll_pkttype == PACKET_OUTGOING || n < 20) continue;
    if (std::memcmp(buf + 12, &wanted, 4) == 0) ++seen;
  }
  return seen;
}

const char* kServer = R"py(
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1); s.settimeout(120)
c, _ = s.accept(); c.settimeout(120); h = hashlib.sha256(); n = 0
while True:
    b = c.recv(65536)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest())
)py";

const char* kClient = R"py(
import hashlib, random, socket, sys, time
data = random.Random(7).randbytes(20 * 1024 * 1024)
end = time.time() + 60
while True:
    try:
        c = socket.create_connection((sys.argv[1], 5001), timeout=5); break
    except OSError:
        if time.time() > end: raise
        time.sleep(0.2)
c.sendall(data); c.close()
print(len(data), hashlib.sha256(data).hexdigest())
)py";

const char* kConnect = R"py(
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3); print("connected")
except socket.timeout: print("timeout")
except ConnectionRefusedError: print("refused")
)py";

// 20 MB from `client_ns` to `address` in `server_ns`; empty when it arrived byte for byte.
std::string transfer(const netns::Namespace& server_ns, const netns::Namespace& client_ns,
                     const char* address) {
  auto server = server_ns.spawn({"python3", "-c", kServer, address});
  const auto client = client_ns.run({"python3", "-c", kClient, address});
  if (!client.ok()) return "client failed: " + client.output;
  if (!server.wait(120s)) return "server did not finish";
  if (server.output() != client.output) return server.output() + " != " + client.output;
  if (client.output.find("20971520 ") == std::string::npos) return "short: " + client.output;
  return {};
}

// UDP both ways at once: every datagram carries its index and its own slice of one random
// block (the last one shorter); the receiver takes each only when it is exactly that, and says
// "done" once it has them all. The sender hands the kernel 16 datagrams per send with
// UDP_SEGMENT, so a device with UDP segmentation offload gets them as one super-packet, and it
// sends the whole lot again every half second until "done" (or a minute) passes, as UDP may
// lose some on a loaded machine.
const char* kUdpReceiver = R"py(
import hashlib, random, socket, sys
size, total = 1200, 1200 * 1000 - 500
blob = random.Random(9).randbytes(total)
count = (total + size - 1) // size
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((sys.argv[1], 5002)); s.settimeout(90)
got = {}
while len(got) < count:
    b, peer = s.recvfrom(65536)
    i = int.from_bytes(b[:4], "big")
    if i < count and b[4:] == blob[i * size:(i + 1) * size]: got[i] = b[4:]
    else: print("corrupt datagram", i, len(b)); sys.exit(1)
for _ in range(20): s.sendto(b"done", peer)
print(count, hashlib.sha256(b"".join(got[i] for i in range(count))).hexdigest())
)py";

const char* kUdpSender = R"py(
import hashlib, random, select, socket, sys, time
size, total = 1200, 1200 * 1000 - 500
blob = random.Random(9).randbytes(total)
count = (total + size - 1) // size
grams = [i.to_bytes(4, "big") + blob[i * size:(i + 1) * size] for i in range(count)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], 5002))
s.setsockopt(socket.SOL_UDP, 103, size + 4)  # UDP_SEGMENT
end = time.time() + 60
while time.time() < end:
    for at in range(0, count, 16):
        try: s.send(b"".join(grams[at:at + 16]))
        except OSError: time.sleep(0.001)
    try:
        if select.select([s], [], [], 0.5)[0] and s.recv(16) == b"done": break
    except OSError: pass  # refused while the receiver was not yet bound
else: sys.exit("no done")
print(count, hashlib.sha256(blob).hexdigest())
)py";

// ~1.2 MB of UDP from `client_ns` to `address` in `server_ns`; empty when every datagram arrived
// byte for byte.
std::string udp_transfer(const netns::Namespace& server_ns, const netns::Namespace& client_ns,
                         const char* address) {
  auto server = server_ns.spawn({"python3", "-c", kUdpReceiver, address});
  const auto client = client_ns.run({"python3", "-c", kUdpSender, address});
  if (!server.wait(120s)) return "receiver did not finish";
  if (!client.ok()) return "sender failed: " + client.output + "; receiver: " + server.output();
  if (server.output() != client.output) return server.output() + " != " + client.output;
  return {};
}

bool kernel_at_least(int major, int minor) {
  utsname name{};
  int have_major = 0, have_minor = 0;
  if (::uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &have_major, &have_minor) != 2)
    return false;
  return have_major > major || (have_major == major && have_minor >= minor);
}

struct WireGuardGoFixture : ::testing::Test {
  void SetUp() override {
    ORVANE_REQUIRE_NETNS("wireguard-go", "wg", "python3");
    veth.emplace(netns::make_veth_pair("dpwg"));
    ours.emplace(veth->a);
    theirs_keys = wg::generate_keypair();
    theirs_id = secret::base64_encode(theirs_keys.public_key);
    theirs_public = theirs_keys.public_key;
  }
  void TearDown() override {
    theirs.reset();
    ours.reset();
    veth.reset();
  }
  // wireguard-go in namespace b; with `endpoint` it knows where we are and may start.
  void start_theirs(bool endpoint) {
    wg_interop::WireGuardGoConfig config;
    config.keys = theirs_keys;
    config.address_cidr = std::string(kTheirs) + "/16";
    config.listen_port = kWgPort;
    config.peer_public = ours->keys.public_key;
    config.peer_allowed_ips = std::string(kOurs) + "/32";
    if (endpoint) config.peer_endpoint = "198.18.0.1:" + std::to_string(ours->port());
    config.mtu = 1280;
    theirs.emplace(veth->b, config);
  }
  void point_ours_at_theirs() {
    ASSERT_TRUE(ours->add_peer(theirs_id, theirs_public, kTheirs, policy(),
                               net::SocketAddress::parse("198.18.0.2:" + std::to_string(kWgPort))));
  }

  std::string diagnose() {
    const auto [rx, tx] = theirs->transfer();
    const auto stats = ours->shared->link_stats(std::vector<std::string>{theirs_id});
    return "wireguard-go: handshake " + std::to_string(theirs->latest_handshake()) + " rx " +
           std::to_string(rx) + " tx " + std::to_string(tx) + "; ours: handshake " +
           (ours->shared->handshake_completed(theirs_id) ? "yes" : "no") + " rx " +
           std::to_string(stats.empty() ? 0 : stats.begin()->second.rx_bytes) + " tx " +
           std::to_string(stats.empty() ? 0 : stats.begin()->second.tx_bytes);
  }

  std::optional<netns::VethPair> veth;
  std::optional<Ours> ours;
  std::optional<wg_interop::WireGuardGoPeer> theirs;
  wg::KeyPair theirs_keys;
  std::string theirs_id;
  wg::PublicKey theirs_public{};
};

TEST_F(WireGuardGoFixture, WeInitiateThenPingsTcpAndPolicyHoldBothWays) {
  start_theirs(false);
  point_ours_at_theirs();
  ASSERT_TRUE(ping_until(veth->a, kTheirs)) << diagnose();
  EXPECT_TRUE(ours->shared->handshake_completed(theirs_id));
  ASSERT_TRUE(ping_until(veth->b, kOurs));
  EXPECT_TRUE(netns::offloads_on(veth->a, "orv0"));

  // 20 MB from their side to ours (merged into super-packets), then from ours to theirs (cut
  // from them), compared end to end.
  EXPECT_EQ(transfer(veth->a, veth->b, kOurs), "") << "to ours";
  EXPECT_EQ(transfer(veth->b, veth->a, kTheirs), "") << "to theirs";

  // A SYN to a port the inbound rules do not open never reaches our kernel: no RST, a time-out.
  const auto refused = veth->b.run({"python3", "-c", kConnect, kOurs, "5002"});
  EXPECT_EQ(refused.output, "timeout\n");
  // Outbound connections need no rule; their kernel answers with an RST.
  const auto outbound = veth->a.run({"python3", "-c", kConnect, kTheirs, "5002"});
  EXPECT_EQ(outbound.output, "refused\n");
}

TEST_F(WireGuardGoFixture, TheyInitiateAndSpoofedInnerSourcesAreDropped) {
  // Our initiation goes nowhere before wireguard-go listens; theirs then opens the session.
  point_ours_at_theirs();
  start_theirs(true);
  ASSERT_TRUE(ping_until(veth->b, kOurs)) << diagnose();
  EXPECT_TRUE(ours->shared->handshake_completed(theirs_id));
  ASSERT_TRUE(ping_until(veth->a, kTheirs));

  veth->b.must_run({"ip", "address", "add", "100.64.0.99/32", "dev", theirs->ifname()});
  // Only packets from the spoofed source are looked for on our interface: a late answer to an
  // earlier ping may still arrive there, and must not count.
  const int watch = spoofed_watch(veth->a, "orv0");
  ASSERT_GE(watch, 0) << "packet socket on orv0: " << std::strerror(errno);
  const auto rx_before = ours->shared->link_stats(std::vector<std::string>{theirs_id});
  for (std::uint16_t seq = 100; seq < 103; ++seq)
    EXPECT_FALSE(ping_once(veth->b, "100.64.0.99", kOurs, seq));
  const auto rx_after = ours->shared->link_stats(std::vector<std::string>{theirs_id});
  ASSERT_EQ(rx_after.count(theirs_id), 1u);
  EXPECT_GT(rx_after.at(theirs_id).rx_bytes, rx_before.at(theirs_id).rx_bytes)
      << "the datagrams did arrive and decrypt";
  EXPECT_EQ(from_source(watch, "100.64.0.99"), 0) << "a spoofed source reached our interface";
  // The watch does see what comes in from their real address.
  EXPECT_TRUE(ping_until(veth->b, kOurs));
  EXPECT_GT(from_source(watch, kTheirs), 0);
  ::close(watch);
}

TEST(TwoOfOurs, TcpAndSegmentedUdpBothWaysThroughOffloadedTunnels) {
  ORVANE_REQUIRE_NETNS("python3");
  auto veth = netns::make_veth_pair("dpof");
  Ours a(veth.a, {.address = kOurs, .underlay = "198.18.0.1"});
  Ours b(veth.b, {.address = kTheirs, .underlay = "198.18.0.2"});
  const auto a_id = secret::base64_encode(a.keys.public_key);
  const auto b_id = secret::base64_encode(b.keys.public_key);
  ASSERT_TRUE(a.add_peer(b_id, b.keys.public_key, kTheirs, policy(kOurs),
                         net::SocketAddress::parse("198.18.0.2:" + std::to_string(b.port()))));
  ASSERT_TRUE(b.add_peer(a_id, a.keys.public_key, kOurs, policy(kTheirs),
                         net::SocketAddress::parse("198.18.0.1:" + std::to_string(a.port()))));
  EXPECT_TRUE(netns::offloads_on(veth.a, "orv0"));
  EXPECT_TRUE(netns::offloads_on(veth.b, "orv0"));
  // Super-packets with CWR come whole too: the segmenter keeps it on the first segment only.
  EXPECT_TRUE(netns::feature_on(veth.a, "orv0", "tx-tcp-ecn-segmentation"));
  EXPECT_TRUE(netns::feature_on(veth.b, "orv0", "tx-tcp-ecn-segmentation"));
  ASSERT_TRUE(ping_until(veth.b, kOurs));
  EXPECT_EQ(transfer(veth.a, veth.b, kOurs), "");
  EXPECT_EQ(transfer(veth.b, veth.a, kTheirs), "");
  // From Linux 6.2 a TUN device takes UDP segmentation offload: ours turns it on and cuts the
  // kernel's UDP super-packets itself.
  const bool uso = kernel_at_least(6, 2);
  EXPECT_EQ(netns::feature_on(veth.a, "orv0", "tx-udp-segmentation"), uso);
  EXPECT_EQ(netns::feature_on(veth.b, "orv0", "tx-udp-segmentation"), uso);
  EXPECT_EQ(udp_transfer(veth.a, veth.b, kOurs), "");
  EXPECT_EQ(udp_transfer(veth.b, veth.a, kTheirs), "");
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime
