/*
 * Exercises the text form of ICE candidates in both directions, then the priorities and
 * foundations of candidates built in code. Tables of attribute strings go through parse_candidate:
 * accepted ones are printed again and compared with the expected text, refused ones must yield no
 * candidate. The later tests build candidates from literal addresses and mainly compare them with
 * one another, so they pin order and equality more than exact values. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/ice/candidate.h"

namespace ice {
namespace {

// Dereferences the parse result without checking it, so pass only literals that are sure to parse.
// An IPv6 address needs brackets around it to set off the port, as in "[fd00::1]:5".
SocketAddress sock_addr(std::string_view s) {
  return *SocketAddress::parse(s);
}

TEST(IceCandidate, ParsesAndPrintsTheAttribute) {
  struct Case {
    std::string in;
    std::string out;  // empty: same as in
  };
  // Rows with a second string show what printing normalises: "UDP" becomes "udp", unknown
  // extensions such as "generation 0" disappear, and doubled or trailing spaces collapse. Known
  // extensions (tcptype, ufrag) survive the round trip.
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", ""},
      {"candidate:abc+/ 1 UDP 1694498815 203.0.113.5 40000 typ srflx raddr 10.0.0.1 rport 5000",
       "candidate:abc+/ 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 10.0.0.1 rport 5000"},
      {"candidate:extra-srflx-wg 1 udp 99999999 203.0.113.5 51820 typ srflx raddr 10.0.0.1 rport "
       "51820",
       ""},
      {"candidate:9 1 udp 16777215 2001:db8::5 3478 typ relay raddr :: rport 0", ""},
      {"candidate:7 1 tcp 1 10.0.0.1 9 typ host tcptype active", ""},
      {"candidate:7 1 udp 1 10.0.0.1 9 typ prflx ufrag abcd", ""},
      {"candidate:3 1 udp 5 10.0.0.1 9 typ host generation 0 network-id 1",
       "candidate:3 1 udp 5 10.0.0.1 9 typ host"},
      {"candidate:3  1 udp 5 10.0.0.1 9 typ host ", "candidate:3 1 udp 5 10.0.0.1 9 typ host"},
  };
  for (const auto& c : cases) {
    auto cand = parse_candidate(c.in);
    // Must be an ASSERT, since the next line dereferences cand. The streamed message is evaluated
    // only when the check fails, so error() is called only when there is an error to read.
    ASSERT_TRUE(cand) << c.in << ": " << cand.error().text();
    EXPECT_EQ(print_candidate(*cand), c.out.empty() ? c.in : c.out);
  }
}

TEST(IceCandidate, RefusesMalformedAttributes) {
  // Each row departs from an acceptable line mostly in one place, so a refusal points at one rule.
  // Several sit just past a limit: 4294967296 is 2^32, one more than a 32-bit priority can hold,
  // and 65536 is one more than a 16-bit port.
  const char* bad[] = {
      "1 1 udp 1 10.0.0.1 9 typ host",                           // no prefix
      "candidate:1 1 udp 1 10.0.0.1 9 typ",                      // no type
      "candidate:1 1 udp 1 10.0.0.1 9 type host",                // not "typ"
      "candidate:1 0 udp 1 10.0.0.1 9 typ host",                 // component 0
      "candidate:1 257 udp 1 10.0.0.1 9 typ host",               // component too big
      "candidate:1 1 sctp 1 10.0.0.1 9 typ host",                // transport
      "candidate:1 1 udp 4294967296 10.0.0.1 9 typ host",        // priority overflow
      "candidate:1 1 udp -1 10.0.0.1 9 typ host",                // sign
      "candidate:1 1 udp 1 host.example 9 typ host",             // name, not an address
      "candidate:1 1 udp 1 10.0.0.1 65536 typ host",             // port
      "candidate:1 1 udp 1 10.0.0.1 9 typ nat",                  // unknown type
      "candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 1.2.3.4",  // raddr without rport
      "candidate:1 1 udp 1 10.0.0.1 9 typ srflx rport 5",        // rport without raddr
      "candidate:1 1 udp 1 10.0.0.1 9 typ host tcptype sideways",
      "candidate:1 1 udp 1 10.0.0.1 9 typ host raddr 1.1.1.1 rport 1 raddr 1.1.1.1 rport 1",
      "candidate:123456789012345678901234567890123 1 udp 1 10.0.0.1 9 typ host",  // 33 chars
      "candidate:",
  };
  for (const char* b : bad) EXPECT_FALSE(parse_candidate(b)) << b;
  // Everything up to "typ host" has an acceptable shape, so the refusal comes from the
  // 2000-character tail.
  EXPECT_FALSE(
      parse_candidate("candidate:1 1 udp 1 10.0.0.1 9 typ host " + std::string(2000, 'x')));
}

// Foundations are ice-chars (and the "-" of this system's own "extra-srflx-wg"), a ufrag is
// ice-chars, and no field carries a control character: what parses prints back unchanged.
TEST(IceCandidate, FieldCharactersAreChecked) {
  using namespace std::string_literals;
  // A complete candidate by itself, so when a row appends something to it, the appended part is
  // what decides the outcome.
  const std::string head = "candidate:1 1 udp 1 192.0.2.1 9 typ host";
  // The s suffix matters for rows with an embedded \0: it builds the string from the literal's
  // full length. A plain literal would end at the zero byte, and the parser would never see "junk"
  // or "cd".
  const std::string bad[] = {
      "candidate:a=3 1 udp 1 192.0.2.1 9 typ host"s,
      "candidate:candidate:3 1 udp 1 192.0.2.1 9 typ host"s,
      "candidate:f.1 1 udp 1 192.0.2.1 9 typ host"s,
      "candidate:f_1 1 udp 1 192.0.2.1 9 typ host"s,
      "candidate:\xc3\xa9 1 udp 1 192.0.2.1 9 typ host"s,
      "candidate:1\x7f 1 udp 1 192.0.2.1 9 typ host"s,
      "candidate:1 1 udp 1 192.0.2.1\0junk 9 typ host"s,
      "candidate:1 1 udp 1 192.0.2.1 9\r typ host"s,
      head + " ufrag ab\0cd"s,
      head + " ufrag abcd\r"s,
      head + " ufrag ab\ncd"s,
      head + " ufrag ab-cd"s,
      head + " ufrag ab:cd"s,
      head + " ufrag ab=cd"s,
      head + " ufrag " + std::string(257, 'u'),
      head + " generation 0\r"s,
      head + " network-id \x01"s,
      head + " x\x0b y"s,
  };
  // PrintToString escapes control bytes, so a failure message shows which row it was instead of
  // writing a raw \r or zero byte to the terminal.
  for (const auto& b : bad) EXPECT_FALSE(parse_candidate(b)) << testing::PrintToString(b);

  // The 256-character ufrag is the longest accepted here; the table above refuses 257, so the two
  // rows fix the limit from both sides.
  const std::string good[] = {
      "candidate:extra-srflx-wg 1 udp 99999999 203.0.113.5 51820 typ srflx raddr 192.0.2.1 "
      "rport 51820",
      "candidate:aZ09+/ 1 udp 1 192.0.2.1 9 typ host ufrag aZ09+/",
      head + " ufrag " + std::string(256, 'u'),
  };
  for (const auto& g : good) {
    auto c = parse_candidate(g);
    ASSERT_TRUE(c) << g << ": " << c.error().text();
    EXPECT_EQ(print_candidate(*c), g);
  }
  // Unknown extensions are skipped, and may carry bytes above 0x7F.
  EXPECT_TRUE(parse_candidate(head + " label caf\xc3\xa9"s));
}

// The expected order is IPv6 host, IPv4 host, server reflexive, relayed. The checks on single
// bytes then tie the numbers to the layout of RFC 8445: type preference in the top byte, local
// preference in the middle two, and 256 minus the component in the lowest.
TEST(IceCandidate, BuiltCandidatesRankByKindAndFamily) {
  auto host4 = Candidate::host(sock_addr("10.0.0.1:5"));
  auto host6 = Candidate::host(sock_addr("[fd00::1]:5"));
  auto srflx = Candidate::server_reflexive(sock_addr("203.0.113.1:7"), sock_addr("10.0.0.1:5"));
  auto relay = Candidate::relayed(sock_addr("198.51.100.1:9"));
  EXPECT_GT(host6.priority, host4.priority);
  EXPECT_GT(host4.priority, srflx.priority);
  EXPECT_GT(srflx.priority, relay.priority);
  // The first argument of server_reflexive is the address seen from outside, the second the local
  // one. The local one ends up both as the base and as the related address, which is printed as
  // raddr and rport.
  EXPECT_EQ(srflx.related, sock_addr("10.0.0.1:5"));
  EXPECT_EQ(srflx.base, sock_addr("10.0.0.1:5"));
  // Shifting by 24 drops the local preference and the component, leaving the type preference: 126
  // for host here, and 0 for relayed below.
  EXPECT_EQ(host4.priority >> 24, 126u);
  EXPECT_EQ(relay.priority >> 24, 0u);
  // Component 1 gives 256 - 1 = 255.
  EXPECT_EQ(host4.priority & 0xFF, 255u);
  // Same kind and base address give one foundation, another base another.
  EXPECT_EQ(host4.foundation, Candidate::host(sock_addr("10.0.0.1:6")).foundation);
  EXPECT_NE(host4.foundation, Candidate::host(sock_addr("10.0.0.2:5")).foundation);
  // A generated foundation must also satisfy the parser's limits on characters and length, or a
  // peer using the same parser would refuse our own candidate.
  EXPECT_TRUE(parse_candidate(print_candidate(srflx)));
}

// RFC 8445 5.1.1.3: the STUN or TURN server a candidate came from takes part in its foundation.
TEST(IceCandidate, FoundationsTellServersApart) {
  const auto base = sock_addr("192.0.2.1:5");
  const auto stun1 = *IpAddress::parse("198.51.100.1");
  const auto stun2 = *IpAddress::parse("198.51.100.2");
  const auto stun6 = *IpAddress::parse("2001:db8::1");
  // Holds the kind, base and outside address fixed, so a difference between two results can come
  // only from the server.
  const auto srflx = [&](std::optional<IpAddress> server) {
    return Candidate::server_reflexive(sock_addr("203.0.113.1:7"), base, server).foundation;
  };
  EXPECT_EQ(srflx(stun1), srflx(stun1));
  EXPECT_EQ(srflx(stun1),
            Candidate::server_reflexive(sock_addr("203.0.113.9:8"), base, stun1).foundation);
  EXPECT_NE(srflx(stun1), srflx(stun2));
  EXPECT_NE(srflx(stun1), srflx(stun6));
  EXPECT_NE(srflx(stun1), srflx(std::nullopt));
  // The relayed address is the same on both sides, so only the server can separate these two.
  EXPECT_NE(Candidate::relayed(sock_addr("203.0.113.1:7"), stun1).foundation,
            Candidate::relayed(sock_addr("203.0.113.1:7"), stun2).foundation);
  // Without a server the foundation is what it always was, so peers see no change.
  EXPECT_EQ(srflx(std::nullopt),
            compute_foundation(CandidateKind::ServerReflexive, base.ip, "udp"));
}

}  // namespace
}  // namespace ice
