// The protected exchange and the forwarder against small servers on loopback sockets: stray
// datagrams, the TCP retry after truncation, wrong TCP answers, deadlines, protection refusals,
// and the forwarder's handling of upstream changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "core/virarov/dataplane/dns/dns_forwarder.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace {

using namespace dnstest;
using namespace std::chrono_literals;
using orvane::virarov::dataplane::ProtectedDnsExchange;

struct Fd {
  int fd = -1;
  // A negative value means nothing is held. Keep one owner per descriptor, as a copy would close
  // the same number twice.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback socket of `type` on an ephemeral port.
std::pair<int, net::SocketAddress> loopback(int type) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which lets the kernel choose a free one; getsockname below reads back the
  // choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  // With a backlog a client can connect before the test calls accept.
  if (type == SOCK_STREAM) ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The descriptor is returned bare, so the caller has to put it in an Fd.
  return {fd, sock({127, 0, 0, 1}, ntohs(a.sin_port))};
}

// A UDP socket and a TCP listener on one loopback port number, for a server that answers over
// both. The UDP port is the kernel's pick, so another process's outgoing TCP connection may hold
// the same number: then both are given up and another is tried.
struct UdpAndTcp {
  Fd udp;
  Fd tcp;
  net::SocketAddress server;
};
std::unique_ptr<UdpAndTcp> udp_and_tcp() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Made before the sockets, so that when the TCP bind or listen fails both descriptors are
    // closed as this attempt ends.
    auto pair = std::make_unique<UdpAndTcp>();
    auto [udp_fd, server] = loopback(SOCK_DGRAM);
    pair->udp.fd = udp_fd;
    pair->server = server;
    pair->tcp.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address holds its port in host order, so it is converted back for the bind.
    a.sin_port = htons(server.port);
    if (::bind(pair->tcp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(pair->tcp.fd, 4) == 0)
      return pair;
  }
  throw std::runtime_error("no loopback port free for both UDP and TCP");
}

bool readable(int fd, int ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1, and both read as false. With `ms` at 0 the call does not
  // wait, which suits draining a socket.
  return ::poll(&p, 1, ms) == 1;
}

// Polls until the exchange is no longer pending, at the real time.
ProtectedDnsExchange::Poll settle(ProtectedDnsExchange& ex) {
  // The 10 s bound keeps a stuck exchange from hanging the test.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    auto r = ex.poll(std::chrono::steady_clock::now());
    if (!std::holds_alternative<ProtectedDnsExchange::Pending>(r)) return r;
    std::this_thread::sleep_for(1ms);
  }
  // Giving up returns Pending, which matches neither an answer nor a failure, so the caller's
  // check fails.
  return ProtectedDnsExchange::Pending{};
}

// Receives one UDP query and answers with `answer(query)`; returns the client address.
template <typename F>
void serve_udp(int fd, F answer) {
  // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
  ASSERT_TRUE(readable(fd));
  std::uint8_t buf[65535];
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_GT(n, 0);
  auto q = *dns::Message::parse(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  // One query may get several datagrams, sent in the order listed, so a test can put a stray one
  // before the real answer.
  for (const auto& reply : answer(q))
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
}

// Accepts one TCP connection, reads one framed query and writes `reply` framed (or raw).
void serve_tcp(int listener, const std::function<Bytes(const dns::Message&)>& reply) {
  ASSERT_TRUE(readable(listener));
  Fd c{::accept(listener, nullptr, nullptr)};
  std::uint8_t len[2];
  // DNS over TCP puts a two-byte length, high byte first, before each message. MSG_WAITALL waits
  // for both bytes, since a stream may deliver them apart.
  ASSERT_EQ(::recv(c.fd, len, 2, MSG_WAITALL), 2);
  // For example, the bytes 1 and 44 give 1 * 256 + 44 = 300 bytes to read.
  Bytes q((std::size_t{len[0]} << 8) | len[1]);
  ASSERT_EQ(::recv(c.fd, q.data(), q.size(), MSG_WAITALL), static_cast<ssize_t>(q.size()));
  Bytes out = reply(*dns::Message::parse(q));
  // The same framing for the reply: 3100 bytes are announced as 12 and 28. MSG_NOSIGNAL below
  // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
  // test program.
  Bytes framed{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
  framed.insert(framed.end(), out.begin(), out.end());
  ::send(c.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
}

// With `tc` set the reply is a bare truncated one without records, the sign to retry over TCP.
// Without it the reply carries 3000 characters of text.
Bytes big_answer(const dns::Message& q, bool tc) {
  auto a = dns::Message::response_to(q);
  a.header.tc = tc;
  if (!tc) a.answers.push_back(dns::txt_record(q.questions[0].name, 60, {std::string(3000, 't')}));
  return encode(a);
}

TEST(ProtectedExchange, StrayDatagramIsIgnoredAndTruncationMovesToTcp) {
  const auto sockets = udp_and_tcp();
  const Fd& u = sockets->udp;
  const Fd& t = sockets->tcp;
  const auto& server = sockets->server;

  // Counts the calls of the TCP protection callback, which accepts each time; the retry must ask
  // for protection exactly once.
  int tcp_protected = 0;
  const auto query = encode(query_msg(0x4242, "big.example.com", dns::type::kTxt));
  auto ex = ProtectedDnsExchange::start(server, query, std::chrono::steady_clock::now() + 10s,
                                        allow_all(), [&](int) { return ++tcp_protected > 0; });
  ASSERT_TRUE(ex);
  serve_udp(u.fd, [](const dns::Message& q) {
    auto stray = dns::Message::response_to(q);
    // Flipping one bit makes an id that is not the query's. This datagram goes out first, so the
    // exchange has to skip it and keep listening for the truncated answer.
    stray.header.id ^= 1;
    return std::vector<Bytes>{encode(stray), big_answer(q, true)};
  });
  Bytes sent_over_tcp;
  // The server blocks in accept and recv while `settle` drives the client side, so the two need
  // separate threads.
  std::thread tcp([&] {
    serve_tcp(t.fd, [&](const dns::Message& q) { return sent_over_tcp = big_answer(q, false); });
  });
  auto r = settle(*ex);
  // The join also makes it sound to read `sent_over_tcp`, which the other thread wrote.
  tcp.join();
  auto* answer = std::get_if<orvane::virarov::dataplane::DnsBytes>(&r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, sent_over_tcp);  // passed through unchanged
  EXPECT_TRUE(ex->on_tcp());
  EXPECT_EQ(tcp_protected, 1);
}

TEST(ProtectedExchange, WrongTcpAnswerFails) {
  const auto sockets = udp_and_tcp();
  const Fd& u = sockets->udp;
  const Fd& t = sockets->tcp;
  const auto& server = sockets->server;
  auto ex =
      ProtectedDnsExchange::start(server, encode(query_msg(7, "a.example")),
                                  std::chrono::steady_clock::now() + 10s, allow_all(), allow_all());
  ASSERT_TRUE(ex);
  serve_udp(u.fd, [](const dns::Message& q) { return std::vector<Bytes>{big_answer(q, true)}; });
  std::thread tcp([&] {
    serve_tcp(t.fd, [](const dns::Message& q) {
      auto wrong = dns::Message::response_to(q);
      // The same wrong id that is skipped over UDP ends the exchange here: a TCP connection
      // carries only this query's answer, so there is nothing further to wait for.
      wrong.header.id ^= 1;
      return encode(wrong);
    });
  });
  auto r = settle(*ex);
  tcp.join();
  EXPECT_TRUE(std::holds_alternative<ProtectedDnsExchange::Failed>(r));
}

TEST(ProtectedExchange, RefusalsAndDeadline) {
  auto [udp_fd, server] = loopback(SOCK_DGRAM);
  Fd u{udp_fd};
  const auto now = std::chrono::steady_clock::now();
  // The UDP protection callback says no, so the start itself fails and no exchange is made.
  auto refused = ProtectedDnsExchange::start(
      server, encode(query_msg(1, "a.example")), now + 5s, [](int) { return false; }, allow_all());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind,
            orvane::virarov::dataplane::ExchangeError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().text, "DNS socket protection refused");
  auto response = query_msg(1, "a.example");
  response.header.qr = true;
  auto two = query_msg(1, "a.example");
  two.questions.push_back(two.questions[0]);
  // A message marked as a response, one with two questions and one too short to parse are all
  // turned away with the same text.
  for (const auto& bad : {encode(response), encode(two), Bytes{1, 2}}) {
    auto r = ProtectedDnsExchange::start(server, bad, now + 5s, allow_all(), allow_all());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid DNS exchange");
  }
  // Port 0 is no destination, so the start fails although the query is fine.
  EXPECT_FALSE(ProtectedDnsExchange::start(sock({127, 0, 0, 1}, 0),
                                           encode(query_msg(1, "a.example")), now + 5s, allow_all(),
                                           allow_all()));
  auto silent = ProtectedDnsExchange::start(server, encode(query_msg(1, "a.example")), now + 5s,
                                            allow_all(), allow_all());
  ASSERT_TRUE(silent);
  // The instants are made up from `now`, so the test does not wait. At 4 s the exchange is still
  // open; at exactly 5 s it has failed.
  EXPECT_TRUE(std::holds_alternative<ProtectedDnsExchange::Pending>(silent->poll(now + 4s)));
  EXPECT_TRUE(std::holds_alternative<ProtectedDnsExchange::Failed>(silent->poll(now + 5s)));
}

TEST(ForwarderExchanges, SilenceGivesServfailAndNewUpstreamsDropExchanges) {
  namespace fwd = orvane::virarov::dataplane::dns_forwarder;
  auto [udp_fd, server] = loopback(SOCK_DGRAM);
  Fd u{udp_fd};
  const Ipv4 kFwd{100, 100, 0, 53};
  const Ipv4 kClient{100, 64, 0, 2};
  fwd::DnsForwarderCell cell;
  cell.set_config(fwd::DnsForwarderConfig{{}, kFwd});
  cell.set_upstreams({server});
  // Later polls are offsets from this instant, whatever the real time is by then.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(cell.intake(query_packet(kClient, 3333, kFwd, "a.example.com", dns::type::kA, 21), t0,
                        allow_all(), allow_all())
                .intake,
            fwd::DnsForwarderCell::Intake::Forwarded);
  EXPECT_TRUE(cell.poll_replies(t0 + 4s).empty());
  // After 5 s of silence the client gets SERVFAIL under its own id, 21, and from the address it
  // had asked.
  auto out = cell.poll_replies(t0 + 5s);
  ASSERT_EQ(out.size(), 1u);
  auto seen = parse_packet(out[0]);
  EXPECT_EQ(seen->message.header.rcode, dns::rcode::kServFail);
  EXPECT_EQ(seen->message.header.id, 21);
  EXPECT_EQ(seen->view.src, kFwd);
  EXPECT_EQ(seen->view.dst_port, 3333);
  EXPECT_EQ(cell.pending_count(), 0u);

  // The same list keeps the exchange; a different one drops it without a reply.
  cell.intake(query_packet(kClient, 3334, kFwd, "b.example.com"), t0, allow_all(), allow_all());
  cell.set_upstreams({server});
  EXPECT_EQ(cell.pending_count(), 1u);
  cell.set_upstreams({sock({127, 0, 0, 2}, 53)});
  EXPECT_EQ(cell.pending_count(), 0u);
  // Well past the 5 s limit there is still no SERVFAIL, so the exchange was removed and not merely
  // failed.
  EXPECT_TRUE(cell.poll_replies(t0 + 10s).empty());

  // An answer is passed through byte for byte, from the forwarder's address, but for its id:
  // the resolver saw a random one, and the client gets its own back.
  cell.set_upstreams({server});
  // The queries for "a" and "b" above are still queued on the server socket. They are drained
  // first, or `serve_udp` would answer one of them instead of the new query.
  std::uint8_t buf[512];
  while (readable(u.fd, 0)) ::recv(u.fd, buf, sizeof buf, 0);
  int passed = 0;
  for (const std::uint16_t client_id : {22, 23, 24}) {
    SCOPED_TRACE(client_id);
    cell.intake(query_packet(kClient, 3335, kFwd, "c.example.com", dns::type::kA, client_id), t0,
                allow_all(), allow_all());
    Bytes sent;
    serve_udp(u.fd, [&](const dns::Message& q) {
      // A random id can equal the client's by chance, so a single match is counted and not treated
      // as an error; only three out of three fails the test.
      if (q.header.id == client_id) ++passed;
      sent = encode(answer_to(q, {{198, 18, 1, 1}}));
      return std::vector<Bytes>{sent};
    });
    std::vector<Bytes> replies;
    // The loop waits in real time for the datagram to arrive, but the forwarder is told t0 + 1s on
    // each pass, so a slow machine cannot run it into its 5 s limit.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         replies.empty() && std::chrono::steady_clock::now() < end;) {
      replies = cell.poll_replies(t0 + 1s);
      if (replies.empty()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(replies.size(), 1u);
    auto v = orvane::virarov::dataplane::dns_packet::view_udp4(replies[0]);
    ASSERT_GE(sent.size(), 2u);
    // The id is the first two bytes of a DNS message, high byte first. The client ids 22 to 24 fit
    // in the low byte, so the high one is zero; the rest must match as sent.
    sent[0] = 0;
    sent[1] = static_cast<std::uint8_t>(client_id);
    EXPECT_EQ(Bytes(v.payload.begin(), v.payload.end()), sent);
    EXPECT_EQ(v.src, kFwd);
  }
  EXPECT_LT(passed, 3) << "the client's id went to the resolver";
}

}  // namespace
