// Our STUN codec and ICE agent against real peers inside network namespaces: coturn as the
// STUN server, two of our agents across a veth pair, and a libnice agent in both roles.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/virarov/peer/candidates/signal_encoding.h"
#include "tests/interop/ice/udp_peer.h"
#include "tests/support/netns.h"

namespace ice_interop {
namespace {

using namespace std::chrono_literals;

// How long a condition may take to come true on a loaded machine; met conditions end early.
constexpr auto kPatience = 30s;
using support::netns::Namespace;
namespace peer = orvane::virarov::peer;

// Precondition: the text must parse, because the result is dereferenced unchecked. Callers pass
// "ip:port" built from a literal or a namespace address; port 0 lets the kernel pick a free one.
SocketAddress sa(std::string_view s) {
  return *SocketAddress::parse(s);
}

// coturn answering STUN only, on `ip`:3478 inside `ns`.
support::Child start_stun_server(const Namespace& ns, const std::string& ip) {
  // The log goes to stdout so that a failed binding can print it through output().
  return ns.spawn({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                   "--listening-ip=" + ip, "--listening-port=3478", "--log-file=stdout",
                   "--simple-log"});
}

// Exchanges candidates and credentials in their wire text, as the rendezvous channel would.
void signal(UdpPeer& from, const std::vector<ice::Candidate>& candidates, UdpPeer& to) {
  // Goes one way only, so a connection needs a call in each direction. Each value passes through
  // encode and then decode, so the receiving agent works from what the text form preserves, not
  // from the sender's own objects. Returns void because gtest's ASSERT macros require it.
  auto creds = peer::tunnel::decode_credential(
      peer::tunnel::encode_credential(from.agent.local_credentials()));
  ASSERT_TRUE(creds);
  to.agent.set_remote_credentials(*creds);
  for (const auto& c : candidates) {
    auto decoded = peer::tunnel::decode_peer_candidate(peer::tunnel::encode_peer_candidate(c));
    ASSERT_TRUE(decoded) << decoded.error().text();
    to.agent.add_remote_candidate(*decoded);
  }
}

// Returns the candidates as the agent stored them, leaving out those it refused. These stored
// forms are what gets signalled, so the other side hears of nothing this agent did not take.
std::vector<ice::Candidate> add_locals(UdpPeer& peer, const std::vector<ice::Candidate>& cs) {
  std::vector<ice::Candidate> accepted;
  for (const auto& c : cs) {
    if (auto stored = peer.agent.add_local_candidate(c)) accepted.push_back(*stored);
  }
  return accepted;
}

TEST(IceInterop, StunBindingAgainstCoturnReturnsOurAddress) {
  ORVANE_REQUIRE_NETNS("turnserver");
  auto ns = Namespace::create("stun");
  auto server = start_stun_server(ns, "127.0.0.1");
  // A socket stays in the network namespace it was created in, so only its creation has to run
  // inside call(); later use works from the test's own thread.
  const int fd = ns.call([] { return udp_socket(sa("127.0.0.1:0")); });
  ASSERT_GE(fd, 0);
  const auto local = local_address(fd);
  // Nothing waits for the server to start listening, so this timeout has to cover its startup too.
  auto mapped = stun_binding(fd, sa("127.0.0.1:3478"), kPatience);
  ::close(fd);
  ASSERT_TRUE(mapped) << server.output();
  // No address translation lies on the loopback path, so both address and port must match.
  EXPECT_EQ(*mapped, local);
}

TEST(IceInterop, TwoAgentsConnectThroughTheServerReflexiveCandidate) {
  ORVANE_REQUIRE_NETNS("turnserver");
  auto net = support::netns::make_veth_pair("ice");
  // A announces a host address that B cannot route to; only the reflexive address that
  // coturn reports (the veth address) reaches A.
  net.a.add_address("lo", "198.19.77.1/32");
  auto server = start_stun_server(net.b, net.b_address);

  // Bound to the wildcard address so that traffic can leave by the veth address while the agent
  // announces another one.
  const int fd_a = net.a.call([] { return udp_socket(sa("0.0.0.0:0")); });
  const int fd_b = net.b.call([&] { return udp_socket(sa(net.b_address + ":0")); });
  ASSERT_GE(fd_a, 0);
  ASSERT_GE(fd_b, 0);
  // The host candidate is put together by hand from this port, since the socket's own local
  // address would read 0.0.0.0.
  const auto port_a = local_address(fd_a).port;
  const SocketAddress host_a{*stun::IpAddress::parse("198.19.77.1"), port_a};
  UdpPeer a(fd_a, host_a);
  UdpPeer b(fd_b, local_address(fd_b));
  // Asks over the agent's own socket, because a reflexive address holds only for the port that
  // sent the request.
  auto mapped =
      stun_binding(fd_a, SocketAddress{*stun::IpAddress::parse(net.b_address), 3478}, kPatience);
  ASSERT_TRUE(mapped) << server.output();
  EXPECT_EQ(mapped->ip.to_string(), net.a_address);

  auto host = peer::tunnel::host_candidate(host_a);
  auto srflx = peer::tunnel::server_reflexive_candidate(
      *mapped, host_a, SocketAddress{*stun::IpAddress::parse(net.b_address), 3478});
  auto host_b = peer::tunnel::host_candidate(b.label);
  ASSERT_TRUE(host && srflx && host_b);
  // ICE needs one controlling side; b keeps its default role.
  a.agent.set_controlling(true);
  const auto locals_a = add_locals(a, {*host, *srflx});
  const auto locals_b = add_locals(b, {*host_b});
  // If the agent refused the reflexive candidate, the case under test would not be exercised.
  ASSERT_EQ(locals_a.size(), 2u);
  signal(a, locals_a, b);
  signal(b, locals_b, a);

  ASSERT_TRUE(drive(
      {&a, &b}, [&] { return a.nominated && b.nominated; }, kPatience));
  // Proves the route: b reached a at the reflexive address, not at the unroutable host address.
  EXPECT_EQ(b.nominated->destination, *mapped);
  EXPECT_EQ(a.nominated->destination, b.label);

  // The nominated pair carries application datagrams both ways on the same sockets.
  ASSERT_TRUE(send_datagram(a.fd, a.nominated->destination, "from-a", 6));
  ASSERT_TRUE(send_datagram(b.fd, b.nominated->destination, "from-b", 6));
  ASSERT_TRUE(drive(
      {&a, &b}, [&] { return !a.app_data.empty() && !b.app_data.empty(); }, kPatience));
  EXPECT_EQ(b.app_data.front(), "from-a");
  EXPECT_EQ(a.app_data.front(), "from-b");
  EXPECT_TRUE(a.agent.nominated_rtt().has_value());
}

#ifdef ORVANE_NICE_PEER
struct NiceOutput {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;
  bool gathered = false;
  bool selected = false;
  bool received_ping = false;
};

// Parses the whole output afresh on each call, so polling it repeatedly never counts a candidate
// twice. Lines it does not recognise are skipped.
NiceOutput read_nice(const std::string& out) {
  NiceOutput o;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test. "LOCAL abc xyz" gives ufrag "abc" and pwd "xyz".
    if (line.rfind("LOCAL ", 0) == 0) {
      std::istringstream words(line.substr(6));
      words >> o.ufrag >> o.pwd;
    } else if (line.rfind("CAND ", 0) == 0) {
      o.candidates.push_back(line.substr(5));
    } else if (line == "GATHERED") {
      o.gathered = true;
    } else if (line.rfind("SELECTED", 0) == 0) {
      o.selected = true;
    } else if (line == "RECV ping") {
      o.received_ping = true;
    }
  }
  return o;
}

// Our credentials and candidate reach the libnice process on its command line, so the local
// candidate must be added before the spawn. Its own come back through its output.
void connect_with_libnice(bool we_control) {
  auto net = support::netns::make_veth_pair("nice");
  const int fd = net.a.call([&] { return udp_socket(sa(net.a_address + ":0")); });
  ASSERT_GE(fd, 0);
  UdpPeer ours(fd, local_address(fd));
  ours.agent.set_controlling(we_control);
  auto host = peer::tunnel::host_candidate(ours.label);
  ASSERT_TRUE(host);
  ASSERT_TRUE(ours.agent.add_local_candidate(*host));

  const auto& creds = ours.agent.local_credentials();
  // The flag is the peer's role, the opposite of ours: "0" when we control, "1" when it does.
  auto nice = net.b.spawn({ORVANE_NICE_PEER, we_control ? "0" : "1", net.b_address, creds.ufrag,
                           std::string(creds.pwd.reveal()),
                           "a=candidate:" + peer::tunnel::encode_peer_candidate(*host)});
  NiceOutput peer;
  // Each poll overwrites peer, so once this holds, peer has the credentials and candidates printed
  // up to then.
  ASSERT_TRUE(drive(
      {&ours}, [&] { return (peer = read_nice(nice.output())).gathered; }, kPatience))
      << nice.output();
  ours.agent.set_remote_credentials(ice::Credentials{peer.ufrag, secret::String(peer.pwd)});
  std::size_t usable = 0;
  for (const auto& line : peer.candidates) {
    auto c = peer::tunnel::decode_peer_candidate(line);
    ASSERT_TRUE(c) << c.error().text();
    // Every line must decode, but the agent may refuse some candidates: three lines with one
    // refused leave usable at 2. At least one must remain to form a pair.
    usable += ours.agent.add_remote_candidate(*c);
  }
  ASSERT_GT(usable, 0u) << nice.output();

  // Waits for both sides, since our nomination alone does not show that libnice settled on a pair.
  ASSERT_TRUE(drive(
      {&ours}, [&] { return ours.nominated && read_nice(nice.output()).selected; }, kPatience))
      << nice.output();
  EXPECT_EQ(ours.nominated->destination.ip.to_string(), net.b_address);
  ASSERT_TRUE(send_datagram(ours.fd, ours.nominated->destination, "ping", 4));
  ASSERT_TRUE(drive(
      {&ours},
      [&] {
        // Searches all received data instead of the first entry, so other datagrams arriving
        // earlier do no harm.
        return std::find(ours.app_data.begin(), ours.app_data.end(), "echo:ping") !=
               ours.app_data.end();
      },
      kPatience))
      << nice.output();
  EXPECT_TRUE(read_nice(nice.output()).received_ping);
  // Either state means a working pair; which one is reached by now is not fixed.
  EXPECT_TRUE(ours.state == ice::ConnectionState::Connected ||
              ours.state == ice::ConnectionState::Completed);
}

TEST(IceInterop, LibniceControlledByOurAgent) {
  ORVANE_REQUIRE_NETNS();
  connect_with_libnice(true);
}

TEST(IceInterop, LibniceControllingOurAgent) {
  ORVANE_REQUIRE_NETNS();
  connect_with_libnice(false);
}
#endif

}  // namespace
}  // namespace ice_interop
