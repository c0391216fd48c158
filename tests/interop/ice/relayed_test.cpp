// A relayed candidate end to end: one agent reaches the other only through its TURN
// allocation on coturn (our TURN client engine), the other answers from its host candidate.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

#include "core/virarov/peer/candidates/signal_encoding.h"
#include "lib/stun/classify.h"
#include "lib/turn/client.h"
#include "tests/interop/ice/udp_peer.h"
#include "tests/support/netns.h"

namespace ice_interop {
namespace {

using namespace std::chrono_literals;

// How long a condition may take to come true on a loaded machine; met conditions end early.
constexpr auto kRelayPatience = 30s;
namespace peer = orvane::virarov::peer;

// The text must be a valid address with a port, as the parse result is dereferenced unchecked.
// Port 0 lets the kernel choose one.
SocketAddress sock_addr(std::string_view s) {
  return *SocketAddress::parse(s);
}

// The TURN engine takes time as a duration since the steady clock's epoch. Every call to the
// client goes through this conversion, so its timers and the agent's follow one clock.
turn::Time turn_time(ice::Instant now) {
  return std::chrono::duration_cast<turn::Time>(now.time_since_epoch());
}

// An agent whose only candidate is relayed: the part of a driver that routes checks through
// the TURN engine and relayed STUN back into the agent.
struct RelayedPeer {
  int fd;
  turn::Client client;
  ice::Agent agent{ice::Credentials::random()};
  std::optional<SocketAddress> relayed;
  std::optional<ice::events::NominatedSend> nominated;
  // Transmits held back because the client has no permission for their destination IP yet; step()
  // offers them to relay() again.
  std::deque<ice::Transmit> waiting_for_permission;
  std::vector<std::string> app_data;

  // The socket must already be bound, since its local address is read here for the client. The
  // peer takes over the descriptor and closes it when destroyed.
  RelayedPeer(int fd, const SocketAddress& server)
      : fd(fd),
        client(turn::Framing::Datagram, local_address(fd), server,
               turn::Config{"alice", secret::String("wonderland"), 600s},
               turn_time(std::chrono::steady_clock::now())) {}
  ~RelayedPeer() { ::close(fd); }

  // Sends one datagram through the allocation. Permissions go by IP without the port. If there is
  // none yet, the request is started and the datagram queued; otherwise the wrapped bytes go to
  // the TURN server, not to the destination itself.
  void relay(const ice::Transmit& t, ice::Instant now) {
    std::vector<std::uint8_t> wire;
    if (!client.has_permission(t.destination.ip)) {
      client.create_permission(t.destination.ip, turn_time(now));
      waiting_for_permission.push_back(t);
      return;
    }
    if (client.send_to(t.destination, t.bytes, turn_time(now), wire)) {
      send_datagram(fd, client.server(), wire.data(), wire.size());
    }
  }

  // One pass without blocking. Input comes first, so that a new allocation or permission takes
  // effect in the same pass; the client's own transmits are flushed after the agent's, because
  // relaying a check may have created a permission request that has to go out too.
  void step(ice::Instant now) {
    std::uint8_t buf[2048];
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) break;
      auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
      std::vector<turn::PeerData> data;
      // The client consumes TURN responses itself and hands back just the unwrapped peer payloads,
      // with the address the peer sent from. STUN among them belongs to the agent, and the rest is
      // application data.
      client.handle_input({buf, static_cast<std::size_t>(n)}, *from, turn_time(now), data);
      for (const auto& d : data) {
        if (stun::classify(d.payload) == stun::DatagramKind::Stun) {
          // The agent must see the check as arriving at its relayed candidate, not at the socket's
          // address, so STUN is dropped until that address is known.
          if (auto m = stun::Message::parse(d.payload); m && relayed) {
            agent.handle_stun(now, d.peer, *relayed, *m);
          }
        } else {
          app_data.emplace_back(d.payload.begin(), d.payload.end());
        }
      }
    }
    client.poll(turn_time(now));
    while (auto e = client.poll_event()) {
      if (auto* created = std::get_if<turn::AllocationCreated>(&*e)) {
        auto stored = agent.add_local_candidate(
            ice::Candidate::relayed(created->relayed, client.server().ip));
        // Set only once the agent has accepted the candidate; the test waits for this before it
        // reads local_candidates()[0].
        if (stored) relayed = created->relayed;
      }
    }
    // Counts down from the starting size because relay() puts a datagram back while its permission
    // is missing; looping until empty would then never end. With three queued and one permitted,
    // three passes leave two.
    for (std::size_t i = waiting_for_permission.size(); i > 0; --i) {
      auto t = std::move(waiting_for_permission.front());
      waiting_for_permission.pop_front();
      relay(t, now);
    }
    // A due timer runs before the transmits are drained, so whatever it produces leaves in this
    // pass.
    if (auto t = agent.poll_timeout(); t && *t <= now) agent.handle_timeout(now);
    while (auto t = agent.poll_transmit()) relay(*t, now);
    while (auto t = client.poll_transmit()) {
      send_datagram(fd, t->destination, t->bytes.data(), t->bytes.size());
    }
    while (auto e = agent.poll_event()) {
      if (auto* n = std::get_if<ice::events::NominatedSend>(&*e)) nominated = *n;
    }
  }
};

TEST(IceInterop, AgentsConnectThroughARelayedCandidate) {
  ORVANE_REQUIRE_NETNS("turnserver");
  auto net = support::netns::make_veth_pair("relay");
  auto server =
      net.b.spawn({"turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls",
                   "--listening-ip=" + net.b_address, "--relay-ip=" + net.b_address,
                   "--listening-port=3478", "--lt-cred-mech", "--user=alice:wonderland",
                   "--realm=orvane.test", "--fingerprint", "--log-file=stdout", "--simple-log"});
  const SocketAddress turn_server{*stun::IpAddress::parse(net.b_address), 3478};
  // Wait (bounded) until the server answers STUN at all.
  const int probe = net.a.call([&] { return udp_socket(sock_addr(net.a_address + ":0")); });
  ASSERT_TRUE(stun_binding(probe, turn_server, kRelayPatience)) << server.output();
  ::close(probe);

  // The socket is created inside the namespace and stays tied to it, so the test thread can go on
  // using it from outside.
  RelayedPeer a(net.a.call([&] { return udp_socket(sock_addr(net.a_address + ":0")); }),
                turn_server);
  const int fd_b = net.b.call([&] { return udp_socket(sock_addr(net.b_address + ":0")); });
  UdpPeer b(fd_b, local_address(fd_b));
  a.agent.set_controlling(true);
  auto host_b = peer::tunnel::host_candidate(b.label);
  ASSERT_TRUE(host_b && b.agent.add_local_candidate(*host_b));

  auto deadline = std::chrono::steady_clock::now() + kRelayPatience;
  // Only the relayed side is stepped here: its allocation has to exist before there is a candidate
  // to tell the other side about.
  while (!a.relayed && std::chrono::steady_clock::now() < deadline) {
    a.step(std::chrono::steady_clock::now());
    pollfd pfd{a.fd, POLLIN, 0};
    ::poll(&pfd, 1, 5);
  }
  ASSERT_TRUE(a.relayed) << server.output();

  a.agent.set_remote_credentials(b.agent.local_credentials());
  b.agent.set_remote_credentials(a.agent.local_credentials());
  // Both candidates pass through the signalling text form, so encoding and decoding are exercised
  // along with the connection.
  auto relay_text = peer::tunnel::encode_peer_candidate(a.agent.local_candidates()[0].candidate);
  EXPECT_NE(relay_text.find(" typ relay"), std::string::npos);
  b.agent.add_remote_candidate(*peer::tunnel::decode_peer_candidate(relay_text));
  a.agent.add_remote_candidate(
      *peer::tunnel::decode_peer_candidate(peer::tunnel::encode_peer_candidate(*host_b)));

  deadline = std::chrono::steady_clock::now() + kRelayPatience;
  // The deadline is captured by reference and not renewed, so the nomination and the data exchange
  // below share one 30 second limit.
  auto run_until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      a.step(std::chrono::steady_clock::now());
      b.step(std::chrono::steady_clock::now());
      std::vector<pollfd> fds = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
      ::poll(fds.data(), fds.size(), 5);
    }
    return done();
  };
  ASSERT_TRUE(run_until([&] { return a.nominated && b.nominated; })) << server.output();
  // Each side must have settled on the relayed address: as its source for the first agent, as its
  // destination for the second.
  EXPECT_EQ(a.nominated->source, *a.relayed);
  EXPECT_EQ(a.nominated->destination, b.label);
  EXPECT_EQ(b.nominated->destination, *a.relayed);

  // Application data over the relayed pair, both ways.
  a.relay(ice::Transmit{*a.relayed, b.label, {'h', 'i'}}, std::chrono::steady_clock::now());
  // The answer is plain UDP to the relayed address. The server passes it on because the
  // connectivity checks already installed a permission for this sender's IP.
  ASSERT_TRUE(send_datagram(b.fd, *a.relayed, "yo", 2));
  ASSERT_TRUE(run_until([&] { return !a.app_data.empty() && !b.app_data.empty(); }));
  EXPECT_EQ(a.app_data.front(), "yo");
  EXPECT_EQ(b.app_data.front(), "hi");
}

}  // namespace
}  // namespace ice_interop
