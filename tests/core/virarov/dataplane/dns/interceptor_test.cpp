// The interceptor for domain-routed names: rewriting, correlation, holding answers until their
// routes are committed, refreshes, expiry and reconfiguration.
#include <gtest/gtest.h>

#include <map>

#include "core/virarov/dataplane/dns/dns_interceptor.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace {

using namespace dnstest;
namespace ic = orvane::virarov::dataplane::dns_interceptor;
using namespace std::chrono_literals;

const Ipv4 kIntercept{100, 100, 0, 54};
const Ipv4 kSource{100, 64, 0, 2};
const Ipv4 kClient{100, 64, 0, 2};
const Ipv4 kRouterA{100, 64, 0, 10};
const Ipv4 kRouterB{100, 64, 0, 11};

ic::InterceptorConfig config(std::uint64_t generation, const Ipv4& router = kRouterA,
                             const std::string& peer = "peerA") {
  ic::InterceptorConfig c;
  c.bindings.push_back({{true, "corp.example"}, {peer, router}});
  c.bindings.push_back({{false, "exact.example"}, {peer, router}});
  c.generation = generation;
  c.intercept_ip = kIntercept;
  c.source_ip = kSource;
  return c;
}

class Interceptor : public ::testing::Test {
 protected:
  void SetUp() override { EXPECT_TRUE(cell.set_config(config(1), now).empty()); }

  // Sends a client query and returns the rewritten packet's source port; the id the router sees
  // is kept for its answers.
  std::uint16_t forward(const std::string& name, std::uint16_t id = 7, std::uint16_t sport = 5000,
                        const Ipv4& client = kClient) {
    auto d =
        cell.egress_classify(query_packet(client, sport, kIntercept, name, dns::type::kA, id), now);
    auto* f = std::get_if<ic::Forward>(&d);
    EXPECT_TRUE(f) << name;
    if (!f) return 0;
    auto seen = parse_packet(f->packet);
    EXPECT_EQ(seen->view.src, kSource);
    EXPECT_EQ(seen->view.dst, kRouterA);
    EXPECT_EQ(seen->view.dst_port, 5353);
    EXPECT_EQ(f->peer, "peerA");
    sent_ids[seen->view.src_port] = seen->message.header.id;
    return seen->view.src_port;
  }
  std::uint16_t upstream_id(std::uint16_t port) const {
    const auto it = sent_ids.find(port);
    return it == sent_ids.end() ? 0 : it->second;
  }
  // The router's answer, with the id the router saw unless another one is given.
  Bytes router_answer(std::uint16_t port, const std::string& name, std::vector<Ipv4> ips,
                      std::uint8_t rcode = 0, const Ipv4& from = kRouterA,
                      std::optional<std::uint16_t> id = std::nullopt) {
    return udp(from, 5353, kSource, port,
               encode(answer_to(query_msg(id ? *id : upstream_id(port), name), ips, rcode)));
  }

  ic::DnsInterceptorCell cell;
  DnsInstant now = DnsInstant{} + 1h;
  std::map<std::uint16_t, std::uint16_t> sent_ids;  // by source port
};

TEST_F(Interceptor, MatchesBoundNamesOnly) {
  forward("host.corp.example");
  forward("HOST.Corp.Example.");
  forward("corp.example");  // a wildcard binding also takes its own suffix
  forward("exact.example");
  for (auto name : {"a.exact.example", "example.com", "xcorp.example"}) {
    auto d = cell.egress_classify(query_packet(kClient, 1, kIntercept, name), now);
    EXPECT_TRUE(std::holds_alternative<ic::Pass>(d)) << name;
  }
  // Other addresses and ports pass.
  auto d = cell.egress_classify(query_packet(kClient, 1, {100, 100, 0, 53}, "a.corp.example"), now);
  EXPECT_TRUE(std::holds_alternative<ic::Pass>(d));
}

TEST_F(Interceptor, AaaaGetsNoDataAtOnceAndIsNotForwarded) {
  for (const bool edns : {false, true}) {
    SCOPED_TRACE(edns ? "EDNS" : "plain");
    auto query = query_msg(99, "a.corp.example", dns::type::kAaaa);
    if (edns) query.additionals.push_back(dns::opt_record(4096));
    auto d = cell.egress_classify(udp(kClient, 5000, kIntercept, 53, encode(query)), now);
    auto* r = std::get_if<ic::Respond>(&d);
    ASSERT_TRUE(r);
    auto seen = parse_packet(r->packet);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->view.src, kIntercept);
    EXPECT_EQ(seen->message.header.rcode, dns::rcode::kNoError);
    EXPECT_TRUE(seen->message.header.qr);
    EXPECT_EQ(seen->message.header.id, 99);
    EXPECT_EQ(seen->message.questions, query.questions);
    EXPECT_TRUE(seen->message.answers.empty());
    EXPECT_EQ(seen->message.opt() != nullptr, edns);
    EXPECT_EQ(cell.pending_count(), 0u);
  }
}

TEST_F(Interceptor, AnswerIsHeldUntilReleased) {
  const auto port = forward("a.corp.example");
  EXPECT_FALSE(cell.commit_release(port));  // nothing to release while awaiting
  EXPECT_EQ(cell.pending_count(), 1u);
  // Wrong router, wrong id, wrong question, a query: dropped, the entry keeps waiting.
  auto query_back = udp(kRouterA, 5353, kSource, port, encode(query_msg(7, "a.corp.example")));
  const auto wrong_id = static_cast<std::uint16_t>(upstream_id(port) ^ 1);
  for (const auto& bad :
       {router_answer(port, "a.corp.example", {{1, 2, 3, 4}}, 0, kRouterB),
        router_answer(port, "a.corp.example", {{1, 2, 3, 4}}, 0, kRouterA, wrong_id),
        router_answer(port, "b.corp.example", {{1, 2, 3, 4}}), query_back})
    EXPECT_TRUE(std::holds_alternative<ic::Consumed>(cell.decap_correlate(bad, now)));
  EXPECT_TRUE(std::holds_alternative<ic::NotOurs>(
      cell.decap_correlate(udp(kRouterA, 5354, kSource, port, {}), now)));

  // The answer's addresses live as long as its longest-lived A record, so that the tunnel keeps
  // each as long as a client may; other records play no part. A client is told no TTL past a
  // day, the longest the tunnel keeps an address nothing uses.
  auto answer =
      answer_to(query_msg(upstream_id(port), "a.corp.example"), {{198, 18, 5, 1}, {198, 18, 5, 2}});
  answer.answers[0].ttl = 200000;
  answer.answers[1].ttl = 120;
  auto alias = answer.answers[0];
  alias.rtype = dns::type::kCname;
  alias.rdata = std::string("\1b\0", 3);
  alias.ttl = 5;
  answer.answers.insert(answer.answers.begin(), alias);
  // Glue repeating an answer's address, and an address record of another class, are told no
  // longer a TTL either: a client may keep them as it keeps the answer.
  auto glue = answer.answers[1];
  glue.name = *dns::Name::from_text("ns.corp.example");
  answer.additionals.push_back(glue);
  glue.rclass = 3;
  answer.additionals.push_back(glue);
  auto out = cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now);
  auto* resolved = std::get_if<ic::Resolved>(&out);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->name, "a.corp.example");
  EXPECT_EQ(resolved->peer, "peerA");
  EXPECT_EQ(resolved->generation, 1u);
  EXPECT_EQ(resolved->port, port);
  EXPECT_EQ(resolved->ips.size(), 2u);
  EXPECT_EQ(resolved->ttl, 200000u);

  EXPECT_FALSE(cell.pending_commit(2, port));
  auto view = cell.pending_commit(1, port);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->router, kRouterA);
  EXPECT_EQ(view->source, kSource);
  auto released = cell.commit_release(port);
  ASSERT_TRUE(released);
  auto seen = parse_packet(*released);
  EXPECT_EQ(seen->view.src, kIntercept);
  EXPECT_EQ(seen->view.src_port, 53);
  EXPECT_EQ(seen->view.dst_port, 5000);
  ASSERT_EQ(seen->message.answers.size(), 3u);
  EXPECT_EQ(seen->message.answers[0].ttl, 5u);
  EXPECT_EQ(seen->message.answers[1].ttl, ic::kMaxAddressTtl);
  EXPECT_EQ(seen->message.answers[2].ttl, 120u);
  ASSERT_EQ(seen->message.additionals.size(), 2u);
  for (const auto& r : seen->message.additionals) EXPECT_EQ(r.ttl, ic::kMaxAddressTtl);
  EXPECT_EQ(cell.pending_count(), 0u);
}

// Every address of an answer waits for the control plane: the name's own A records to be routed,
// AAAA records anywhere and A records outside the answer section to be taken out. What is
// withheld leaves the answer, in every section and in v4-mapped form too; an answer left with no
// address of its own has no data for the type (NOERROR), at once.
TEST_F(Interceptor, WithheldAddressesLeaveTheAnswerAndAnEmptiedAnswerHasNoData) {
  const auto v6 = [](std::initializer_list<std::uint8_t> tail) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return bytes;
  };
  const auto loopback6 = v6({1});
  const auto mapped_loopback = v6({0xFF, 0xFF, 127, 0, 0, 1});
  const auto name = *dns::Name::from_text("a.corp.example");
  const auto ask = [&](std::uint16_t sport) {
    const auto port = forward("a.corp.example", 7, sport);
    return std::pair{port, answer_to(query_msg(upstream_id(port), "a.corp.example"),
                                     {{198, 18, 5, 1}, {127, 0, 0, 1}})};
  };
  const auto addresses = [](const dns::Message& m) {
    std::vector<std::string> out;
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
      for (const auto& r : *section) {
        if (const auto a = dns::read_a(r); a && r.rtype == dns::type::kA)
          out.push_back(net::IpAddress::v4(*a).to_string());
        if (const auto a = dns::read_aaaa(r); a && r.rtype == dns::type::kAaaa)
          out.push_back(net::IpAddress::v6(*a).to_string());
      }
    }
    return out;
  };
  {
    SCOPED_TRACE("some withheld");
    auto [port, answer] = ask(5010);
    answer.answers.push_back(dns::aaaa_record(name, 60, mapped_loopback));
    answer.additionals.push_back(dns::a_record(name, 60, {10, 1, 1, 1}));
    answer.additionals.push_back(dns::aaaa_record(name, 60, loopback6));
    auto out = cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now);
    auto* resolved = std::get_if<ic::Resolved>(&out);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->ips, (std::vector<Ipv4>{{198, 18, 5, 1}, {127, 0, 0, 1}}));
    EXPECT_EQ(resolved->others, (std::vector<net::IpAddress>{net::IpAddress::v6(mapped_loopback),
                                                             net::IpAddress::v4({10, 1, 1, 1}),
                                                             net::IpAddress::v6(loopback6)}));
    std::vector<net::IpAddress> withheld = resolved->others;
    withheld.push_back(net::IpAddress::v4({127, 0, 0, 1}));
    auto released = cell.commit_release(port, withheld);
    ASSERT_TRUE(released);
    const auto seen = parse_packet(*released);
    EXPECT_EQ(seen->message.header.rcode, dns::rcode::kNoError);
    EXPECT_EQ(seen->message.header.id, 7);
    EXPECT_EQ(addresses(seen->message), std::vector<std::string>{"198.18.5.1"});
  }
  {
    SCOPED_TRACE("every address withheld");
    auto [port, answer] = ask(5011);
    ASSERT_TRUE(std::holds_alternative<ic::Resolved>(
        cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now)));
    auto released = cell.commit_release(
        port, {net::IpAddress::v4({198, 18, 5, 1}), net::IpAddress::v4({127, 0, 0, 1})});
    ASSERT_TRUE(released);
    const auto seen = parse_packet(*released);
    // No data for the type, never an error a stub resolver would ask again after.
    EXPECT_EQ(seen->message.header.rcode, dns::rcode::kNoError);
    EXPECT_EQ(seen->message.header.id, 7);
    EXPECT_TRUE(seen->message.answers.empty());
  }
  {
    // Service records' address hints too: such a record leaves with its hint.
    SCOPED_TRACE("service hints");
    auto [port, answer] = ask(5013);
    dns::Record hinted{name, 65, dns::cls::kIn, 60,
                       std::string("\0\1\0\0\1\0\3\2h2\0\4\0\4\x7f\0\0\1", 18)};
    dns::Record plain{name, 65, dns::cls::kIn, 60, std::string("\0\1\0\0\1\0\3\2h2", 10)};
    answer.answers.push_back(hinted);
    answer.answers.push_back(plain);
    auto out = cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now);
    auto* resolved = std::get_if<ic::Resolved>(&out);
    ASSERT_TRUE(resolved);
    // The hint repeats an address of the answer's own: judged with it, not as another's.
    EXPECT_TRUE(resolved->others.empty());
    auto released = cell.commit_release(port, {net::IpAddress::v4({127, 0, 0, 1})});
    ASSERT_TRUE(released);
    const auto seen = parse_packet(*released);
    EXPECT_EQ(addresses(seen->message), std::vector<std::string>{"198.18.5.1"});
    ASSERT_EQ(seen->message.answers.size(), 2u);
    EXPECT_EQ(seen->message.answers[1], plain);
  }
  {
    // A client's resolver may read an address whatever class its record claims.
    SCOPED_TRACE("records of other classes");
    auto [port, answer] = ask(5014);
    answer.answers[1].rclass = 3;
    answer.additionals.push_back(dns::aaaa_record(name, 60, loopback6));
    answer.additionals.back().rclass = 255;
    auto out = cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now);
    auto* resolved = std::get_if<ic::Resolved>(&out);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->others, std::vector<net::IpAddress>{net::IpAddress::v6(loopback6)});
    std::vector<net::IpAddress> withheld = resolved->others;
    withheld.push_back(net::IpAddress::v4({127, 0, 0, 1}));
    auto released = cell.commit_release(port, withheld);
    ASSERT_TRUE(released);
    EXPECT_EQ(addresses(parse_packet(*released)->message), std::vector<std::string>{"198.18.5.1"});
  }
  {
    // A service record we cannot read whole (here a compressed target a laxer reader follows to
    // a loopback hint) never reaches the client, whether the answer is held or not.
    SCOPED_TRACE("unreadable service records");
    const std::pair<std::uint16_t, std::string> records[] = {
        {65, std::string("\0\1\xc0\x0c\0\4\0\4\x7f\0\0\1", 12)},  // compressed target
        {64, std::string("\0\1\0\0\4\0\6\x7f\0\0\1\0\0", 13)},    // hints of 6 bytes
        {65, std::string("\0\1\0\0\4\0\x08\x7f\0\0\1", 11)},      // past its end
        {65, std::string("\0\1\0\0\4", 5)},                       // a cut parameter
    };
    std::uint16_t sport = 5100;
    for (const auto& [type, body] : records) {
      for (const bool with_a : {true, false}) {
        SCOPED_TRACE(testing::Message() << "row " << sport);
        const auto port = forward("a.corp.example", 7, sport++);
        auto answer = answer_to(query_msg(upstream_id(port), "a.corp.example"),
                                with_a ? std::vector<Ipv4>{{198, 18, 5, 1}} : std::vector<Ipv4>{});
        answer.answers.push_back(dns::Record{name, type, dns::cls::kIn, 60, body});
        auto out = cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now);
        std::optional<Bytes> released;
        if (auto* resolved = std::get_if<ic::Resolved>(&out)) {
          EXPECT_TRUE(with_a);
          EXPECT_TRUE(resolved->others.empty());
          released = cell.commit_release(port, resolved->others);
        } else if (auto* deliver = std::get_if<ic::Deliver>(&out)) {
          EXPECT_FALSE(with_a);
          released = deliver->packet;
        }
        ASSERT_TRUE(released);
        const auto seen = parse_packet(*released);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->message.header.rcode, dns::rcode::kNoError);
        EXPECT_EQ(seen->message.header.id, 7);
        EXPECT_EQ(addresses(seen->message),
                  with_a ? std::vector<std::string>{"198.18.5.1"} : std::vector<std::string>{});
        EXPECT_EQ(seen->message.answers.size(), with_a ? 1u : 0u);
      }
    }
  }
  {
    SCOPED_TRACE("only AAAA records");
    const auto port = forward("a.corp.example", 7, 5012);
    auto answer = answer_to(query_msg(upstream_id(port), "a.corp.example"), {});
    answer.answers.push_back(dns::aaaa_record(name, 60, loopback6));
    auto out = cell.decap_correlate(udp(kRouterA, 5353, kSource, port, encode(answer)), now);
    auto* resolved = std::get_if<ic::Resolved>(&out);
    ASSERT_TRUE(resolved);  // held, not delivered
    EXPECT_TRUE(resolved->ips.empty());
    auto released = cell.commit_release(port, resolved->others);
    ASSERT_TRUE(released);
    const auto seen = parse_packet(*released);
    EXPECT_EQ(seen->message.header.rcode, dns::rcode::kNoError);
    EXPECT_TRUE(seen->message.answers.empty());
  }
}

TEST_F(Interceptor, NxdomainIsDeliveredAtOnce) {
  const auto port = forward("gone.corp.example");
  auto out = cell.decap_correlate(
      router_answer(port, "gone.corp.example", {}, dns::rcode::kNxDomain), now);
  auto* d = std::get_if<ic::Deliver>(&out);
  ASSERT_TRUE(d);
  EXPECT_EQ(parse_packet(d->packet)->message.header.rcode, dns::rcode::kNxDomain);
  EXPECT_EQ(cell.pending_count(), 0u);
}

TEST_F(Interceptor, HeldAndAwaitingQueriesExpireWithServfail) {
  const auto held = forward("a.corp.example", 1, 5001);
  forward("b.corp.example", 2, 5002);
  now += 10s;
  ASSERT_TRUE(std::holds_alternative<ic::Resolved>(
      cell.decap_correlate(router_answer(held, "a.corp.example", {{1, 1, 1, 1}}), now)));
  now += 5s;  // the awaiting one reaches 15 s; the held one was renewed
  auto out = cell.evict_expired(now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_packet(out[0])->view.dst_port, 5002);
  now += 10s;
  out = cell.evict_expired(now);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parse_packet(out[0])->message.header.rcode, dns::rcode::kServFail);
  EXPECT_FALSE(cell.commit_release(held));
}

TEST_F(Interceptor, RetransmissionReplacesItsEntryAndFullTableRefuses) {
  const auto first = forward("a.corp.example", 5, 6000);
  const auto second = forward("a.corp.example", 5, 6000);
  EXPECT_NE(first, second);
  EXPECT_EQ(cell.pending_count(), 1u);
  for (int i = 1; i < 2048; ++i) forward("x.corp.example", static_cast<std::uint16_t>(i), 7000);
  ASSERT_EQ(cell.pending_count(), 2048u);
  auto d = cell.egress_classify(
      query_packet(kClient, 7001, kIntercept, "y.corp.example", dns::type::kA, 1), now);
  EXPECT_TRUE(std::holds_alternative<ic::Respond>(d));
  // A retransmission of a pending query is still forwarded.
  forward("a.corp.example", 5, 6000);
  EXPECT_EQ(cell.pending_count(), 2048u);
}

// An off-path sender must guess both the port and the id the router sees: neither follows the
// last one, and the client's id does not leave the device.
TEST_F(Interceptor, PortsAndIdsUpstreamAreRandom) {
  std::vector<std::uint16_t> ports, ids;
  for (std::uint16_t i = 0; i < 64; ++i) {
    ports.push_back(forward("a.corp.example", 7, static_cast<std::uint16_t>(6000 + i)));
    ids.push_back(upstream_id(ports.back()));
  }
  int next_port = 0, next_id = 0, client_id = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_GE(ports[i], ic::kFirstPort);
    EXPECT_LT(ports[i], ic::kFirstPort + ic::kPortSpan);
    if (i > 0 && ports[i] == ports[i - 1] + 1) ++next_port;
    if (i > 0 && ids[i] == static_cast<std::uint16_t>(ids[i - 1] + 1)) ++next_id;
    if (ids[i] == 7) ++client_id;
  }
  // Chance alone would give each of these about once in a thousand runs.
  EXPECT_LE(next_port, 2);
  EXPECT_LE(next_id, 2);
  EXPECT_LE(client_id, 2);
}

// With a source that always draws the same port, a pending one is skipped and the id is the
// drawn one, not the client's.
TEST(InterceptorPorts, ATakenPortGivesWayToAFreeOne) {
  ic::DnsInterceptorCell cell([] { return std::uint64_t{0x1234} << 48; });
  const DnsInstant now{};
  cell.set_config(config(1), now);
  std::vector<std::uint16_t> ports;
  for (std::uint16_t sport : {5000, 5001}) {
    auto d = cell.egress_classify(
        query_packet(kClient, sport, kIntercept, "a.corp.example", dns::type::kA, 7), now);
    auto* f = std::get_if<ic::Forward>(&d);
    ASSERT_TRUE(f);
    auto seen = parse_packet(f->packet);
    EXPECT_EQ(seen->message.header.id, 0x1234);
    ports.push_back(seen->view.src_port);
  }
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{ic::kFirstPort, ic::kFirstPort + 1}));
}

// Two clients with the same id at once: each answer reaches its own client with that id.
TEST_F(Interceptor, ClientsSharingAnIdGetTheirOwnAnswers) {
  const Ipv4 other{100, 64, 0, 3};
  const auto mine = forward("a.corp.example", 7, 5000);
  const auto theirs = forward("a.corp.example", 7, 5000, other);
  ASSERT_NE(mine, theirs);
  ASSERT_EQ(cell.pending_count(), 2u);
  // The client's own id is not the one the router saw (unless chance made it so).
  if (upstream_id(mine) != 7) {
    EXPECT_TRUE(std::holds_alternative<ic::Consumed>(cell.decap_correlate(
        router_answer(mine, "a.corp.example", {{198, 18, 0, 1}}, 0, kRouterA, 7), now)));
  }
  // Answered in the other order, each with its own address.
  for (const auto& [port, client, octet] :
       {std::tuple{theirs, other, std::uint8_t{2}}, std::tuple{mine, kClient, std::uint8_t{1}}}) {
    auto out =
        cell.decap_correlate(router_answer(port, "a.corp.example", {{198, 18, 0, octet}}), now);
    ASSERT_TRUE(std::holds_alternative<ic::Resolved>(out));
    auto released = cell.commit_release(port);
    ASSERT_TRUE(released);
    auto seen = parse_packet(*released);
    EXPECT_EQ(seen->view.dst, client);
    EXPECT_EQ(seen->view.dst_port, 5000);
    EXPECT_EQ(seen->message.header.id, 7);
    ASSERT_EQ(seen->message.answers.size(), 1u);
    EXPECT_EQ(ic::a_records(seen->message.answers), (std::vector<Ipv4>{{198, 18, 0, octet}}));
  }
}

TEST_F(Interceptor, RefreshSchedulingOnBindingChangesAndFailures) {
  const auto p1 = forward("a.corp.example", 1);
  cell.decap_correlate(router_answer(p1, "a.corp.example", {}, dns::rcode::kNxDomain), now);
  forward("b.corp.example", 2);
  // Same generation, router changed: known names are due now, pending entries stay.
  EXPECT_TRUE(cell.set_config(config(1, kRouterB, "peerB"), now).empty());
  EXPECT_EQ(cell.pending_count(), 1u);
  EXPECT_EQ(cell.refresh_due().size(), 2u);
  auto refresh = cell.refresh_queries(now, 16);
  ASSERT_EQ(refresh.size(), 2u);
  EXPECT_EQ(refresh[0].peer, "peerB");
  auto first = parse_packet(refresh[0].packet);
  EXPECT_EQ(first->message.questions[0].name.to_text(), "a.corp.example.");
  EXPECT_TRUE(first->message.header.rd);
  // A refresh answered with SERVFAIL is retried 15 s later; one answered NXDOMAIN is not.
  auto servfail = udp(kRouterB, 5353, kSource, first->view.src_port,
                      encode(answer_to(query_msg(first->message.header.id, "a.corp.example"), {},
                                       dns::rcode::kServFail)));
  EXPECT_TRUE(std::holds_alternative<ic::Consumed>(cell.decap_correlate(servfail, now)));
  EXPECT_TRUE(cell.refresh_queries(now + 14s, 16).empty());
  EXPECT_EQ(cell.refresh_queries(now + 15s, 16).size(), 1u);

  // A new generation answers pending client queries with SERVFAIL and re-queries their names.
  auto replies = cell.set_config(config(2), now);
  EXPECT_EQ(replies.size(), 1u);  // b's client query; refresh entries have no client
  EXPECT_EQ(cell.pending_count(), 0u);
  // Removal: pending client queries are answered, the schedule is emptied, names survive.
  forward("c.corp.example", 3);
  EXPECT_EQ(cell.set_config(std::nullopt, now).size(), 1u);
  EXPECT_TRUE(cell.refresh_due().empty());
  EXPECT_EQ(cell.names().size(), 3u);
}

TEST_F(Interceptor, RefreshLimitsBySortedNameAndTableRoom) {
  for (int i = 19; i >= 0; --i)
    forward("n" + std::to_string(100 + i) + ".corp.example", static_cast<std::uint16_t>(i + 1));
  cell.set_config(config(2, kRouterB, "peerB"), now);  // a new generation: all 20 due
  auto out = cell.refresh_queries(now, 16);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(parse_packet(out[0].packet)->message.questions[0].name.to_text(), "n100.corp.example.");
  EXPECT_EQ(parse_packet(out[15].packet)->message.questions[0].name.to_text(),
            "n115.corp.example.");
  EXPECT_EQ(cell.refresh_due().size(), 4u);

  cell.set_config(config(3, kRouterA, "peerA"), now);  // drains; all 20 due again
  for (int i = 0; i < 2040; ++i)
    cell.egress_classify(query_packet(kClient, 9000, kIntercept, "fill.corp.example", dns::type::kA,
                                      static_cast<std::uint16_t>(i + 1)),
                         now);
  ASSERT_EQ(cell.pending_count(), 2040u);
  EXPECT_EQ(cell.refresh_queries(now, 16).size(), 8u);
}

TEST(InterceptorConfig, FromActivation) {
  ev::DnsInterceptorActivation a;
  a.bindings.push_back({"*.corp.example", ip4({100, 64, 0, 10}), "p1"});
  a.bindings.push_back({"exact.example", ip4({100, 64, 0, 11}), "p2"});
  a.generation = 9;
  a.intercept_ip = ip4(kIntercept);
  a.source_ip = ip4(kSource);
  auto c = ic::interceptor_config_from_activation(a);
  ASSERT_EQ(c.bindings.size(), 2u);
  EXPECT_TRUE(c.bindings[0].first.wildcard);
  EXPECT_EQ(c.bindings[0].first.name, "corp.example");
  EXPECT_FALSE(c.bindings[1].first.wildcard);
  EXPECT_EQ(c.bindings[1].second.peer, "p2");
  EXPECT_EQ(c.generation, 9u);
  EXPECT_EQ(c.intercept_ip, kIntercept);
}

}  // namespace
