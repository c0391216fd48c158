// DNS over TCP at the cells' address, driven by an in-memory TCP client: the same answers as
// over UDP (virtual answers, interception with its held and withheld answers), whole however
// large, and every bad input or misbehaving client ended with a RST, nothing routed for it.
#include <gtest/gtest.h>

#include "core/virarov/dataplane/dns/dns_tcp_server.h"
#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "lib/tcp/stack.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace tcp_service {
namespace {

using namespace dnstest;
using namespace std::chrono_literals;
namespace tcps = orvane::virarov::dataplane::dns_tcp_server;

const Ipv4 kVdns{100, 100, 0, 53};  // responder, forwarder and interceptor share it
const Ipv4 kSource{100, 64, 0, 2};  // the device's tunnel address
const Ipv4 kClient{100, 64, 0, 2};
const Ipv4 kRouter{100, 64, 0, 10};

Bytes framed(const Bytes& message) {
  Bytes out{static_cast<std::uint8_t>(message.size() >> 8),
            static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

class TcpService : public ::testing::Test {
 protected:
  TcpService() {
    dns.set_vdns_responder(ev::VdnsActivation{
        {{"db.zone.example", ip4({100, 64, 1, 7})}}, {"zone.example"}, ip4(kVdns)});
    dns.set_dns_forwarder(ev::DnsForwarderActivation{{"*.blocked.example"}, ip4(kVdns)});
    dns.set_dns_interceptor(host, ev::DnsInterceptorActivation{
                                      {{"*.routed.example", ip4(kRouter), "peerR"}},
                                      4,
                                      ip4(kVdns),
                                      ip4(kSource)});
  }

  struct Client {
    tcp::Stack stack;
    tcp::Handle h = 0;
    Bytes got;
    Ipv4 ip{};
    std::uint16_t port = 0;
    bool reads = true;
    explicit Client(const Ipv4& from, std::uint64_t seed) : stack(from, seed), ip(from) {}
  };
  std::unique_ptr<Client> connect(std::uint16_t port, const Ipv4& from = kClient,
                                  const tcp::Options& options = {}) {
    auto c = std::make_unique<Client>(from, port);
    c->port = port;
    c->h = *c->stack.connect(kVdns, 53, port, clock->now(), options);
    clients.push_back(c.get());
    pump();
    return c;
  }
  // Moves packets between the clients and the cells until neither has more.
  void pump() {
    for (int i = 0; i < 64; ++i) {
      bool moved = false;
      for (auto* c : clients) {
        c->stack.poll(clock->now());
        while (auto p = c->stack.take_transmit()) {
          moved = true;
          EXPECT_TRUE(dns.dispatch(host, *p));
        }
      }
      dns.poll_answers(host);
      std::vector<Bytes> tun;
      tun.swap(host.tun);
      for (auto& p : tun) {
        if (p.size() >= 20 && p[9] == 6) {
          moved = true;
          tcp_seen.push_back(p);
          const std::uint16_t dport = static_cast<std::uint16_t>((p[22] << 8) | p[23]);
          for (auto* c : clients)
            if (c->port == dport && std::equal(c->ip.begin(), c->ip.end(), &p[16]))
              c->stack.input(p, clock->now());
        } else {
          udp_to_tun.push_back(std::move(p));
        }
      }
      for (auto* c : clients) {
        if (!c->reads) continue;
        std::uint8_t buf[4096];
        for (;;) {
          auto n = c->stack.recv(c->h, buf, clock->now());
          if (!n || *n == 0) break;
          c->got.insert(c->got.end(), buf, buf + *n);
        }
      }
      if (!moved) return;
    }
  }
  void send(Client& c, const Bytes& bytes) {
    ASSERT_EQ(c.stack.send(c.h, bytes, clock->now()).value(), bytes.size());
    pump();
  }
  // The framed messages the client has received, taken from its buffer.
  static std::vector<dns::Message> answers(Client& c) {
    std::vector<dns::Message> out;
    while (c.got.size() >= 2) {
      const std::size_t n = (c.got[0] << 8) | c.got[1];
      if (c.got.size() < 2 + n) break;
      auto m = dns::Message::parse(std::span(c.got).subspan(2, n));
      EXPECT_TRUE(m);
      if (m) out.push_back(std::move(*m));
      c.got.erase(c.got.begin(), c.got.begin() + static_cast<long>(2 + n));
    }
    return out;
  }
  static bool reset(const Client& c) { return c.stack.failure(c.h) == tcp::Error::Reset; }

  // The router's answer for the query forwarded last.
  void answer_from_router(std::vector<Ipv4> ips) {
    ASSERT_EQ(host.egress.size(), 1u);
    auto q = *parse_packet(host.egress.back().second);
    host.egress.clear();
    forwarded.push_back(q);
    auto reply = answer_to(q.message, std::move(ips));
    if (const auto* opt = q.message.opt()) reply.additionals.push_back(*opt);
    auto out = dns.offer_ingress(
        host, "peerR", udp(kRouter, 5353, kSource, q.view.src_port, encode(reply)));
    EXPECT_TRUE(std::holds_alternative<dataplane::ingress::Consumed>(out));
  }
  // What the pump does once the control plane has routed the held answer.
  void release(const std::vector<net::IpAddress>& withheld = {}) {
    std::optional<Bytes> reply;
    {
      auto cell = dns.interceptor().lock();
      reply = cell->commit_release(forwarded.back().view.src_port, withheld);
    }
    ASSERT_TRUE(reply);
    EXPECT_TRUE(dns.take_tcp_answer(*reply));
    dns.poll_tcp(host);
    pump();
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  FakeHost host;
  dataplane::TunnelDns dns{{clock, allow_all(), allow_all()}};
  std::vector<Client*> clients;
  std::vector<Bytes> tcp_seen;
  std::vector<Bytes> udp_to_tun;
  std::vector<Seen> forwarded;
};

TEST_F(TcpService, VirtualAnswersOverTcpPipelined) {
  auto c = connect(40001);
  ASSERT_EQ(c->stack.state(c->h), tcp::State::Established);
  Bytes both = framed(encode(query_msg(7, "db.zone.example")));
  const Bytes second = framed(encode(query_msg(8, "x.blocked.example")));
  both.insert(both.end(), second.begin(), second.end());
  send(*c, both);
  auto got = answers(*c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.id, 7);
  ASSERT_EQ(got[0].answers.size(), 1u);
  EXPECT_EQ(got[1].header.id, 8);
  EXPECT_EQ(got[1].header.rcode, dns::rcode::kRefused);
  // The client sent no OPT record, so it gets none.
  EXPECT_EQ(got[0].opt(), nullptr);
  EXPECT_TRUE(udp_to_tun.empty()) << "nothing went to the client's UDP port";
  // The client closes; so does the service, and nothing is left of the connection.
  c->stack.close(c->h, clock->now());
  pump();
  EXPECT_EQ(dns.tcp_connection_count(), 0u);
  EXPECT_EQ(c->stack.state(c->h), tcp::State::TimeWait);
}

// A routed name's answer larger than any datagram the client asked for: forwarded with room
// for it, held until routed like a UDP answer, then delivered whole without what is withheld.
TEST_F(TcpService, InterceptedAnswerIsHeldRoutedAndWhole) {
  auto c = connect(40002);
  send(*c, framed(encode(query_msg(9, "app.routed.example"))));
  ASSERT_EQ(host.egress.size(), 1u);
  EXPECT_EQ(host.egress[0].first, "peerR");
  const auto q = *parse_packet(host.egress[0].second);
  // The router may answer only what crosses the tunnel whole (a larger answer comes truncated
  // and is asked for over TCP, below).
  ASSERT_NE(q.message.opt(), nullptr);
  EXPECT_EQ(q.message.opt()->rclass, tcps::kRouterPayload);
  std::vector<Ipv4> ips;
  for (std::uint8_t i = 1; i <= 80; ++i) ips.push_back({203, 0, 113, i});
  answer_from_router(ips);
  EXPECT_TRUE(answers(*c).empty()) << "held until the control plane has routed it";
  const auto resolved = host.events_of<ev::engine_event::ResolvedDomain>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].signal.ips.size(), 80u);
  EXPECT_EQ(resolved[0].signal.domain, "app.routed.example");
  release({ip4({203, 0, 113, 80})});
  auto got = answers(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, 9);
  EXPECT_FALSE(got[0].header.tc);
  EXPECT_EQ(got[0].answers.size(), 79u);
  for (const auto& r : got[0].answers) EXPECT_NE(*dns::read_a(r), (Ipv4{203, 0, 113, 80}));
  EXPECT_EQ(got[0].opt(), nullptr);
  EXPECT_TRUE(udp_to_tun.empty());
  // The same rules as over UDP: AAAA of a routed name is the interceptor's error, not routed.
  send(*c, framed(encode(query_msg(10, "app.routed.example", dns::type::kAaaa))));
  got = answers(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, 10);
  EXPECT_TRUE(got[0].answers.empty());
  EXPECT_TRUE(host.egress.empty());
}

// An answer the router spoils is judged as over UDP (dropped) and the client, still waiting,
// gets the interceptor's SERVFAIL when the query's time is up, over its connection.
TEST_F(TcpService, SpoiledRouterAnswerEndsInServfailOverTcp) {
  auto c = connect(40003);
  send(*c, framed(encode(query_msg(11, "app.routed.example"))));
  ASSERT_EQ(host.egress.size(), 1u);
  const auto q = *parse_packet(host.egress[0].second);
  host.egress.clear();
  auto spoiled = encode(answer_to(q.message, {{203, 0, 113, 5}}));
  spoiled.push_back(0xC0);  // a pointer past the end, after the last record
  spoiled.push_back(0xFF);
  auto out =
      dns.offer_ingress(host, "peerR", udp(kRouter, 5353, kSource, q.view.src_port, spoiled));
  EXPECT_TRUE(std::holds_alternative<dataplane::ingress::Consumed>(out));
  EXPECT_TRUE(host.events_of<ev::engine_event::ResolvedDomain>().empty());
  clock->advance(16s);
  dns.tick_evict(host);
  pump();
  auto got = answers(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.rcode, dns::rcode::kServFail);
  EXPECT_TRUE(got[0].answers.empty());
}

// Bad input over TCP: each ends its connection with a RST at once, and nothing is forwarded.
TEST_F(TcpService, BadInputEndsTheConnection) {
  auto query = encode(query_msg(12, "app.routed.example"));
  auto response = query;
  response[2] |= 0x80;  // QR: an answer where a query belongs
  auto loop = encode(query_msg(13, "x.routed.example"));
  // The question's name made a pointer to itself.
  loop.resize(12);
  for (std::uint8_t b : {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}) loop.push_back(b);
  auto past_end = loop;
  past_end[13] = 0xF0;  // a pointer past the end
  auto long_label = query;
  long_label[12] = 60;  // a label running past the message
  auto two = query;
  two[5] = 2;  // two questions, one present
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"a length prefix past the limit", {0x10, 0x01}},
      {"a length prefix of 0xFFFF", {0xFF, 0xFF, 0, 0}},
      {"a length prefix of zero", {0x00, 0x00}},
      {"an answer instead of a query", framed(response)},
      {"a pointer loop", framed(loop)},
      {"a pointer past the end", framed(past_end)},
      {"a label past the message", framed(long_label)},
      {"a question count past the message", framed(two)},
      {"twelve bytes of garbage", framed(Bytes(12, 0xFF))},
  };
  std::uint16_t port = 41000;
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    auto c = connect(port++);
    ASSERT_EQ(c->stack.state(c->h), tcp::State::Established);
    send(*c, bad.bytes);
    EXPECT_TRUE(reset(*c));
    EXPECT_TRUE(answers(*c).empty());
    EXPECT_TRUE(host.egress.empty());
    EXPECT_TRUE(host.events_of<ev::engine_event::ResolvedDomain>().empty());
    EXPECT_EQ(dns.tcp_connection_count(), 0u);
    clients.clear();
  }
}

// A client that never sends, one that sends half a query, and one that never reads its answer
// are each ended after a bounded time, on the manual clock.
TEST_F(TcpService, IdleSlowAndUnreadClientsAreDropped) {
  auto silent = connect(42001);
  auto slow = connect(42002);
  send(*slow, Bytes{0x00, 0x30, 0x12});
  clock->advance(tcps::kIdle - 1s);
  pump();
  EXPECT_EQ(silent->stack.state(silent->h), tcp::State::Established);
  clock->advance(2s);
  pump();
  EXPECT_TRUE(reset(*silent));
  EXPECT_TRUE(reset(*slow));
  EXPECT_EQ(dns.tcp_connection_count(), 0u);
  // One that asks and never reads its answers (its window too small to take them): the
  // connection ends once the bound passes.
  tcp::Options small;
  small.rx_buffer = 256;
  auto unread = connect(42003, kClient, small);
  unread->reads = false;
  Bytes many;
  for (std::uint16_t id = 1; id <= 8; ++id) {
    const auto q = framed(encode(query_msg(id, "x.blocked.example")));
    many.insert(many.end(), q.begin(), q.end());
  }
  send(*unread, framed(encode(query_msg(30, "app.routed.example"))));
  std::vector<Ipv4> ips;
  for (std::uint8_t i = 1; i <= 60; ++i) ips.push_back({203, 0, 113, i});
  answer_from_router(ips);
  release();
  send(*unread, many);
  EXPECT_EQ(dns.tcp_connection_count(), 1u);
  clock->advance(tcps::kIdle + 1s);
  pump();
  EXPECT_TRUE(reset(*unread));
  EXPECT_EQ(dns.tcp_connection_count(), 0u);
}

// The device's programs share one address: one that holds idle connections gives way to a
// newcomer (the connection idle longest leaves), so it never shuts the others out; only when
// every place waits for an answer is the newcomer refused. The total is kept the same way.
TEST_F(TcpService, ABoundReachedMakesRoomForTheNewcomerFromTheIdlestConnection) {
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < tcps::kMaxPerClient; ++i) {
    held.push_back(connect(static_cast<std::uint16_t>(43000 + i)));
    clock->advance(10ms);
  }
  auto newcomer = connect(43100);
  EXPECT_TRUE(reset(*held.front())) << "the idlest gives way";
  for (std::size_t i = 1; i < held.size(); ++i)
    EXPECT_EQ(held[i]->stack.state(held[i]->h), tcp::State::Established) << i;
  send(*newcomer, framed(encode(query_msg(5, "db.zone.example"))));
  EXPECT_EQ(answers(*newcomer).size(), 1u);
  EXPECT_EQ(dns.tcp_connection_count(), tcps::kMaxPerClient);

  // Every place waiting for an answer (held by the router): the newcomer is the one refused.
  std::vector<std::unique_ptr<Client>> busy;
  for (std::size_t i = 1; i < held.size(); ++i) {
    send(*held[i], framed(encode(query_msg(static_cast<std::uint16_t>(100 + i),
                                           "app" + std::to_string(i) + ".routed.example"))));
  }
  send(*newcomer, framed(encode(query_msg(99, "late.routed.example"))));
  auto refused = connect(43101);
  EXPECT_TRUE(reset(*refused)) << "no idle place to give";
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(reset(*held[i])) << i;

  // Others still get in up to the total, and past it the idlest anywhere gives way.
  std::vector<std::unique_ptr<Client>> others;
  for (std::uint8_t i = 0; dns.tcp_connection_count() < tcps::kMaxConnections; ++i) {
    others.push_back(connect(44000, {100, 64, 1, i}));
    clock->advance(10ms);
    ASSERT_EQ(others.back()->stack.state(others.back()->h), tcp::State::Established);
  }
  auto past = connect(44001, {100, 64, 2, 1});
  EXPECT_EQ(past->stack.state(past->h), tcp::State::Established);
  EXPECT_TRUE(reset(*others.front())) << "past the total, the idlest anywhere gives way";
  EXPECT_EQ(dns.tcp_connection_count(), tcps::kMaxConnections);
}

TEST_F(TcpService, SegmentsForNoConnectionGetAReset) {
  auto c = connect(45000);
  // Kill the service side by withdrawing the address, then bring it back: the client's next
  // segment finds no connection.
  dns.set_vdns_responder(std::nullopt);
  dns.set_dns_forwarder(std::nullopt);
  dns.set_dns_interceptor(host, std::nullopt);
  dns.poll_tcp(host);
  pump();
  EXPECT_TRUE(reset(*c)) << "a withdrawn address ends its connections";
  tcp_seen.clear();
  dns.set_vdns_responder(ev::VdnsActivation{
      {{"db.zone.example", ip4({100, 64, 1, 7})}}, {"zone.example"}, ip4(kVdns)});
  Client late(kClient, 5);
  late.h = *late.stack.connect(kVdns, 53, 45001, clock->now());
  auto syn = late.stack.take_transmit();
  ASSERT_TRUE(syn);
  // The same SYN turned into a bare ACK (flags at byte 33): a segment for no connection.
  (*syn)[33] = 0x10;
  (*syn)[36] = (*syn)[37] = 0;  // checksum now wrong: recompute
  {
    std::uint32_t acc = 0;
    const std::size_t tl = syn->size() - 20;
    for (int i = 12; i < 20; i += 2) acc += ((*syn)[i] << 8) | (*syn)[i + 1];
    acc += 6 + static_cast<std::uint32_t>(tl);
    for (std::size_t i = 20; i + 1 < syn->size(); i += 2) acc += ((*syn)[i] << 8) | (*syn)[i + 1];
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    const auto sum = static_cast<std::uint16_t>(~acc);
    (*syn)[36] = static_cast<std::uint8_t>(sum >> 8);
    (*syn)[37] = static_cast<std::uint8_t>(sum);
  }
  EXPECT_TRUE(dns.dispatch(host, *syn));
  ASSERT_EQ(host.tun.size(), 1u);
  EXPECT_EQ(host.tun[0][33] & 0x04, 0x04) << "a RST";
}

// The router's DNS service over TCP, on an in-memory stack at its address: what the cells
// send peerR over TCP reaches it, and what it sends comes back through the ingress path.
struct RouterTcp {
  tcp::Stack stack{kRouter, 21};
  std::optional<tcp::Handle> h;
  Bytes in;
  std::vector<Ipv4> ips;
  // Without a listener its stack answers the SYN with a RST, as a router's kernel does.
  explicit RouterTcp(bool listening) {
    if (listening) {
      EXPECT_TRUE(stack.listen(5353, tcp::ListenOptions{}));
    }
  }
  // One exchange of packets both ways; true when anything moved.
  bool step(FakeHost& host, dataplane::TunnelDns& dns, DnsInstant now) {
    bool moved = false;
    std::vector<std::pair<std::string, Bytes>> egress;
    egress.swap(host.egress);
    for (auto& [peer, p] : egress) {
      if (peer != "peerR" || p.size() < 20 || p[9] != 6) {
        host.egress.emplace_back(peer, std::move(p));
        continue;
      }
      moved = true;
      stack.input(p, now);
    }
    if (!h) h = stack.accept();
    if (h) {
      std::uint8_t buf[4096];
      for (;;) {
        auto n = stack.recv(*h, buf, now);
        if (!n || *n == 0) break;
        in.insert(in.end(), buf, buf + *n);
      }
      if (in.size() >= 2 && in.size() == 2u + ((in[0] << 8) | in[1])) {
        const auto query = *dns::Message::parse(std::span(in).subspan(2));
        in.clear();
        const auto answer = framed(encode(answer_to(query, ips)));
        EXPECT_EQ(stack.send(*h, answer, now).value(), answer.size());
      }
    }
    stack.poll(now);
    while (auto p = stack.take_transmit()) {
      moved = true;
      auto out = dns.offer_ingress(host, "peerR", *p);
      EXPECT_TRUE(std::holds_alternative<dataplane::ingress::Consumed>(out));
    }
    dns.poll_answers(host);
    return moved;
  }
};

// A router's answer truncated to what crosses the tunnel whole, for a client that asked over
// TCP: the same query goes to the router over TCP, and its whole answer is held, routed and
// delivered like any; when the router will not take TCP, the truncated answer goes on.
TEST_F(TcpService, ATruncatedRouterAnswerIsAskedForAgainOverTcp) {
  for (const bool router_takes_tcp : {true, false}) {
    SCOPED_TRACE(router_takes_tcp ? "router answers over TCP" : "router refuses TCP");
    host.events.clear();
    host.egress.clear();
    forwarded.clear();
    auto c = connect(router_takes_tcp ? 46001 : 46002);
    send(*c, framed(encode(query_msg(21, "app.routed.example"))));
    ASSERT_EQ(host.egress.size(), 1u);
    const auto q = *parse_packet(host.egress[0].second);
    host.egress.clear();
    ASSERT_NE(q.message.opt(), nullptr);
    EXPECT_EQ(q.message.opt()->rclass, tcps::kRouterPayload) << "the router may send no more";
    auto cut = answer_to(q.message, {{203, 0, 113, 1}, {203, 0, 113, 2}});
    cut.header.tc = true;
    auto out = dns.offer_ingress(host, "peerR",
                                 udp(kRouter, 5353, kSource, q.view.src_port, encode(cut)));
    EXPECT_TRUE(std::holds_alternative<dataplane::ingress::Consumed>(out));
    RouterTcp router(router_takes_tcp);
    for (std::uint8_t i = 1; i <= 90; ++i) router.ips.push_back({203, 0, 113, i});
    dns.poll_tcp(host);
    for (int i = 0; i < 200 && host.events_of<ev::engine_event::ResolvedDomain>().empty(); ++i) {
      if (!router.step(host, dns, clock->now())) {
        clock->advance(1s);
        dns.poll_tcp(host);
      }
    }
    const auto resolved = host.events_of<ev::engine_event::ResolvedDomain>();
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].signal.ips.size(), router_takes_tcp ? 90u : 2u);
    forwarded.push_back(q);
    release();
    auto got = answers(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.id, 21);
    EXPECT_EQ(got[0].answers.size(), router_takes_tcp ? 90u : 2u);
    EXPECT_EQ(got[0].header.tc, !router_takes_tcp);
    clients.clear();
  }
}

TEST(TcpPayload, RaisedAddedAndStripped) {
  // Without OPT: one added, and the answer's trailing one removed again.
  const Bytes plain = encode(query_msg(1, "a.example"));
  const auto widened = tcps::with_tcp_payload(plain);
  ASSERT_TRUE(widened);
  EXPECT_FALSE(widened->second);
  const auto m = *dns::Message::parse(widened->first);
  ASSERT_NE(m.opt(), nullptr);
  EXPECT_EQ(m.opt()->rclass, tcps::kTcpPayload);
  auto answer = answer_to(m, {{1, 2, 3, 4}});
  answer.additionals.push_back(*m.opt());
  const auto stripped = tcps::without_trailing_opt(encode(answer));
  const auto back = *dns::Message::parse(stripped);
  EXPECT_EQ(back.opt(), nullptr);
  EXPECT_EQ(back.answers.size(), 1u);
  // With the client's OPT: only its payload size changes, its DO bit stays.
  auto edns = query_msg(2, "a.example");
  dns::Record opt;
  opt.name = *dns::Name::from_text(".");
  opt.rtype = 41;
  opt.rclass = 1232;
  opt.ttl = 0x8000;
  edns.additionals.push_back(opt);
  const auto raised = tcps::with_tcp_payload(encode(edns));
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->second);
  const auto r = *dns::Message::parse(raised->first);
  EXPECT_EQ(r.opt()->rclass, tcps::kTcpPayload);
  EXPECT_EQ(r.opt()->ttl, 0x8000u);
  // Bytes that cannot be walked.
  EXPECT_FALSE(tcps::with_tcp_payload(Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tcp_service
