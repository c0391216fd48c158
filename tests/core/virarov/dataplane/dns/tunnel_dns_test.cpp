// The cells behind their locks as the data plane drives them: the order of the dispatch stages,
// the name-server group transports through a fake data plane, the ingress offers and health.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "lib/dns/rdata.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace {

using namespace dnstest;
using namespace std::chrono_literals;

const Ipv4 kTunnelVdns{100, 100, 0, 53};  // responder, forwarder and groups share the address
const Ipv4 kTunnelSource{100, 64, 0, 2};  // the device's tunnel address
const Ipv4 kTunnelClient{100, 64, 0, 2};
const Ipv4 kServer{100, 64, 9, 1};  // a group server behind peerS
const Ipv4 kServer2{100, 64, 9, 2};

class TunnelDnsTest : public ::testing::Test {
 protected:
  TunnelDnsTest() {
    host.routes[{100, 64, 9, 0}] = "peerS";
    dns.set_vdns_responder(ev::VdnsActivation{
        {{"db.zone.example", ip4({100, 64, 1, 7})}}, {"zone.example"}, ip4(kTunnelVdns)});
    dns.set_dns_forwarder(ev::DnsForwarderActivation{{"*.blocked.example"}, ip4(kTunnelVdns)});
  }
  void groups(std::vector<orvane::virarov::model::platform::NsGroupConfig> g,
              std::uint64_t generation = 1) {
    dns.set_ns_groups(host, ev::NsGroupsActivation{std::move(g), generation, ip4(kTunnelVdns),
                                                   ip4(kTunnelSource)});
  }
  // The one datagram sent to peerS since the last call.
  Seen sent_to_server() {
    EXPECT_EQ(host.egress.size(), 1u);
    if (host.egress.empty()) throw std::runtime_error("nothing sent");
    auto seen = parse_packet(host.egress.back().second);
    if (!seen) throw std::runtime_error("not a DNS datagram");
    EXPECT_EQ(host.egress.back().first, "peerS");
    host.egress.clear();
    return *seen;
  }
  Bytes reply_from(const Seen& q, const dns::Message& answer, std::uint16_t sport = 53) {
    return udp(q.view.dst, sport, q.view.src, q.view.src_port, encode(answer));
  }
  dns::Message last_tun() {
    if (host.tun.empty()) throw std::runtime_error("nothing written");
    auto seen = parse_packet(host.tun.back());
    EXPECT_EQ(seen->view.src, kTunnelVdns);
    host.tun.clear();
    return seen->message;
  }
  // The ingress path as the data plane runs it.
  void ingress(const std::string& peer, const Bytes& p) {
    auto out = dns.offer_ingress(host, peer, p);
    if (auto* c = std::get_if<orvane::virarov::dataplane::ingress::Complete>(&out)) {
      if (c->answer)
        dns.ns_complete(host, c->id, std::span<const std::uint8_t>(*c->answer));
      else
        dns.ns_complete(host, c->id, std::nullopt);
    } else if (std::holds_alternative<orvane::virarov::dataplane::ingress::Continue>(out)) {
      delivered.push_back(p);
    } else if (auto* r = std::get_if<orvane::virarov::dataplane::ingress::Replace>(&out)) {
      delivered.push_back(r->packet);
    }
  }

  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  FakeHost host;
  orvane::virarov::dataplane::TunnelDns dns{{clock, allow_all(), allow_all()}};
  std::vector<Bytes> delivered;
};

TEST_F(TunnelDnsTest, NonDnsPacketsAndOtherAddressesPassOn) {
  EXPECT_FALSE(
      dns.dispatch(host, query_packet(kTunnelClient, 1, {198, 18, 0, 1}, "db.corp.example")));
  // TCP to the cells' address is the TCP service's (this one, not a segment at all, is dropped
  // by its stack); to other addresses it passes on.
  Bytes tcp = query_packet(kTunnelClient, 1, kTunnelVdns, "db.corp.example");
  tcp[9] = 6;
  EXPECT_TRUE(dns.dispatch(host, tcp));
  Bytes other = query_packet(kTunnelClient, 1, {198, 18, 0, 1}, "db.corp.example");
  other[9] = 6;
  EXPECT_FALSE(dns.dispatch(host, other));
  EXPECT_FALSE(dns.dispatch(host, Bytes{}));
  EXPECT_TRUE(host.tun.empty());
}

TEST_F(TunnelDnsTest, ZoneNamesAnsweredBeforeGroupsAndForwarder) {
  groups({{"", {sock(kServer, 53)}, false}});  // a catch-all group
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "DB.zone.example.")));
  auto m = last_tun();
  EXPECT_TRUE(m.header.aa);
  EXPECT_EQ(m.answers.size(), 1u);
  EXPECT_TRUE(host.egress.empty());
  // A name outside the zone goes to the catch-all group.
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "example.com")));
  sent_to_server();
}

TEST_F(TunnelDnsTest, BlockedNamesAreRefusedAndNeverRouted) {
  // No upstream needed: the name is never forwarded. The responder refuses it in full mode.
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "x.blocked.example")));
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kRefused);
  // Without a responder the forwarder refuses it itself rather than letting the route stage
  // send it to a peer.
  dns.set_vdns_responder(std::nullopt);
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "printer.local")));
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kRefused);
  // Without upstreams an ordinary name gets SERVFAIL at once.
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "example.com")));
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kServFail);
  // Without a forwarder the query is the route's.
  dns.set_dns_forwarder(std::nullopt);
  EXPECT_FALSE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "printer.local")));
}

TEST_F(TunnelDnsTest, GroupQueryThroughTheTunnel) {
  groups({{"corp.example", {sock(kServer, 53)}, false}});
  ASSERT_EQ(host.events_of<ev::engine_event::NsGroupHealth>().size(), 1u);
  ASSERT_TRUE(dns.dispatch(
      host, query_packet(kTunnelClient, 4321, kTunnelVdns, "a.corp.example", dns::type::kA, 5)));
  auto q = sent_to_server();
  EXPECT_EQ(q.view.src, kTunnelSource);
  EXPECT_GE(q.view.src_port, 10000);
  EXPECT_LE(q.view.src_port, 19999);
  EXPECT_EQ(q.view.dst, kServer);
  // Wrong source port, wrong peer: dropped; the right answer completes the query.
  auto answer = answer_to(q.message, {{100, 64, 1, 1}});
  ingress("peerS", reply_from(q, answer, 54));
  ingress("peerX", reply_from(q, answer));
  EXPECT_TRUE(host.tun.empty());
  EXPECT_TRUE(delivered.empty());
  ingress("peerS", reply_from(q, answer));
  auto m = last_tun();
  EXPECT_EQ(m.header.id, 5);
  EXPECT_EQ(m.answers.size(), 1u);
  // A late copy lands on a quarantined port and is dropped.
  ingress("peerS", reply_from(q, answer));
  EXPECT_TRUE(delivered.empty());
  clock->advance(5s);
  ingress("peerS", reply_from(q, answer));
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(TunnelDnsTest, UnroutableAndIpv6ServersFailAtOnce) {
  groups({{"corp.example",
           {sock({198, 18, 77, 1}, 53),
            {*net::IpAddress::parse("2001:db8::1"), 53},
            sock(kServer2, 53)},
           false}});
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "a.corp.example")));
  auto q = sent_to_server();  // the third server, in the same call
  EXPECT_EQ(q.view.dst, kServer2);
  host.allow = false;  // the policy refuses: fails at once, SERVFAIL after the last server
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "b.corp.example")));
  EXPECT_TRUE(host.egress.empty());
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kServFail);
}

TEST_F(TunnelDnsTest, SilentServerTimesOutAndFailuresReachTheEngine) {
  groups({{"corp.example", {sock(kServer, 53)}, false}});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "a.corp.example")));
    sent_to_server();
    clock->advance(14s);
    dns.poll_answers(host);
    EXPECT_TRUE(host.tun.empty());
    clock->advance(1s);
    dns.poll_answers(host);
    EXPECT_EQ(last_tun().header.rcode, dns::rcode::kServFail);
  }
  // The fifth failure disabled the group and sent a probe at once.
  auto probe = sent_to_server();
  EXPECT_EQ(probe.message.questions[0].qtype, dns::type::kSoa);
  auto reports = host.events_of<ev::engine_event::NsGroupHealth>();
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_TRUE(reports.back().groups[0].disabled);
  EXPECT_EQ(reports.back().groups[0].failures, 5u);
  // The queue is full when the group comes back: the report is sent on the next pass.
  host.accept_events = false;
  ingress("peerS", reply_from(probe, dns::Message::response_to(probe.message)));
  host.accept_events = true;
  EXPECT_EQ(host.events_of<ev::engine_event::NsGroupHealth>().size(), 6u);
  dns.poll_answers(host);
  reports = host.events_of<ev::engine_event::NsGroupHealth>();
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_FALSE(reports.back().groups[0].disabled);
  EXPECT_EQ(reports.back().generation, 1u);
}

// An off-path sender must guess both the port and the id the server sees: neither follows the
// last one, and the client's id does not leave the device; each answer still reaches its own
// client with its own id, also when two clients use the same id at once.
TEST_F(TunnelDnsTest, TunnelQueriesLeaveFromRandomPortsWithRandomIds) {
  groups({{"corp.example", {sock(kServer, 53)}, false}});
  const auto client_id = [](std::uint16_t i) { return static_cast<std::uint16_t>(i == 0 ? 1 : i); };
  std::vector<Seen> sent;
  for (std::uint16_t i = 0; i < 64; ++i) {
    ASSERT_TRUE(dns.dispatch(
        host, query_packet(kTunnelClient, static_cast<std::uint16_t>(4000 + i), kTunnelVdns,
                           "a.corp.example", dns::type::kA, client_id(i))));
    sent.push_back(sent_to_server());
  }
  int next_port = 0, next_id = 0, passed = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto port = sent[i].view.src_port;
    const auto id = sent[i].message.header.id;
    if (i > 0 && port == sent[i - 1].view.src_port + 1) ++next_port;
    if (i > 0 && id == static_cast<std::uint16_t>(sent[i - 1].message.header.id + 1)) ++next_id;
    if (id == client_id(static_cast<std::uint16_t>(i))) ++passed;
  }
  // Chance alone would give each of these about once in a thousand runs.
  EXPECT_LE(next_port, 2);
  EXPECT_LE(next_id, 2);
  EXPECT_LE(passed, 2);
  for (std::uint16_t i = 64; i-- > 0;) {
    SCOPED_TRACE(i);
    const auto octet = static_cast<std::uint8_t>(i);
    ingress("peerS", reply_from(sent[i], answer_to(sent[i].message, {{100, 64, 1, octet}})));
    ASSERT_EQ(host.tun.size(), 1u);
    const auto seen = parse_packet(host.tun.back());
    host.tun.clear();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->view.dst_port, 4000 + i);
    EXPECT_EQ(seen->message.header.id, client_id(i));
    EXPECT_EQ(dns::a_addresses(seen->message.answers), (std::vector<Ipv4>{{100, 64, 1, octet}}));
  }
}

TEST_F(TunnelDnsTest, TruncatedAnswerMovesToTcpAndQuarantinesThePort) {
  groups({{"corp.example", {sock(kServer, 53)}, false}});
  ASSERT_TRUE(dns.dispatch(
      host, query_packet(kTunnelClient, 1, kTunnelVdns, "big.corp.example", dns::type::kTxt)));
  auto q = sent_to_server();
  auto tc = dns::Message::response_to(q.message);
  tc.header.tc = true;
  ingress("peerS", reply_from(q, tc));
  {
    auto transport = dns.ns_transport().lock();
    EXPECT_TRUE(transport->in_quarantine(q.view.src_port));
    ASSERT_TRUE(transport->tcp());
    EXPECT_EQ(transport->tcp()->connection_count(), 1u);
  }
  dns.poll_answers(host);
  ASSERT_EQ(host.egress.size(), 1u);  // the SYN, to the same peer
  const auto& syn = host.egress[0].second;
  EXPECT_EQ(host.egress[0].first, "peerS");
  EXPECT_EQ(syn[9], 6);
  EXPECT_EQ(syn[20 + 13] & 0x02, 0x02);
  // No answer within the time left of the UDP attempt: SERVFAIL.
  clock->advance(15s);
  dns.poll_answers(host);
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kServFail);
}

TEST_F(TunnelDnsTest, HostUpstreamServerIsAskedOutsideTheTunnel) {
  // A local UDP server plays the host's resolver.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto upstream = sock({127, 0, 0, 1}, ntohs(a.sin_port));
  dns.set_dns_upstream_addrs(host, {upstream});
  groups({{"corp.example", {upstream}, false}});
  // The resolver sees a random id, never the client's; each client gets its own back.
  int passed = 0;
  for (const std::uint16_t client_id : {11, 12, 13}) {
    SCOPED_TRACE(client_id);
    ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "a.corp.example",
                                                dns::type::kA, client_id)));
    EXPECT_TRUE(host.egress.empty());
    std::uint8_t buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_GT(n, 0);
    auto q = dns::Message::parse(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    ASSERT_TRUE(q);
    if (q->header.id == client_id) ++passed;
    auto answer = encode(answer_to(*q, {{100, 64, 1, 2}}));
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         host.tun.empty() && std::chrono::steady_clock::now() < end;) {
      dns.poll_answers(host);
      ::usleep(1000);
    }
    const auto got = last_tun();
    EXPECT_EQ(got.answers.size(), 1u);
    EXPECT_EQ(got.header.id, client_id);
  }
  EXPECT_LT(passed, 3) << "the client's id went to the resolver";
  // Setting the upstreams (even the same list) fails host exchanges in flight.
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "b.corp.example")));
  dns.set_dns_upstream_addrs(host, {upstream});
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kServFail);
  ::close(fd);
}

TEST_F(TunnelDnsTest, OversizedGroupAnswerBecomesServfail) {
  groups({{"corp.example", {sock(kServer, 53)}, false}});
  orvane::virarov::dataplane::ns_group_resolver::action::Respond big;
  auto q = query_msg(3, "big.corp.example", dns::type::kTxt);
  auto a = dns::Message::response_to(q);
  a.answers.push_back(dns::txt_record(q.questions[0].name, 1, {std::string(65220, 'x')}));
  big.message = encode(a);
  ASSERT_GT(big.message.size(), orvane::virarov::dataplane::packet::kMaxUdpIpv4Payload);
  big.client = kTunnelClient;
  big.client_port = 999;
  dns.execute_ns_actions(host, {big});
  auto m = last_tun();
  EXPECT_EQ(m.header.rcode, dns::rcode::kServFail);
  EXPECT_EQ(m.header.id, 3);
}

TEST_F(TunnelDnsTest, InterceptorIngressHoldsAndReleases) {
  const Ipv4 kIntercept{100, 100, 0, 54};
  const Ipv4 kRouter{100, 64, 0, 10};
  dns.set_dns_interceptor(
      host,
      ev::DnsInterceptorActivation{
          {{"*.routed.example", ip4(kRouter), "peerR"}}, 4, ip4(kIntercept), ip4(kTunnelSource)});
  ASSERT_TRUE(dns.dispatch(
      host, query_packet(kTunnelClient, 777, kIntercept, "app.routed.example", dns::type::kA, 9)));
  ASSERT_EQ(host.egress.size(), 1u);
  EXPECT_EQ(host.egress[0].first, "peerR");
  auto q = *parse_packet(host.egress[0].second);
  auto answer = udp(kRouter, 5353, kTunnelSource, q.view.src_port,
                    encode(answer_to(q.message, {{198, 18, 9, 9}})));
  ingress("peerX", answer);  // from another peer: dropped
  EXPECT_TRUE(host.events_of<ev::engine_event::ResolvedDomain>().empty());
  EXPECT_TRUE(delivered.empty());
  // The engine's queue is full: the notice waits and goes once there is room, exactly once.
  host.accept_events = false;
  ingress("peerR", answer);
  dns.poll_answers(host);
  EXPECT_TRUE(host.events_of<ev::engine_event::ResolvedDomain>().empty());
  host.accept_events = true;
  dns.poll_answers(host);
  dns.poll_answers(host);
  auto resolved = host.events_of<ev::engine_event::ResolvedDomain>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].signal.pending_key, q.view.src_port);
  EXPECT_EQ(resolved[0].signal.generation, 4u);
  EXPECT_TRUE(delivered.empty());
  // Released as the pump does once the routes are committed.
  {
    auto cell = dns.interceptor().lock();
    ASSERT_TRUE(cell->pending_commit(4, q.view.src_port));
    auto released = cell->commit_release(q.view.src_port);
    ASSERT_TRUE(released);
    EXPECT_EQ(parse_packet(*released)->view.dst_port, 777);
  }
  // A generation change answers pending client queries with SERVFAIL.
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 778, kIntercept, "b.routed.example")));
  dns.set_dns_interceptor(
      host,
      ev::DnsInterceptorActivation{
          {{"*.routed.example", ip4(kRouter), "peerR"}}, 5, ip4(kIntercept), ip4(kTunnelSource)});
  ASSERT_EQ(host.tun.size(), 1u);
  EXPECT_EQ(parse_packet(host.tun[0])->message.header.rcode, dns::rcode::kServFail);
  // The drained query's name is refreshed on the next tick; the released one is not due.
  host.egress.clear();
  dns.tick_refresh(host);
  ASSERT_EQ(host.egress.size(), 1u);
  EXPECT_EQ(parse_packet(host.egress[0].second)->message.questions[0].name.to_text(),
            "b.routed.example.");
}

TEST_F(TunnelDnsTest, TenThousandTunnelExchangesExhaustThePorts) {
  groups({{"corp.example", {sock(kServer, 53), sock(kServer2, 53)}, false}});
  {
    auto transport = dns.ns_transport().lock();
    for (std::uint64_t id = 1; id <= 10000; ++id)
      ASSERT_TRUE(transport->start_tunnel_udp(1'000'000 + id, "peerS", sock(kServer, 53),
                                              encode(query_msg(1, "x.corp.example")),
                                              clock->now() + 15s, clock->now()));
  }
  ASSERT_TRUE(dns.dispatch(host, query_packet(kTunnelClient, 1, kTunnelVdns, "a.corp.example")));
  // Both servers fail at once for want of a port.
  EXPECT_TRUE(host.egress.empty());
  EXPECT_EQ(last_tun().header.rcode, dns::rcode::kServFail);
}

}  // namespace
