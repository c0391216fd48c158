// The name-server group resolver's decisions: group order and matching, failover between
// servers, failure counting, probing and back-off, and reconfiguration.
#include <gtest/gtest.h>

#include "core/virarov/dataplane/dns/ns_group_resolver.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace {

using namespace dnstest;
namespace nsr = orvane::virarov::dataplane::ns_group_resolver;
using namespace std::chrono_literals;

// Drives one resolver cell by hand, with no sockets and no real clock. A query is admitted, the
// cell hands back an action, and the test plays the network by completing that action's id with
// bytes or with nothing. Time moves only where a test changes `now` or passes a later instant, so
// limits and probe times are checked exactly. The fixture holds the cell and the clock, and its
// helpers carry the id of one action into the next completion. Five failed queries in a row are
// how the tests put a group out of service.
const Ipv4 kResolverClient{100, 64, 0, 2};
const net::SocketAddress kA1 = sock({100, 64, 9, 1}, 53);
const net::SocketAddress kA2 = sock({100, 64, 9, 2}, 53);
const net::SocketAddress kB1 = sock({100, 64, 8, 1}, 53);

orvane::virarov::model::platform::NsGroupConfig group(std::string domain,
                                                      std::vector<net::SocketAddress> servers,
                                                      bool search = false) {
  return {std::move(domain), std::move(servers), search};
}

class Resolver : public ::testing::Test {
 protected:
  // Queries come from one client and port, with id 1 unless a test says otherwise, so repeated
  // calls for one name build identical queries.
  std::optional<nsr::NsAction> admit(const std::string& name, std::uint16_t id = 1,
                                     std::uint16_t qtype = dns::type::kA) {
    return cell.admit(encode(query_msg(id, name, qtype)), kResolverClient, 4000, now);
  }
  // ASSERT needs a void function, so an empty admission is recorded as a failure and a default
  // Send is returned. An action of another kind makes std::get throw, which gtest reports as a
  // failure too.
  nsr::action::Send send_of(const std::optional<nsr::NsAction>& a) {
    EXPECT_TRUE(a && std::holds_alternative<nsr::action::Send>(*a));
    return a ? std::get<nsr::action::Send>(*a) : nsr::action::Send{};
  }
  // Fails every server of the query behind `first`, returning the final actions.
  std::vector<nsr::NsAction> fail_all(nsr::action::Send first) {
    auto actions = cell.complete(first.id, std::nullopt, now);
    // Only the first action is looked at. Once the last server has failed, Respond comes first and
    // a probe Send, if one starts, comes last, so the loop stops before it would fail the probe as
    // well.
    while (!actions.empty() && std::holds_alternative<nsr::action::Send>(actions[0]))
      actions = cell.complete(std::get<nsr::action::Send>(actions[0]).id, std::nullopt, now);
    return actions;
  }
  static std::size_t count_health(const std::vector<nsr::NsAction>& a) {
    return static_cast<std::size_t>(std::count_if(a.begin(), a.end(), [](const auto& x) {
      return std::holds_alternative<nsr::action::PublishHealth>(x);
    }));
  }

  nsr::NsGroupResolverCell cell;
  DnsInstant now = DnsInstant{} + 1h;
};

TEST_F(Resolver, GroupOrderAndMatching) {
  // Exact before wildcard at equal priority and labels: by config index.
  cell.configure({group("corp.example", {kA1}), group("*.corp.example", {kB1})}, 1, now);
  // Both groups match this name, since a plain domain also covers the names below it; the one
  // listed first wins.
  EXPECT_EQ(send_of(admit("x.corp.example")).server, kA1);
  EXPECT_EQ(send_of(admit("corp.example")).server, kA1);
  cell.configure({group("*.corp.example", {kB1}), group("corp.example", {kA1})}, 2, now);
  EXPECT_EQ(send_of(admit("x.corp.example")).server, kB1);
  // The wildcard is listed first here but does not match the bare domain, so the second group
  // answers.
  EXPECT_EQ(send_of(admit("corp.example")).server, kA1);

  // Domains are normalised on the way in: the blank one becomes the catch-all ".", and case and
  // repeated trailing dots are dropped. The group without servers gets no handler, which leaves
  // three of the four.
  cell.configure({group(" ", {kB1}), group("Example.COM..", {kA1}), group("none.example", {}),
                  group("a.b.example.com", {kA2})},
                 3, now);
  ASSERT_EQ(cell.handlers().size(), 3u);
  EXPECT_EQ(cell.handlers()[0].domain, "a.b.example.com");  // more labels first
  EXPECT_EQ(cell.handlers()[0].config_index, 3u);           // the serverless group still counts
  EXPECT_EQ(cell.handlers()[1].domain, "example.com");
  EXPECT_EQ(cell.handlers()[2].domain, ".");
  EXPECT_EQ(cell.handlers()[2].priority, 1);
  EXPECT_EQ(send_of(admit("Host.Example.com.")).server, kA1);
  // Suffixes match on label boundaries, so "example.com" does not cover "xexample.com".
  EXPECT_EQ(send_of(admit("xexample.com")).server, kB1);  // only the catch-all
  EXPECT_EQ(send_of(admit("c.a.b.example.com")).server, kA2);
}

// An empty result means the resolver leaves the query alone: it neither sends nor responds.
TEST_F(Resolver, NotTakenQueries) {
  cell.configure({group("corp.example", {kA1})}, 1, now);
  auto two = query_msg(1, "a.corp.example");
  two.questions.push_back(two.questions[0]);
  auto response = query_msg(1, "a.corp.example");
  response.header.qr = true;
  auto tc = query_msg(1, "a.corp.example");
  tc.header.tc = true;
  for (const auto& m : {two, response, tc})
    EXPECT_FALSE(cell.admit(encode(m), kResolverClient, 1, now));
  // Three bytes cannot hold the 12-byte DNS header, so this does not parse as a message.
  EXPECT_FALSE(cell.admit(Bytes{1, 2, 3}, kResolverClient, 1, now));
  EXPECT_FALSE(admit("xcorp.example"));
}

TEST_F(Resolver, FailoverAnswerAndServfail) {
  cell.configure({group("corp.example", {kA1, kA2})}, 1, now);
  auto first = send_of(admit("a.corp.example", 77));
  EXPECT_EQ(first.limit, 15s);
  // An answer whose question differs fails the attempt: the next server is asked at once.
  auto wrong = encode(answer_to(query_msg(77, "b.corp.example"), {{1, 1, 1, 1}}));
  // The id 77 is right and only the question name differs, so the question alone makes this
  // attempt fail.
  auto next = cell.complete(first.id, std::span<const std::uint8_t>(wrong), now);
  ASSERT_EQ(next.size(), 1u);
  auto second = std::get<nsr::action::Send>(next[0]);
  EXPECT_EQ(second.server, kA2);
  // Each attempt has its own id, so a late result for the first server cannot be taken for the
  // second's.
  EXPECT_NE(second.id, first.id);
  auto good = encode(answer_to(query_msg(77, "a.corp.example"), {{1, 1, 1, 1}}));
  auto done = cell.complete(second.id, std::span<const std::uint8_t>(good), now);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<nsr::action::Respond>(done[0]).message, good);
  EXPECT_EQ(cell.pending_apps(), 0u);
  // A late completion of a finished id does nothing.
  EXPECT_TRUE(cell.complete(second.id, std::nullopt, now).empty());

  // An answer at the deadline counts as none.
  auto third = send_of(admit("a.corp.example", 78));
  now += 15s;
  // The id and question both match, which leaves the time as the only reason to refuse it: the 15
  // s limit is already over at exactly 15 s.
  auto late = encode(answer_to(query_msg(78, "a.corp.example"), {}));
  auto after = cell.complete(third.id, std::span<const std::uint8_t>(late), now);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<nsr::action::Send>(after[0]));
}

TEST_F(Resolver, FiveFailuresDisableAndProbeReenables) {
  cell.configure({group("corp.example", {kA1, kA2}), group("", {kB1})}, 1, now);
  // One pass fails both servers yet adds one to the count: failures are counted per query, not per
  // server. After pass 3 the count is 3, not 6.
  for (int i = 1; i <= 4; ++i) {
    auto final = fail_all(send_of(admit("a.corp.example")));
    ASSERT_GE(final.size(), 2u);
    auto* r = std::get_if<nsr::action::Respond>(&final[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(dns::Message::parse(r->message)->header.rcode, dns::rcode::kServFail);
    EXPECT_EQ(count_health(final), 1u);
    EXPECT_EQ(cell.handlers()[0].failures, static_cast<std::uint32_t>(i));
    EXPECT_FALSE(cell.handlers()[0].disabled);
  }
  // The fifth failed query takes the group out of service, and the same completion that reports it
  // also starts the probe, as its last action.
  auto fifth = fail_all(send_of(admit("a.corp.example")));
  EXPECT_TRUE(cell.handlers()[0].disabled);
  // The probe goes to the first server at once: SOA com. with a 2 s limit.
  auto probe = std::get<nsr::action::Send>(fifth.back());
  EXPECT_EQ(probe.server, kA1);
  EXPECT_EQ(probe.limit, 2s);
  auto probe_msg = dns::Message::parse(probe.query);
  EXPECT_EQ(probe_msg->questions[0].qtype, dns::type::kSoa);
  EXPECT_EQ(probe_msg->header.id, 0);
  // While out of service the catch-all takes its names.
  EXPECT_EQ(send_of(admit("a.corp.example")).server, kB1);

  // First probe server silent: the second is asked; its answer re-enables the group.
  auto next = cell.complete(probe.id, std::nullopt, now);
  ASSERT_EQ(next.size(), 1u);
  auto probe2 = std::get<nsr::action::Send>(next[0]);
  EXPECT_EQ(probe2.server, kA2);
  // The reply has no answer records; a well-formed response to the probe is enough to bring the
  // group back and reset its count.
  auto soa = encode(dns::Message::response_to(*probe_msg));
  auto back = cell.complete(probe2.id, std::span<const std::uint8_t>(soa), now);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<nsr::action::PublishHealth>(back[0]));
  EXPECT_FALSE(cell.handlers()[0].disabled);
  EXPECT_EQ(cell.handlers()[0].failures, 0u);
  EXPECT_EQ(cell.health()[0].domain, "corp.example");
}

TEST_F(Resolver, FailedProbeCyclesBackOffWithinBounds) {
  cell.configure({group("corp.example", {kA1})}, 1, now);
  std::vector<nsr::NsAction> last;
  for (int i = 0; i < 5; ++i) last = fail_all(send_of(admit("a.corp.example")));
  auto probe = std::get<nsr::action::Send>(last.back());
  // The expected value follows the cell's own steps of a tenth: 500 ms, 550 ms, 605 ms and so on
  // up to 30 s. The cap is reached after 43 steps, so 60 cycles also cover the time spent at it.
  nsr::Duration expected_backoff = 500ms;
  for (int cycle = 0; cycle < 60; ++cycle) {
    // The group has a single server, so one silent probe ends the cycle and nothing is sent until
    // the next probe time.
    EXPECT_TRUE(cell.complete(probe.id, std::nullopt, now).empty());
    const auto& h = cell.handlers()[0];
    ASSERT_TRUE(h.next_probe_at);
    const auto delay = *h.next_probe_at - now;
    // The delay is drawn from the back-off as it stood before this cycle raised it. In the first
    // cycle it lies above 250 ms and at most at 750 ms, while `backoff` already reads 550 ms.
    EXPECT_GT(delay, expected_backoff / 2);
    EXPECT_LE(delay, expected_backoff * 3 / 2);
    expected_backoff = std::min<nsr::Duration>(expected_backoff * 11 / 10, 30s);
    EXPECT_EQ(h.backoff, expected_backoff);
    // One nanosecond early gives nothing; at the exact instant the probe is due.
    EXPECT_TRUE(cell.expire(*h.next_probe_at - 1ns).empty());
    now = *h.next_probe_at;
    auto due = cell.expire(now);
    ASSERT_EQ(due.size(), 1u);
    probe = std::get<nsr::action::Send>(due[0]);
  }
  EXPECT_EQ(cell.handlers()[0].backoff, 30s);
}

TEST_F(Resolver, ExpiryFailsAttemptsAndCancelsTheirTransport) {
  cell.configure({group("corp.example", {kA1, kA2})}, 1, now);
  auto first = send_of(admit("a.corp.example"));
  EXPECT_TRUE(cell.expire(now + 14s).empty());
  auto actions = cell.expire(now + 15s);
  // Unlike a completion, an expiry finds the transport still running, so the old attempt is
  // cancelled first and the next server is asked after it.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<nsr::action::Cancel>(actions[0]).id, first.id);
  EXPECT_EQ(std::get<nsr::action::Send>(actions[1]).server, kA2);
}

TEST_F(Resolver, PendingLimitAndIdWrap) {
  cell.configure({group("corp.example", {kA1})}, 1, now);
  std::vector<nsr::action::Send> sends;
  // 2048 queries fill the table. They are identical, so this also shows that duplicates are not
  // merged.
  for (int i = 0; i < 2048; ++i) sends.push_back(send_of(admit("a.corp.example")));
  // One query over the limit is answered with SERVFAIL at once instead of being sent.
  auto full = admit("a.corp.example", 9);
  ASSERT_TRUE(full && std::holds_alternative<nsr::action::Respond>(*full));
  EXPECT_EQ(dns::Message::parse(std::get<nsr::action::Respond>(*full).message)->header.rcode,
            dns::rcode::kServFail);
  auto ok = encode(answer_to(query_msg(1, "a.corp.example"), {}));
  // Finishing one query frees one place, which the next admission takes.
  cell.complete(sends[0].id, std::span<const std::uint8_t>(ok), now);
  EXPECT_TRUE(std::holds_alternative<nsr::action::Send>(*admit("a.corp.example")));

  // The table is full again here. Reconfiguring drops the pending queries and so makes room for
  // the two that follow.
  cell.configure({group("corp.example", {kA1})}, 2, now);
  cell.set_next_id(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(send_of(admit("a.corp.example")).id, std::numeric_limits<std::uint64_t>::max());
  // After the largest id the counter wraps to 1; 0 is skipped.
  EXPECT_EQ(send_of(admit("a.corp.example")).id, 1u);
}

TEST_F(Resolver, ReconfigurationCarriesStateOverByIdentity) {
  cell.configure({group("corp.example", {kA1, kA2}), group("other.example", {kB1})}, 1, now);
  for (int i = 0; i < 5; ++i) fail_all(send_of(admit("a.corp.example")));
  ASSERT_TRUE(cell.handlers()[0].disabled);
  // Fail the whole probe cycle so a next probe time is set.
  auto probe_id = *cell.handlers()[0].probe_in_flight;
  auto next = cell.complete(probe_id, std::nullopt, now);
  cell.complete(std::get<nsr::action::Send>(next[0]).id, std::nullopt, now);
  // Copied out before reconfiguring, because the handlers are rebuilt there.
  const auto next_probe = *cell.handlers()[0].next_probe_at;
  auto pending = send_of(admit("a.other.example"));

  // Same group with its servers reordered: still out of service, probed no earlier.
  auto actions =
      cell.configure({group("other.example", {kB1}), group("CORP.example.", {kA2, kA1})}, 2, now);
  // The one action cancels the application's query, although its group is unchanged. The probe
  // cycle had ended, so there is no probe to cancel.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<nsr::action::Cancel>(actions[0]).id, pending.id);
  EXPECT_EQ(cell.pending_apps(), 0u);
  const auto& corp = cell.handlers()[1];
  EXPECT_TRUE(corp.disabled);
  EXPECT_EQ(corp.failures, 5u);
  EXPECT_EQ(corp.next_probe_at, next_probe);
  // A completion of the cancelled query gives the application nothing.
  EXPECT_TRUE(cell.complete(pending.id, std::nullopt, now).empty());

  // A changed search flag makes a fresh, in-service group.
  cell.configure({group("corp.example", {kA1, kA2}, true)}, 3, now);
  EXPECT_FALSE(cell.handlers()[0].disabled);
  EXPECT_EQ(cell.handlers()[0].failures, 0u);
}

TEST_F(Resolver, SameDomainTwiceIsABackup) {
  cell.configure({group("corp.example", {kA1}), group("corp.example", {kB1})}, 1, now);
  EXPECT_EQ(cell.handlers()[1].priority, 49);
  // Five failures put the first group out of service; the second, at its lower priority 49, then
  // takes the name.
  for (int i = 0; i < 5; ++i) fail_all(send_of(admit("a.corp.example")));
  EXPECT_EQ(send_of(admit("a.corp.example")).server, kB1);
}

TEST(ProbeDelay, ZeroAndHalves) {
  std::uint64_t rng = 42;
  EXPECT_EQ(nsr::probe_delay(nsr::Duration::zero(), rng), nsr::Duration::zero());
  // A zero back-off returns early without drawing a random number, so the generator state is
  // untouched.
  EXPECT_EQ(rng, 42u);
  for (auto b : {nsr::Duration(1s), nsr::Duration(1500ms), nsr::Duration(3s)}) {
    auto d = nsr::probe_delay(b, rng);
    // The delay lies above half the back-off and at most at one and a half times it: for 1 s,
    // above 500 ms and up to 1500 ms.
    EXPECT_GT(d, b / 2);
    EXPECT_LE(d, b * 3 / 2);
  }
}

}  // namespace
