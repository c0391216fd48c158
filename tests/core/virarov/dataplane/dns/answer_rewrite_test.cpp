// Router answers written byte by byte, odd and hostile, through the interceptor: each reaches the
// client as a clear error or as a whole answer that an independent reader (ldns) takes, with its
// records' names whole, sized to the client's own limit and without what was withheld.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/dataplane/dns/dns_interceptor.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

// Last: its C headers define macros that upset later C++ headers.
#include <ldns/ldns.h>

// Named: the test programs are built as one unit, beside other files' unnamed namespaces.
namespace answer_rewrite_test {

using namespace dnstest;
namespace ic = orvane::virarov::dataplane::dns_interceptor;
using namespace std::chrono_literals;

const Ipv4 kIntercept{100, 100, 0, 54};
const Ipv4 kSource{100, 64, 0, 2};
const Ipv4 kClient{100, 64, 0, 2};
const Ipv4 kRouter{100, 64, 0, 10};
using dnstest::Wire;
constexpr std::size_t kQuestionName = Wire::kQuestionName;

struct LdnsText {
  ldns_status status = LDNS_STATUS_ERR;
  std::string text;
  explicit LdnsText(std::span<const std::uint8_t> b) {
    ldns_pkt* pkt = nullptr;
    status = ldns_wire2pkt(&pkt, b.data(), b.size());
    if (status != LDNS_STATUS_OK) return;
    char* s = ldns_pkt2str(pkt);
    text = s ? s : "";
    free(s);
    ldns_pkt_free(pkt);
  }
};

std::vector<std::string> addresses(const dns::Message& m) {
  std::vector<std::string> out;
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto a = dns::read_a(r)) out.push_back(net::IpAddress::v4(*a).to_string());
  return out;
}

const Ipv4 kRouted{198, 18, 5, 1};
const Ipv4 kWithheld{127, 0, 0, 1};

struct Case {
  const char* what;
  std::optional<std::uint16_t> edns;  // the client's EDNS payload size
  std::function<void(Wire&)> records;
  unsigned flags = 0x8180;
  // What the client gets: an error at once, or an answer with these texts in ldns's reading.
  bool error = false;
  std::uint8_t rcode = dns::rcode::kNoError;
  bool tc = false;
  std::vector<std::string> names;            // texts ldns shows
  std::vector<std::string> kept_addresses;   // exactly these A addresses
  std::size_t at_least_addresses = 0;        // or, when cut, at least this many routed ones
};

// A withheld address, then the routed one owned by "www.a.corp.example", so the answer is
// written again and everything after the withheld record moves; where "www" starts.
std::size_t routed_and_withheld(Wire& w) {
  w.a(0, kQuestionName, kWithheld);
  std::size_t anchor = 0;
  w.record(0, [&] { anchor = w.name("www", kQuestionName); }, dns::type::kA, [&] {
    for (auto x : kRouted) w.u8(x);
  });
  return anchor;
}

// A record of `type` in the additional section whose data is `fixed` bytes, character strings,
// then names each pointing at the routed record's owner (which moves when the answer is
// written again).
std::function<void(Wire&)> compressed(unsigned type, Bytes fixed,
                                      std::vector<std::string> labels,
                                      std::vector<std::string> strings = {}) {
  return [=](Wire& w) {
    const auto anchor = routed_and_withheld(w);
    w.record(2, [&] { w.pointer(kQuestionName); }, type, [&] {
      w.b.insert(w.b.end(), fixed.begin(), fixed.end());
      for (const auto& s : strings) w.text(s);
      for (const auto& l : labels) w.name(l, anchor);
    });
  };
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"a compressed SRV target", std::nullopt,
                 compressed(dns::type::kSrv, {0, 1, 0, 2, 1, 0xBB}, {"srv"}),
                 0x8180, false, 0, false, {"SRV\t1 2 443 srv.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"a compressed MX exchange", std::nullopt,
                 compressed(dns::type::kMx, {0, 10}, {"mx"}), 0x8180, false, 0, false,
                 {"MX\t10 mx.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"a compressed NAPTR replacement", 1232,
                 compressed(dns::type::kNaptr, {0, 100, 0, 10}, {"_sip._udp"}, {"S", "SIP+D2U", ""}),
                 0x8180, false, 0, false, {"_sip._udp.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"compressed RP names", std::nullopt,
                 compressed(dns::type::kRp, {}, {"mbox", "txt"}), 0x8180, false, 0, false,
                 {"mbox.www.a.corp.example. txt.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"a compressed AFSDB host", std::nullopt,
                 compressed(dns::type::kAfsdb, {0, 1}, {"afs"}), 0x8180, false, 0, false,
                 {"1 afs.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"a compressed KX exchanger", std::nullopt,
                 compressed(dns::type::kKx, {0, 10}, {"kx"}), 0x8180, false, 0, false,
                 {"10 kx.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"compressed PX names", std::nullopt,
                 compressed(dns::type::kPx, {0, 10}, {"map822", "mapx400"}), 0x8180, false, 0,
                 false, {"10 map822.www.a.corp.example. mapx400.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"a compressed RT host", std::nullopt,
                 compressed(dns::type::kRt, {0, 10}, {"rt"}), 0x8180, false, 0, false,
                 {"10 rt.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"compressed MINFO names", std::nullopt,
                 compressed(dns::type::kMinfo, {}, {"rm", "em"}), 0x8180, false, 0, false,
                 {"rm.www.a.corp.example. em.www.a.corp.example."}, {"198.18.5.1"}});
  out.push_back({"compressed SOA names", std::nullopt,
                 [](Wire& w) {
                   const auto anchor = routed_and_withheld(w);
                   w.record(1, [&] { w.name("corp.example"); }, dns::type::kSoa, [&] {
                     w.name("ns", anchor);
                     w.name("hostmaster", anchor);
                     for (int i = 1; i <= 5; ++i) w.u32(static_cast<std::uint32_t>(i));
                   });
                 },
                 0x8180, false, 0, false,
                 {"ns.www.a.corp.example. hostmaster.www.a.corp.example. 1 2 3 4 5"},
                 {"198.18.5.1"}});
  // Name-server glue on the same host as the answer: the answer keeps its routed address, and
  // the glue is judged with it.
  out.push_back({"glue repeating the answer's address", std::nullopt,
                 [](Wire& w) {
                   const auto anchor = routed_and_withheld(w);
                   std::size_t ns = 0;
                   w.record(1, [&] { w.pointer(kQuestionName); }, dns::type::kNs,
                            [&] { ns = w.name("ns", anchor); });
                   w.a(2, ns, kRouted);
                 },
                 0x8180, false, 0, false, {"NS\tns.www.a.corp.example."},
                 {"198.18.5.1", "198.18.5.1"}});
  // A chain of 25 aliases, each target compressed to its label and a pointer: written out whole
  // it would pass 512 bytes, compressed again it fits as the router's did.
  out.push_back({"a long compressed CNAME chain", std::nullopt,
                 [](Wire& w) {
                   std::size_t owner = kQuestionName;
                   for (int i = 1; i <= 25; ++i) {
                     std::size_t target = 0;
                     w.record(0, [&] { w.pointer(owner); }, dns::type::kCname,
                              [&] { target = w.name("c" + std::to_string(i), kQuestionName); });
                     owner = target;
                   }
                   w.a(0, owner, kRouted);
                   w.a(0, owner, kWithheld);
                 },
                 0x8180, false, 0, false, {"c25.a.corp.example.\t60\tIN\tA\t198.18.5.1"},
                 {"198.18.5.1"}});
  // Every address withheld: no data for the type, the router's SOA kept.
  out.push_back({"every address withheld", std::nullopt,
                 [](Wire& w) {
                   w.a(0, kQuestionName, kWithheld);
                   w.record(1, [&] { w.name("corp.example"); }, dns::type::kSoa, [&] {
                     w.name("ns", kQuestionName);
                     w.name("hostmaster", kQuestionName);
                     for (int i = 1; i <= 5; ++i) w.u32(static_cast<std::uint32_t>(i));
                   });
                 },
                 0x8180, false, dns::rcode::kNoError, false, {"SOA\tns.a.corp.example."}, {}});
  // 70 routed addresses for an EDNS client that takes 1232 bytes: all of them, no TC.
  const auto many = [](Wire& w) {
    w.a(0, kQuestionName, kWithheld);
    for (unsigned i = 1; i <= 70; ++i)
      w.a(0, kQuestionName, {198, 18, 6, static_cast<std::uint8_t>(i)});
  };
  {
    Case c{"an EDNS client's own limit", 1232, many};
    c.at_least_addresses = 70;
    out.push_back(c);
  }
  {
    // The same answer to a client without EDNS does not fit its 512 bytes.
    Case c{"a 512 client", std::nullopt, many};
    c.tc = true;
    c.at_least_addresses = 20;
    out.push_back(c);
  }
  // Past 512 bytes only in the additional section: those records leave, without TC.
  out.push_back({"additional records past the client's limit", std::nullopt,
                 [](Wire& w) {
                   routed_and_withheld(w);
                   for (int i = 0; i < 8; ++i)
                     w.record(2, [&] { w.pointer(kQuestionName); }, dns::type::kTxt,
                              [&] { w.text(std::string(80, 'x')); });
                 },
                 0x8180, false, 0, false, {}, {"198.18.5.1"}});
  // Hostile: the router's answer to this very query that cannot be read is an error at once.
  Case hostile{"", std::nullopt, {}};
  hostile.error = true;
  hostile.rcode = dns::rcode::kServFail;
  const auto bad = [&](const char* what, std::function<void(Wire&)> records) {
    Case c = hostile;
    c.what = what;
    c.records = std::move(records);
    out.push_back(c);
  };
  bad("a pointer loop", [](Wire& w) {
    w.record(0, [&] { w.pointer(w.at()); }, dns::type::kA, [&] { w.u32(0xC6120501); });
  });
  bad("a pointer past the end", [](Wire& w) { w.a(0, 0x3FF0, kRouted); });
  bad("a pointer into the header", [](Wire& w) { w.a(0, 2, kRouted); });
  bad("a record length past the message", [](Wire& w) {
    w.a(0, kQuestionName, kRouted);
    w.b[w.at() - 5] = 40;
  });
  bad("more records counted than sent", [](Wire& w) {
    w.a(0, kQuestionName, kRouted);
    w.counts[1] = 5;
  });
  bad("a SRV target pointing forward", [](Wire& w) {
    w.a(0, kQuestionName, kRouted);
    w.record(0, [&] { w.pointer(kQuestionName); }, dns::type::kSrv, [&] {
      w.u16(1), w.u16(1), w.u16(1);
      w.pointer(w.at() + 2);
      w.u8(0);
    });
  });
  bad("a SRV target running past its data", [](Wire& w) {
    w.record(0, [&] { w.pointer(kQuestionName); }, dns::type::kSrv, [&] {
      w.u16(1), w.u16(1), w.u16(1);
      w.text("srv");
    });
    w.a(0, kQuestionName, kRouted);
  });
  bad("a name past 255 bytes once its pointer is followed", [](Wire& w) {
    const std::string long_label(50, 'x');
    std::size_t owner = 0;
    w.record(0, [&] { owner = w.name(long_label + "." + long_label + "." + long_label + "." +
                                     long_label); },
             dns::type::kA, [&] { w.u32(0xC6120501); });
    w.record(0, [&] { w.name(std::string(60, 'y'), owner); }, dns::type::kA,
             [&] { w.u32(0xC6120501); });
  });
  bad("a label past 63 bytes", [](Wire& w) {
    w.record(0, [&] { w.u8(64); w.b.insert(w.b.end(), 64, 'x'); w.u8(0); }, dns::type::kA,
             [&] { w.u32(0xC6120501); });
  });
  return out;
}

class AnswerRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ic::InterceptorConfig c;
    c.bindings.push_back({{true, "corp.example"}, {"peerA", kRouter}});
    c.generation = 1;
    c.intercept_ip = kIntercept;
    c.source_ip = kSource;
    cell.set_config(c, now);
  }
  // The client's query forwarded: its port and the id the router sees.
  std::pair<std::uint16_t, std::uint16_t> ask(std::optional<std::uint16_t> edns,
                                              std::uint16_t sport) {
    auto q = query_msg(7, "a.corp.example");
    if (edns) q.additionals.push_back(dns::opt_record(*edns));
    auto d = cell.egress_classify(udp(kClient, sport, kIntercept, 53, encode(q)), now);
    auto* f = std::get_if<ic::Forward>(&d);
    if (!f) return {0, 0};
    auto seen = parse_packet(f->packet);
    return {seen->view.src_port, seen->message.header.id};
  }

  ic::DnsInterceptorCell cell;
  DnsInstant now = DnsInstant{} + 1h;
};

TEST_F(AnswerRewrite, EveryAnswerReachesTheClientWholeOrAsAnError) {
  std::uint16_t sport = 6000;
  // One row's fatal failure ends that row only.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    const auto [port, id] = ask(c.edns, sport++);
    ASSERT_NE(port, 0);
    Wire w;
    w.start(id, c.flags);
    c.records(w);
    const auto router_bytes = w.finish();
    auto outcome = cell.decap_correlate(udp(kRouter, 5353, kSource, port, router_bytes), now);
    std::optional<Bytes> packet;
    if (auto* resolved = std::get_if<ic::Resolved>(&outcome)) {
      ASSERT_FALSE(c.error);
      // As the control plane does: the others, and the addresses it never routes.
      auto withheld = resolved->others;
      withheld.push_back(net::IpAddress::v4(kWithheld));
      for (const auto& other : resolved->others)
        EXPECT_NE(other, net::IpAddress::v4(kRouted)) << "the answer's own address judged apart";
      packet = cell.commit_release(port, withheld);
    } else if (auto* deliver = std::get_if<ic::Deliver>(&outcome)) {
      packet = deliver->packet;
    }
    ASSERT_TRUE(packet) << "no answer at once";
    EXPECT_EQ(cell.pending(port), nullptr);
    const auto seen = parse_packet(*packet);
    ASSERT_TRUE(seen) << "our own reader refuses what the client gets";
    EXPECT_EQ(seen->view.src, kIntercept);
    EXPECT_EQ(seen->view.dst_port, sport - 1);
    EXPECT_EQ(seen->message.header.id, 7);
    EXPECT_EQ(seen->message.header.rcode, c.rcode);
    EXPECT_EQ(seen->message.header.tc, c.tc);
    EXPECT_LE(seen->view.payload.size(), c.edns ? std::size_t{*c.edns} : 512u);
    ASSERT_EQ(seen->message.questions.size(), 1u);
    const auto got = addresses(seen->message);
    for (const auto& a : got) EXPECT_NE(a, "127.0.0.1");
    if (c.at_least_addresses)
      EXPECT_GE(got.size(), c.at_least_addresses);
    else
      EXPECT_EQ(got, c.kept_addresses);
    const LdnsText theirs(seen->view.payload);
    ASSERT_EQ(theirs.status, LDNS_STATUS_OK) << ldns_get_errorstr_by_id(theirs.status);
    for (const auto& text : c.names)
      EXPECT_NE(theirs.text.find(text), std::string::npos) << text << " in\n" << theirs.text;
  };
  for (const auto& c : cases()) check(c);
}

// TC and nothing after it, not even the question: the client is told to ask again over TCP.
TEST_F(AnswerRewrite, TruncatedAnswerWithoutItsQuestionTellsTheClientToRetry) {
  const auto [port, id] = ask(std::nullopt, 7000);
  Wire w;
  w.u16(id);
  w.u16(0x8380);  // QR, TC, RD, RA
  for (int i = 0; i < 4; ++i) w.u16(0);
  auto outcome = cell.decap_correlate(udp(kRouter, 5353, kSource, port, w.b), now);
  auto* deliver = std::get_if<ic::Deliver>(&outcome);
  ASSERT_TRUE(deliver);
  const auto seen = parse_packet(deliver->packet);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->message.header.tc);
  EXPECT_EQ(seen->message.header.id, 7);
  EXPECT_EQ(seen->message.questions, query_msg(7, "a.corp.example").questions);
  EXPECT_TRUE(seen->message.answers.empty());
  EXPECT_EQ(cell.pending(port), nullptr);
}

// The router's reply to this very query (its id, a response) with no question in it, only an
// error (with its EDNS record or without) or nothing at all: the client hears at once, with its own question, the router's error
// where it gave one, else SERVFAIL. (A reply naming another question is not taken as this one's.)
TEST_F(AnswerRewrite, ReplyWithoutTheQuestionAskedEndsTheQueryAtOnce) {
  const struct {
    const char* what;
    std::function<void(Wire&, std::uint16_t)> write;
    std::uint8_t rcode;
  } cases[] = {
      {"a format error without its question",
       [](Wire& w, std::uint16_t id) {
         w.u16(id), w.u16(0x8181);
         for (int i = 0; i < 4; ++i) w.u16(0);
       },
       dns::rcode::kFormErr},
      {"a refusal without its question",
       [](Wire& w, std::uint16_t id) {
         w.u16(id), w.u16(0x8185);
         for (int i = 0; i < 4; ++i) w.u16(0);
       },
       dns::rcode::kRefused},
      {"a format error with only its EDNS record",
       [](Wire& w, std::uint16_t id) {
         w.u16(id), w.u16(0x8181);
         for (int i = 0; i < 4; ++i) w.u16(0);
         w.u8(0), w.u16(dns::type::kOpt), w.u16(1232), w.u32(0), w.u16(0);
         w.counts[3] = 1;
       },
       dns::rcode::kFormErr},
      {"nothing at all",
       [](Wire& w, std::uint16_t id) {
         w.u16(id), w.u16(0x8180);
         for (int i = 0; i < 4; ++i) w.u16(0);
       },
       dns::rcode::kServFail},
  };
  std::uint16_t sport = 7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [port, id] = ask(std::nullopt, sport++);
    ASSERT_NE(port, 0);
    Wire w;
    c.write(w, id);
    auto outcome = cell.decap_correlate(udp(kRouter, 5353, kSource, port, w.finish()), now);
    auto* deliver = std::get_if<ic::Deliver>(&outcome);
    ASSERT_TRUE(deliver) << "the client waits for an answer that will not come";
    const auto seen = parse_packet(deliver->packet);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->view.dst_port, sport - 1);
    EXPECT_EQ(seen->message.header.id, 7);
    EXPECT_EQ(seen->message.header.rcode, c.rcode);
    EXPECT_EQ(seen->message.questions, query_msg(7, "a.corp.example").questions);
    EXPECT_TRUE(seen->message.answers.empty());
    EXPECT_EQ(cell.pending(port), nullptr);
  }
  // Another id is not this query's reply: the query still waits for its own.
  const auto [port, id] = ask(std::nullopt, sport++);
  Wire w;
  w.u16(static_cast<std::uint16_t>(id + 1)), w.u16(0x8181);
  for (int i = 0; i < 4; ++i) w.u16(0);
  EXPECT_TRUE(std::holds_alternative<ic::Consumed>(
      cell.decap_correlate(udp(kRouter, 5353, kSource, port, w.finish()), now)));
  EXPECT_NE(cell.pending(port), nullptr);
}

// The router's DNS port closed: the ICMP port unreachable its host sends back, quoting the
// forwarded query, ends the query at once with SERVFAIL; one from another host, about another
// port, or after the answer came, changes nothing.
TEST_F(AnswerRewrite, PortUnreachableFromTheRouterEndsTheQueryAtOnce) {
  const auto unreachable = [](const Ipv4& from, std::uint16_t sport, std::uint8_t code = 3,
                              const Ipv4& server = kRouter, std::uint16_t dport = 5353) {
    Bytes quoted = udp(kSource, sport, server, dport, Bytes(30, 0));
    quoted.resize(28);  // its IPv4 header and the first 8 bytes of its UDP
    Bytes icmp = {3, code, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    Bytes p = {0x45, 0, 0, static_cast<std::uint8_t>(20 + icmp.size()), 0, 0, 0, 0, 64, 1, 0, 0};
    p.insert(p.end(), from.begin(), from.end());
    p.insert(p.end(), kSource.begin(), kSource.end());
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  };
  const auto [port, id] = ask(std::nullopt, 7100);
  (void)id;
  const struct {
    const char* what;
    Bytes packet;
  } ignored[] = {
      {"from another host", unreachable({100, 64, 0, 99}, port)},
      {"about another port", unreachable(kRouter, static_cast<std::uint16_t>(port + 1))},
      {"about another server", unreachable(kRouter, port, 3, {100, 64, 0, 11})},
      {"about another service", unreachable(kRouter, port, 3, kRouter, 53)},
      {"a host unreachable", unreachable(kRouter, port, 1)},
      {"administratively prohibited", unreachable(kRouter, port, 13)},
  };
  for (const auto& row : ignored) {
    SCOPED_TRACE(row.what);
    // Not the interceptor's: it goes on as it came, to whatever program it may concern.
    EXPECT_TRUE(std::holds_alternative<ic::NotOurs>(cell.decap_correlate(row.packet, now)));
    EXPECT_NE(cell.pending(port), nullptr);
  }
  auto outcome = cell.decap_correlate(unreachable(kRouter, port), now);
  auto* deliver = std::get_if<ic::Deliver>(&outcome);
  ASSERT_TRUE(deliver);
  const auto seen = parse_packet(deliver->packet);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->message.header.rcode, dns::rcode::kServFail);
  EXPECT_EQ(seen->message.header.id, 7);
  EXPECT_EQ(cell.pending(port), nullptr);

  // After the answer came, it changes nothing: the held answer is still released.
  const auto [held, held_id] = ask(std::nullopt, 7102);
  Wire w;
  w.start(held_id);
  w.a(0, kQuestionName, kRouted);
  ASSERT_TRUE(std::holds_alternative<ic::Resolved>(
      cell.decap_correlate(udp(kRouter, 5353, kSource, held, w.finish()), now)));
  EXPECT_TRUE(std::holds_alternative<ic::NotOurs>(
      cell.decap_correlate(unreachable(kRouter, held), now)));
  EXPECT_TRUE(cell.commit_release(held));
}

}  // namespace answer_rewrite_test
