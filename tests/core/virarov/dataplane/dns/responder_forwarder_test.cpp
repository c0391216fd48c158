// The virtual responder's answers and the forwarder's rules, on packets alone.
#include <gtest/gtest.h>

#include "core/virarov/dataplane/dns/dns_forwarder.h"
#include "core/virarov/dataplane/dns/vdns_responder.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace {

using namespace dnstest;
namespace resp = orvane::virarov::dataplane::dns_responder;
namespace fwd = orvane::virarov::dataplane::dns_forwarder;

// Feeds hand-built IPv4 packets to the virtual responder and the forwarder and parses the packets
// they return. The responder is a plain function of packet, address and zone, while the forwarder
// is a cell whose outcome depends on the configuration set before. Both tell a packet that is not
// theirs, which is left for others, from a malformed one sent to their address, which is dropped.
// The last test covers the step that wraps a DNS answer in a packet and has to keep within the
// size of one datagram.
const Ipv4 kPacketVdns{100, 100, 0, 53};
const Ipv4 kPacketClient{100, 64, 0, 2};

// The second name has mixed case and a trailing dot, so looking it up as "web.corp.example" shows
// that zone names are normalised.
resp::DnsZone zone() {
  return resp::DnsZone::make(
      {{"db.corp.example", {100, 64, 1, 7}}, {"Web.Corp.Example.", {100, 64, 1, 8}}}, 300,
      {"corp.example."});
}

TEST(Responder, AnswersZoneNamesByType) {
  // `rcode`, `answers` and `aa` count only when the outcome is Reply; for NotHandled they are
  // fillers.
  struct Case {
    std::string name;
    std::uint16_t qtype;
    bool authoritative_only;
    resp::Outcome outcome;
    std::uint8_t rcode;
    std::size_t answers;
    bool aa;
  };
  // A known name asked for AAAA gives success with no records, which says the name exists without
  // such an address. Asked for MX it is refused, and the authoritative flag is off.
  const Case cases[] = {
      {"db.corp.example", dns::type::kA, false, resp::Outcome::Reply, 0, 1, true},
      {"DB.CORP.EXAMPLE.", dns::type::kA, true, resp::Outcome::Reply, 0, 1, true},
      {"web.corp.example", dns::type::kA, false, resp::Outcome::Reply, 0, 1, true},
      {"db.corp.example", dns::type::kAaaa, false, resp::Outcome::Reply, 0, 0, true},
      {"db.corp.example", dns::type::kMx, false, resp::Outcome::Reply, dns::rcode::kRefused, 0,
       false},
      // Under the authority but not a record: refused, even in authoritative-only mode.
      {"other.corp.example", dns::type::kA, true, resp::Outcome::Reply, dns::rcode::kRefused, 0,
       false},
      // Neither: passed on in authoritative-only mode, refused in full mode.
      {"example.com", dns::type::kA, true, resp::Outcome::NotHandled, 0, 0, false},
      {"example.com", dns::type::kA, false, resp::Outcome::Reply, dns::rcode::kRefused, 0, false},
  };
  const auto z = zone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resp::respond_scoped(query_packet(kPacketClient, 40000, kPacketVdns, c.name, c.qtype),
                                  kPacketVdns, z, c.authoritative_only);
    ASSERT_EQ(r.outcome, c.outcome);
    // Without a reply there is no packet to parse.
    if (c.outcome != resp::Outcome::Reply) continue;
    auto seen = parse_packet(r.packet);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->view.src, kPacketVdns);
    EXPECT_EQ(seen->view.src_port, 53);
    EXPECT_EQ(seen->view.dst, kPacketClient);
    EXPECT_EQ(seen->view.dst_port, 40000);
    EXPECT_EQ(seen->message.header.id, 0x1234);
    EXPECT_TRUE(seen->message.header.qr);
    EXPECT_EQ(seen->message.header.rcode, c.rcode);
    EXPECT_EQ(seen->message.header.aa, c.aa);
    ASSERT_EQ(seen->message.answers.size(), c.answers);
    // The first record is read only where one is expected.
    if (c.answers) {
      EXPECT_EQ(seen->message.answers[0].ttl, 300u);
      // The owner name as the question wrote it.
      EXPECT_EQ(seen->message.answers[0].name.to_text(), dns::Name::from_text(c.name)->to_text());
    }
  }
}

TEST(Responder, DropsMalformedQueriesToItsAddressAndIgnoresOthers) {
  const auto z = zone();
  auto two = query_msg(1, "db.corp.example");
  two.questions.push_back(two.questions[0]);
  auto tc = query_msg(1, "db.corp.example");
  tc.header.tc = true;
  auto response = query_msg(1, "db.corp.example");
  response.header.qr = true;
  // Each message has one defect, is sent to the responder's address and port, and is dropped
  // without a reply.
  for (const auto& m : {two, tc, response})
    EXPECT_EQ(
        resp::respond(udp(kPacketClient, 1, kPacketVdns, 53, encode(m)), kPacketVdns, z).outcome,
        resp::Outcome::Drop);
  auto frag = query_packet(kPacketClient, 1, kPacketVdns, "db.corp.example");
  // Byte 6 of the IPv4 header starts the flags field, and 0x20 is its "more fragments" bit.
  frag[6] = 0x20;  // more fragments
  EXPECT_EQ(resp::respond(frag, kPacketVdns, z).outcome, resp::Outcome::Drop);
  auto long_len = query_packet(kPacketClient, 1, kPacketVdns, "db.corp.example");
  // After the 20-byte IPv4 header, the UDP length takes bytes 24 and 25; adding one to the low
  // byte makes it claim a byte the packet does not have.
  long_len[25] += 1;  // UDP length one beyond the packet
  EXPECT_EQ(resp::respond(long_len, kPacketVdns, z).outcome, resp::Outcome::Drop);
  // The right address with port 54, and below it the neighbouring address with a valid query:
  // neither belongs to the responder, so the result is NotHandled and not Drop.
  EXPECT_EQ(
      resp::respond(udp(kPacketClient, 1, kPacketVdns, 54, encode(query_msg(1, "db.corp.example"))),
                    kPacketVdns, z)
          .outcome,
      resp::Outcome::NotHandled);
  EXPECT_EQ(resp::respond(query_packet(kPacketClient, 1, {100, 100, 0, 54}, "db.corp.example"),
                          kPacketVdns, z)
                .outcome,
            resp::Outcome::NotHandled);
}

TEST(Forwarder, BlockedSuffixes) {
  struct Case {
    std::string name;
    // Suffixes blocked on top of the built-in ones.
    std::vector<std::string> extra;
    bool blocked;
  };
  // Blanks and repeated leading "*." are stripped from a pattern, and what remains blocks the bare
  // domain as well as the names below it. Matching keeps to label boundaries, so "notlocal"
  // passes. A pattern with nothing left, such as "*." or blanks, must block nothing; taken as an
  // empty suffix it would match each name.
  const Case cases[] = {
      {"printer.local", {}, true},
      {"db.internal", {}, true},
      {"local", {}, true},
      {"notlocal", {}, false},
      {"example.com", {}, false},
      {"a.corp.example", {" *.*.corp.example "}, true},
      {"corp.example", {"*.corp.example"}, true},
      {"xcorp.example", {"corp.example"}, false},
      {"a.b", {"*.", "  "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fwd::is_blocked(c.name, c.extra), c.blocked) << c.name;
  EXPECT_EQ(fwd::normalize_name("Host.Example.COM."), "host.example.com");
  EXPECT_EQ(fwd::normalize_name("."), "");
  // Exactly one trailing dot is removed, so a doubled one leaves a dot behind.
  EXPECT_EQ(fwd::normalize_name("a.."), "a.");
}

TEST(Forwarder, UpstreamsLeaveOutLoopbackAndUnspecified) {
  std::vector<net::IpAddress> ips;
  for (auto t : {"127.0.0.1", "198.18.0.1", "::1", "0.0.0.0", "::", "127.53.0.1", "2001:db8::1"})
    ips.push_back(*net::IpAddress::parse(t));
  auto out = fwd::socket_addrs_from_ips(ips);
  // The two that remain keep their order and get port 53.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to_string(), "198.18.0.1:53");
  EXPECT_EQ(out[1].to_string(), "[2001:db8::1]:53");
}

TEST(Forwarder, IntakeWithoutUpstreamAnswersServfailAndDropsMalformed) {
  fwd::DnsForwarderCell cell;
  const DnsInstant now{};
  // Until a configuration gives the cell its address, even a valid query is not its own.
  EXPECT_EQ(cell.intake(query_packet(kPacketClient, 1, kPacketVdns, "example.com"), now,
                        allow_all(), allow_all())
                .intake,
            fwd::DnsForwarderCell::Intake::NotOurs);
  cell.set_config(fwd::DnsForwarderConfig{{}, kPacketVdns});
  // The address is now set but there is no upstream, so the answer comes straight from the intake
  // and nothing is left to poll for.
  auto r = cell.intake(query_packet(kPacketClient, 4444, kPacketVdns, "example.com"), now,
                       allow_all(), allow_all());
  ASSERT_EQ(r.intake, fwd::DnsForwarderCell::Intake::Reply);
  auto seen = parse_packet(r.reply);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->view.src, kPacketVdns);
  EXPECT_EQ(seen->view.dst_port, 4444);
  EXPECT_EQ(seen->message.header.rcode, dns::rcode::kServFail);
  EXPECT_EQ(seen->message.header.id, 0x1234);

  auto blocked = cell.intake(query_packet(kPacketClient, 1, kPacketVdns, "nas.home"), now,
                             allow_all(), allow_all());
  // There is still no upstream, yet the result is REFUSED and not SERVFAIL: the block list is
  // consulted first.
  ASSERT_EQ(blocked.intake, fwd::DnsForwarderCell::Intake::Blocked);
  EXPECT_EQ(parse_packet(blocked.reply)->message.header.rcode, dns::rcode::kRefused);

  auto bad = query_packet(kPacketClient, 1, kPacketVdns, "example.com");
  // The same overlong UDP length as in the responder test.
  bad[25] += 1;
  EXPECT_EQ(cell.intake(bad, now, allow_all(), allow_all()).intake,
            fwd::DnsForwarderCell::Intake::Dropped);
  EXPECT_EQ(
      cell.intake(udp(kPacketClient, 1, kPacketVdns, 53, {1, 2, 3}), now, allow_all(), allow_all())
          .intake,
      fwd::DnsForwarderCell::Intake::Dropped);
  // A well-formed query to the right address but another port is left alone, unlike the two
  // malformed ones above, which are dropped.
  EXPECT_EQ(cell.intake(udp(kPacketClient, 1, kPacketVdns, 5353, encode(query_msg(1, "a.b"))), now,
                        allow_all(), allow_all())
                .intake,
            fwd::DnsForwarderCell::Intake::NotOurs);
}

TEST(Forwarder, IdsSkipZeroAndPendingKeys) {
  fwd::DnsForwarderCell cell;
  EXPECT_EQ(cell.alloc_id(), 1);
  // Ids 2 to 65534 are used up here, so the next call gives the last 16-bit value.
  for (int i = 2; i < 65535; ++i) cell.alloc_id();
  EXPECT_EQ(cell.alloc_id(), 65535);
  // The counter wraps past 0 to 1. That id is free again because no exchange was started with it:
  // allocating alone does not reserve an id.
  EXPECT_EQ(cell.alloc_id(), 1);
}

}  // namespace

namespace {

TEST(AnswerPacket, TooLongForOneDatagramBecomesServfail) {
  auto q = query_msg(0x77, "big.example.com", dns::type::kTxt);
  auto a = dns::Message::response_to(q);
  a.answers.push_back(dns::txt_record(q.questions[0].name, 1, {std::string(65220, 'x')}));
  const auto big = encode(a);
  // Makes sure the message really is over the limit, as otherwise the test would pass through the
  // ordinary path.
  ASSERT_GT(big.size(), orvane::virarov::dataplane::packet::kMaxUdpIpv4Payload);
  auto p = orvane::virarov::dataplane::dns_packet::build_answer_packet({100, 100, 0, 53},
                                                                       {100, 64, 0, 2}, 4000, big);
  ASSERT_TRUE(p);
  auto seen = parse_packet(*p);
  ASSERT_TRUE(seen);
  // The oversized answer is replaced, not cut short: the id and question are kept so that the
  // client can match the reply, and the records are gone.
  EXPECT_EQ(seen->message.header.rcode, dns::rcode::kServFail);
  EXPECT_EQ(seen->message.header.id, 0x77);
  EXPECT_EQ(seen->message.questions[0].qtype, dns::type::kTxt);
  EXPECT_TRUE(seen->message.answers.empty());
  // At the limit it still travels whole.
  auto fits = a;
  fits.answers[0] = dns::txt_record(q.questions[0].name, 1, {std::string(65100, 'x')});
  const auto edge = encode(fits);
  // Checks the other side of the limit in the same way, so that the whole message is expected to
  // fit.
  ASSERT_LE(edge.size(), orvane::virarov::dataplane::packet::kMaxUdpIpv4Payload);
  auto whole = orvane::virarov::dataplane::dns_packet::build_answer_packet(
      {100, 100, 0, 53}, {100, 64, 0, 2}, 4000, edge);
  ASSERT_TRUE(whole);
  // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so the answer was carried in full.
  EXPECT_EQ(whole->size(), edge.size() + 28);
}

}  // namespace
