// DNS over the user-space TCP through the tunnel: refusals, the connection limit and cancels on
// their own; answers, framing faults and peer endings against the kernel's TCP through a TUN
// device in a test namespace.
#include "core/virarov/dataplane/dns/dns_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/core/virarov/dataplane/dns/dns_test_util.h"
#include "tests/support/netns.h"

namespace {

using namespace dnstest;
using namespace std::chrono_literals;
namespace dt = orvane::virarov::dataplane::dns_tcp;
using dt::TunnelDnsError;

const Ipv4 kLocal{100, 64, 7, 2};
const Ipv4 kServer{100, 64, 7, 1};
constexpr std::uint16_t kPort = 5300;

// Gives an encoded query of exactly `size` bytes, or the plain query as it is when that is already
// as long. A size 1 to 10 bytes above the plain query cannot be reached, because the padding
// record's fixed fields alone take 11.
Bytes query_of_size(std::size_t size) {
  auto m = query_msg(9, "q.example", dns::type::kTxt);
  Bytes b = encode(m);
  if (size > b.size()) {
    // Pad with an additional record of opaque data to reach the size exactly.
    const std::size_t extra = size - b.size() - 11;  // root owner, type, class, ttl, rdlength
    dns::Record r;
    r.rtype = 65280;
    r.rdata.assign(extra, 'p');
    m.additionals.push_back(r);
    b = encode(m);
  }
  return b;
}

// One stack serves the whole test. The refused starts come first and share id 100, and then ids 1
// to 32 must still all be accepted, so a refused start may keep neither its id nor a place in the
// table.
TEST(TunnelDnsTcp, RefusesBadStartsAndTheThirtyThirdConnection) {
  dt::TunnelDnsTcp tcp(kLocal, 1);
  const auto now = std::chrono::steady_clock::now();
  const auto server = sock(kServer, 53);
  auto q = encode(query_msg(1, "a.example"));
  auto response = query_msg(1, "a.example");
  response.header.qr = true;
  struct Case {
    const char* what;
    net::SocketAddress server;
    Bytes query;
    TunnelDnsError error;
  };
  const Case cases[] = {
      {"ipv6",
       {*net::IpAddress::parse("2001:db8::1"), 53},
       q,
       TunnelDnsError::UnsupportedAddressFamily},
      {"port 0", sock(kServer, 0), q, TunnelDnsError::InvalidEndpoint},
      {"unspecified", sock({0, 0, 0, 0}, 53), q, TunnelDnsError::InvalidEndpoint},
      {"multicast", sock({224, 0, 0, 1}, 53), q, TunnelDnsError::InvalidEndpoint},
      {"response", server, encode(response), TunnelDnsError::InvalidQuery},
      {"garbage", server, Bytes{1, 2, 3}, TunnelDnsError::InvalidQuery},
      {"4,095 bytes", server, query_of_size(4095), TunnelDnsError::QueryTooLarge},
  };
  for (const auto& c : cases) {
    auto r = tcp.start(100, "p", c.server, c.query, now, 5s);
    // `start` returns the refusal, so an empty result means the connection was accepted; that is
    // why acceptance is checked with EXPECT_FALSE further down.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.error) << c.what;
  }
  // Pins the helper itself: the largest accepted query has to be truly 4,094 bytes for the pair
  // with the refused 4,095 to mark the edge.
  ASSERT_EQ(query_of_size(4094).size(), 4094u);
  EXPECT_FALSE(tcp.start(1, "p", server, query_of_size(4094), now, 5s));
  // Id 1 is still in use, so it is refused even with another query and 31 places free.
  EXPECT_EQ(tcp.start(1, "p", server, q, now, 5s), TunnelDnsError::DuplicateRequest);
  // With id 1 this fills 32 places. Nothing is polled in between, so no connection can finish and
  // make room before id 33 is tried.
  for (std::uint64_t id = 2; id <= 32; ++id) EXPECT_FALSE(tcp.start(id, "p", server, q, now, 5s));
  EXPECT_EQ(tcp.start(33, "p", server, q, now, 5s), TunnelDnsError::TableFull);
  EXPECT_EQ(dt::to_text(TunnelDnsError::TableFull), "dns tcp table full");
}

// Local ports are drawn from the range at random: never two alike at once, not a run of
// successive ports, and another seed draws others.
TEST(TunnelDnsTcp, LocalPortsAreRandomAndDistinct) {
  const auto now = std::chrono::steady_clock::now();
  // Each start is polled at once at the same instant, so the packets gathered are the opening
  // ones, in order of id. The IPv4 header takes 20 bytes, so bytes 20 and 21 are the TCP source
  // port, high byte first: 0x14 0xB4 would be 5300.
  const auto ports_of = [&](std::uint64_t seed) {
    dt::TunnelDnsTcp tcp(kLocal, seed);
    std::vector<std::uint16_t> ports;
    for (std::uint64_t id = 1; id <= dt::kMaxConnections; ++id) {
      EXPECT_FALSE(
          tcp.start(id, "p", sock(kServer, 53), encode(query_msg(1, "a.example")), now, 5s));
      for (const auto& [peer, packet] : tcp.poll(now).packets)
        ports.push_back(static_cast<std::uint16_t>((packet[20] << 8) | packet[21]));
    }
    return ports;
  };
  const auto ports = ports_of(7);
  // One port for each connection: a start that sent nothing, or sent twice, would upset the checks
  // below.
  ASSERT_EQ(ports.size(), dt::kMaxConnections);
  std::size_t successive = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_GE(ports[i], dt::kFirstLocalPort);
    EXPECT_LE(ports[i], dt::kLastLocalPort);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), ports[i]), 1) << ports[i];
    if (i > 0 && ports[i] == ports[i - 1] + 1) ++successive;
  }
  // Random draws may land side by side now and then, so up to three such pairs pass; a plain
  // counter would give one for nearly each port.
  EXPECT_LT(successive, 4u);
  EXPECT_NE(ports_of(8), ports);
}

// The ports a name server sees owe nothing to the stack's seed, which also gives the sequence
// numbers it sees: two legs with one stack seed draw other ports, and a port seed replays its
// ports whatever the stack's seed.
TEST(TunnelDnsTcp, LocalPortsHaveASeedOfTheirOwn) {
  const auto now = std::chrono::steady_clock::now();
  // The stack is taken by value, so each call begins with a fresh one that has drawn no ports yet.
  const auto ports_of = [&](dt::TunnelDnsTcp tcp) {
    std::vector<std::uint16_t> ports;
    for (std::uint64_t id = 1; id <= 8; ++id) {
      EXPECT_FALSE(
          tcp.start(id, "p", sock(kServer, 53), encode(query_msg(1, "a.example")), now, 5s));
      for (const auto& [peer, packet] : tcp.poll(now).packets)
        ports.push_back(static_cast<std::uint16_t>((packet[20] << 8) | packet[21]));
    }
    return ports;
  };
  EXPECT_NE(ports_of(dt::TunnelDnsTcp(kLocal, 7)), ports_of(dt::TunnelDnsTcp(kLocal, 7)));
  // The third argument is the port seed. Stack seeds 7 and 8 differ here, yet port seed 11 must
  // give the same eight ports in the same order.
  EXPECT_EQ(ports_of(dt::TunnelDnsTcp(kLocal, 7, 11)), ports_of(dt::TunnelDnsTcp(kLocal, 8, 11)));
}

// The first poll is needed to learn the local port from the opening packet. After the cancel the
// endpoint must be gone at once, before another poll, while the result waits for the next poll and
// is handed out a single time.
TEST(TunnelDnsTcp, CancelReportsOnceAndForgetsTheEndpoint) {
  dt::TunnelDnsTcp tcp(kLocal, 2);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_FALSE(tcp.start(5, "peer", sock(kServer, 53), encode(query_msg(1, "a.example")), now, 5s));
  auto syn = tcp.poll(now);
  ASSERT_EQ(syn.packets.size(), 1u);
  EXPECT_EQ(syn.packets[0].first, "peer");
  const std::uint16_t local_port =
      static_cast<std::uint16_t>((syn.packets[0].second[20] << 8) | syn.packets[0].second[21]);
  EXPECT_GE(local_port, dt::kFirstLocalPort);
  EXPECT_LE(local_port, dt::kLastLocalPort);
  ASSERT_TRUE(tcp.endpoint(kServer, 53, local_port));
  tcp.cancel(5);
  EXPECT_FALSE(tcp.endpoint(kServer, 53, local_port));
  auto out = tcp.poll(now);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(std::get<TunnelDnsError>(out.results[0].second), TunnelDnsError::Cancelled);
  EXPECT_TRUE(tcp.poll(now).results.empty());
  EXPECT_EQ(tcp.connection_count(), 0u);
}

// Time is passed in, so nothing really waits. With a limit of 3 s, a poll at 2 s reports nothing
// and one at exactly 3 s already reports the timeout.
TEST(TunnelDnsTcp, UnansweredConnectionTimesOut) {
  dt::TunnelDnsTcp tcp(kLocal, 3);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_FALSE(tcp.start(7, "peer", sock(kServer, 53), encode(query_msg(1, "a.example")), now, 3s));
  EXPECT_TRUE(tcp.poll(now + 2s).results.empty());
  auto out = tcp.poll(now + 3s);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(std::get<TunnelDnsError>(out.results[0].second), TunnelDnsError::Timeout);
}

// A 60,000-byte TXT answer, longer than many segments.
Bytes split_answer(const dns::Message& query) {
  auto a = dns::Message::response_to(query);
  // At an MTU of 1500 a segment carries at most 1,460 bytes, so this needs over 40 of them, while
  // the message still fits the 65,535 that the two-byte length can state.
  a.answers.push_back(dns::txt_record(query.questions[0].name, 1, {std::string(60000, 's')}));
  return encode(a);
}

// The kernel side: one connection per query, behaving as the query's name asks.
class KernelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_NETNS();
    ns_.emplace(support::netns::Namespace::create("dtcp"));
    tun_.emplace(ns_->open_tun(support::netns::unique_ifname("dtcp"), "100.64.7.1/24", 1500));
    // A socket stays in the network namespace it was created in, so only its creation has to run
    // inside; `serve` can then accept on it from an ordinary thread.
    listener_ = ns_->call([] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      ::inet_pton(AF_INET, "100.64.7.1", &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("listen failed");
      return fd;
    });
    server_ = std::thread([this] { serve(); });
  }
  // The thread is joined before any descriptor is closed, because it polls the listener and fills
  // `held_` until then. The checks also cover a SetUp that ended early, with no thread and no
  // listener.
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (int fd : held_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  // Handles one connection at a time. The 20 ms poll limit lets the loop notice `stop_` while no
  // client comes.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      std::uint8_t len[2];
      if (::recv(c, len, 2, MSG_WAITALL) != 2) {
        ::close(c);
        continue;
      }
      Bytes q((std::size_t{len[0]} << 8) | len[1]);
      ::recv(c, q.data(), q.size(), MSG_WAITALL);
      auto query = dns::Message::parse(q);
      // A query that does not parse gets the empty name, matches no branch and so is closed
      // without an answer; the branches that use `query` therefore have one. Parsed names come
      // back with a final dot, hence the dots below.
      const std::string name = query ? query->questions[0].name.to_text() : "";
      // DNS over TCP puts a two-byte length before each message, high byte first: 300 bytes go out
      // as 1, 44 and then the message.
      auto framed = [](const Bytes& m) {
        Bytes f{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
        f.insert(f.end(), m.begin(), m.end());
        return f;
      };
      if (name == "split.example.") {
        // The first send carries only half of the length prefix, so the reader has to keep a
        // single byte until the rest comes.
        const auto f = framed(split_answer(*query));
        ::send(c, f.data(), 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
        ::send(c, f.data() + 1, f.size() - 1, MSG_NOSIGNAL);
      } else if (name == "zero.example.") {
        ::send(c, "\0\0", 2, MSG_NOSIGNAL);
      } else if (name == "wrong.example.") {
        // The id is the one asked for and only the question differs, so the refusal has to come
        // from comparing questions.
        auto a = dns::Message::response_to(query_msg(query->header.id, "other.example"));
        const auto f = framed(encode(a));
        ::send(c, f.data(), f.size(), MSG_NOSIGNAL);
      } else if (name == "reset.example.") {
        // Lingering switched on with a time of zero makes the close below send a reset instead of
        // an orderly end.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (name == "open.example.") {
        // Answers and keeps its side open until the test ends.
        const auto f = framed(encode(dns::Message::response_to(*query)));
        ::send(c, f.data(), f.size(), MSG_NOSIGNAL);
        // Skips the close at the end of the loop, so the client never sees this side finish.
        held_.push_back(c);
        continue;
      }
      // "close.example." and everything else: closed without an answer.
      std::this_thread::sleep_for(50ms);
      ::close(c);
    }
  }

  // Runs one exchange to its result, moving packets between the TUN device and the stack.
  dt::TcpResult exchange(const std::string& name, std::uint64_t id) {
    dt::TunnelDnsTcp tcp(kLocal, id);
    return exchange(tcp, name, id);
  }
  // `id` also becomes the DNS message id, which lets a test rebuild the expected answer. The
  // stack's limit of 20 s lies below the loop's 30 s, so a silent server shows up as the stack's
  // own Timeout first.
  dt::TcpResult exchange(dt::TunnelDnsTcp& tcp, const std::string& name, std::uint64_t id) {
    const auto start = std::chrono::steady_clock::now();
    const auto q = encode(query_msg(static_cast<std::uint16_t>(id), name, dns::type::kTxt));
    if (auto refused = tcp.start(id, "peer", sock(kServer, kPort), q, start, 20s)) return *refused;
    Bytes buf(65536);
    while (std::chrono::steady_clock::now() - start < 30s) {
      const auto now = std::chrono::steady_clock::now();
      auto out = tcp.poll(now);
      // Packets go out before the result is looked at, so what the stack sends along with its
      // result still reaches the kernel. A failed write is passed over, like a packet lost on the
      // way.
      for (auto& [peer, p] : out.packets)
        if (::write(tun_->fd(), p.data(), p.size()) < 0) {
        }
      if (!out.results.empty()) return out.results[0].second;
      pollfd pfd{tun_->fd(), POLLIN, 0};
      ::poll(&pfd, 1, 5);
      // Reads until the device has nothing more, which relies on its descriptor not blocking.
      while (true) {
        const auto n = ::read(tun_->fd(), buf.data(), buf.size());
        if (n <= 0) break;
        std::span<const std::uint8_t> p(buf.data(), static_cast<std::size_t>(n));
        // 40 bytes are the smallest IPv4 and TCP headers together, and protocol 6 is TCP; other
        // traffic the kernel puts on the device is skipped.
        if (p.size() < 40 || p[9] != 6) continue;
        const auto sport = static_cast<std::uint16_t>((p[20] << 8) | p[21]);
        const auto dport = static_cast<std::uint16_t>((p[22] << 8) | p[23]);
        // Seen from the stack, the packet's source is the server and its destination port the
        // local one. Late packets of an exchange already forgotten match no endpoint and are
        // dropped.
        if (tcp.endpoint({p[12], p[13], p[14], p[15]}, sport, dport)) tcp.intake(p);
      }
    }
    ADD_FAILURE() << "no result for " << name;
    return TunnelDnsError::Timeout;
  }

  // Declared before the device, so it is destroyed after it.
  std::optional<support::netns::Namespace> ns_;
  std::optional<support::netns::Tun> tun_;
  int listener_ = -1;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the server thread's, until it is joined
};

TEST_F(KernelServer, AnswerSplitOverSegmentsIsAssembled) {
  auto r = exchange("split.example", 1);
  auto* answer = std::get_if<Bytes>(&r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, split_answer(query_msg(1, "split.example", dns::type::kTxt)));
}

// Each case runs on a stack of its own, so one ending cannot affect the next.
TEST_F(KernelServer, FramingFaultsAndPeerEndings) {
  struct Case {
    const char* name;
    TunnelDnsError error;
  };
  const Case cases[] = {
      {"zero.example", TunnelDnsError::InvalidResponse},
      {"wrong.example", TunnelDnsError::InvalidResponse},
      {"close.example", TunnelDnsError::UnexpectedEof},
      {"reset.example", TunnelDnsError::Reset},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    auto r = exchange(c.name, ++id);
    auto* e = std::get_if<TunnelDnsError>(&r);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(*e, c.error) << c.name << ": " << dt::to_text(*e);
  }
}

// Truncated answers retried one after another against a server that answers and never closes
// its side: each answered exchange gives up its place at once, so none is refused.
TEST_F(KernelServer, AnsweredExchangesFreeTheirPlaceWhileTheServerStaysOpen) {
  // One stack for all 100 exchanges: if a place were held until the server closed, the 33rd start
  // would be refused as table full.
  dt::TunnelDnsTcp tcp(kLocal, 99);
  for (std::uint64_t id = 1; id <= 100; ++id) {
    auto r = exchange(tcp, "open.example", id);
    // The message is built only on failure, when the result does hold an error for `std::get` to
    // take.
    ASSERT_TRUE(std::holds_alternative<Bytes>(r))
        << "exchange " << id << ": " << dt::to_text(std::get<TunnelDnsError>(r));
  }
}

}  // namespace
