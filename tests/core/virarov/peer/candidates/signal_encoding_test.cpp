/*
 * Checks how ICE candidate lines and ufrag:pwd credentials turn from signalling text into values
 * and back. A peer's line has its prefix stripped, is decoded and then encoded again, and the
 * tests compare both the values and the resulting text. Candidates built locally from socket
 * addresses are checked for the addresses they accept and for what enters their foundation. Errors
 * carry two texts: a full one with the input and the reason, and a redacted one without them. The
 * tests share just sa() and kLine, neither of which holds changing state, so their order does not
 * matter.
 */
#include "core/virarov/peer/candidates/signal_encoding.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace orvane::virarov::peer::tunnel {
namespace {

// The parse result is dereferenced unchecked, so the literal has to be a valid address with a
// port, and IPv6 needs brackets as in "[::1]:1".
SocketAddress sa(std::string_view s) {
  return *SocketAddress::parse(s);
}

// Already in the form the encoder writes: no prefix, single spaces, lower-case transport. The
// tests rely on this when they expect encoding to give back exactly this text.
constexpr std::string_view kLine = "1467250027 1 udp 2122260223 192.0.2.10 51820 typ host";

TEST(CandidateText, PrefixesAndWhiteSpaceDoNotMatter) {
  // The last form has white space in three places: before the prefix, between the prefix and the
  // foundation, and at the end of the line.
  const std::string forms[] = {
      std::string(kLine),
      "candidate:" + std::string(kLine),
      "a=candidate:" + std::string(kLine),
      "  \t a=candidate: " + std::string(kLine) + " \r\n",
  };
  auto expected = decode_peer_candidate(kLine);
  ASSERT_TRUE(expected);
  for (const auto& f : forms) {
    auto c = decode_peer_candidate(f);
    ASSERT_TRUE(c) << f;
    EXPECT_EQ(*c, *expected) << f;
    // The prefix and the white space leave no trace in the decoded value, so the four forms encode
    // to the same bare line.
    EXPECT_EQ(encode_peer_candidate(*c), kLine);
  }
}

TEST(CandidateText, StripRemovesEachPrefixOnceAndInOrder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // "a=" is tried first and "candidate:" second, once each and with exact case. So "candidate:a=x"
  // loses "candidate:" and keeps "a=x", because the turn of "a=" has already passed. A lone "a" is
  // too short to be a prefix, and blank input trims to an empty view.
  const Case cases[] = {
      {"a=candidate:x", "x"},
      {"candidate:x", "x"},
      {"candidate:a=x", "a=x"},
      {"a=a=x", "a=x"},
      {"candidate:candidate:x", "candidate:x"},
      {"A=candidate:x", "A=candidate:x"},
      {"a=", ""},
      {"a", "a"},
      {"  ", ""},
      {"Candidate:x", "Candidate:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_candidate_prefix(c.in), c.out) << c.in;
}

// A prefix comes off once: a second "a=" or "candidate:" is a foundation, and an invalid one,
// not a prefix to eat ("a=a=3 ..." once decoded to foundation "a=3", which re-encoded to "3").
TEST(CandidateText, RepeatedPrefixesAreNotFoundations) {
  const std::string line(kLine);
  // For example, "a=candidate:a=" in front of the line strips to "a=1467250027 1 udp ...", and the
  // "=" left in the foundation makes the decoder refuse it. The "candidate:" repeats fail likewise
  // on the ":".
  for (const std::string& text :
       {"a=a=" + line, "a=a=candidate:" + line, "candidate:candidate:" + line,
        "a=candidate:a=" + line, "a=candidate:candidate:" + line,
        "candidate:a=candidate:" + line}) {
    EXPECT_FALSE(decode_peer_candidate(text)) << text;
  }
  // The same line with one of each prefix decodes, which shows that the refusals above come from
  // the repetition.
  EXPECT_TRUE(decode_peer_candidate("a=candidate:" + line));
}

// decode(encode(x)) == x for every candidate that decodes: a table of edge forms, then random
// lines built from valid and hostile pieces.
TEST(CandidateText, EveryDecodedCandidateSurvivesEncoding) {
  // Input that does not decode is skipped silently, so callers that expect acceptance must check
  // it themselves. A failing ASSERT leaves just this lambda, not the test. PrintToString escapes
  // control characters and NUL, which keeps failure messages readable for the hostile lines.
  const auto round_trips = [](std::string_view text) {
    auto first = decode_peer_candidate(text);
    if (!first) return;
    const std::string wire = encode_peer_candidate(*first);
    auto second = decode_peer_candidate(wire);
    ASSERT_TRUE(second) << testing::PrintToString(std::string(text)) << " -> " << wire;
    EXPECT_EQ(*second, *first) << testing::PrintToString(std::string(text)) << " -> " << wire;
    EXPECT_EQ(encode_peer_candidate(*second), wire);
  };
  // Leading zeros, an upper-case transport, a long IPv6 spelling and tabs mean the encoded text
  // may differ from the entry. That is why the round trip compares decoded values, and encoded
  // text with encoded text, but not with the input.
  const char* table[] = {
      "a=candidate:1 1 UDP 007 192.0.2.1 00080 typ host",
      "extra-srflx-wg 1 udp 99999999 203.0.113.5 51820 typ srflx raddr 192.0.2.1 rport 51820",
      "9 1 udp 1 ::ffff:192.0.2.1 9 typ relay raddr 0:0:0:0:0:0:0:1 rport 0",
      "9 256 tcp 4294967295 ::1:2:3:4:5:6:7 65535 typ prflx tcptype so ufrag +/+/",
      "3 1 udp 5 192.0.2.1 9 typ host generation 0 network-id 1 network-cost 10",
      "3\t1\tudp\t5\t192.0.2.1\t9\ttyp\thost",
  };
  for (const char* t : table) {
    ASSERT_TRUE(decode_peer_candidate(t)) << t;
    round_trips(t);
  }

  using namespace std::string_view_literals;
  // The fixed seed repeats the same lines from run to run of one build. Another compiler or
  // standard library may produce different ones, since neither the distribution's algorithm nor
  // the evaluation order of the + operands below is fixed by the standard.
  std::mt19937 rng(20240611);
  const auto pick = [&rng](const auto& options) {
    // The distribution includes both bounds, hence the - 1. An empty array would wrap it round to
    // a huge index, so the tables must not be empty.
    return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(rng)];
  };
  const std::string_view prefixes[] = {"", "a=", "candidate:", "a=candidate:", " \t", "a=a="};
  // Some pieces form a prefix together with the one before them: "a=" followed by "candidate:1" is
  // the same text as "a=candidate:" followed by "1", and is valid.
  const std::string_view foundations[] = {"1",  "abc+/",       "extra-srflx-wg", "a=3", "x:y",
                                          "Z9", "candidate:1", "\x01",           "f\r"};
  const std::string_view components[] = {"1", "2", "256", "0", "01"};
  const std::string_view transports[] = {"udp", "UDP", "tcp", "Udp"};
  const std::string_view priorities[] = {"1", "2130706431", "4294967295", "0", "0001"};
  const std::string_view addresses[] = {
      "192.0.2.1", "2001:db8::1", "::", "0.0.0.0", "::ffff:1.2.3.4", "fe80::1"};
  const std::string_view ports[] = {"0", "9", "65535", "051820"};
  const std::string_view kinds[] = {"host", "srflx", "prflx", "relay"};
  // The sv suffix keeps the bytes after the embedded NUL; a plain literal converted to string_view
  // would end at it. The same goes for the NUL in tails, which would otherwise be an empty string.
  const std::string_view extensions[] = {
      "",
      " raddr 192.0.2.9 rport 5000",
      " raddr :: rport 0",
      " tcptype active",
      " ufrag abcd",
      " ufrag ab\rcd",
      " ufrag ab\0cd"sv,
      " ufrag \n",
      " ufrag a-b",
      " generation 0",
      " label caf\xc3\xa9",
      " key \x7f",
      " ufrag",
  };
  const std::string_view tails[] = {"", " ", "\r\n", "\n", "\0"sv};
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = std::string(pick(prefixes)) + std::string(pick(foundations)) + " " +
                       std::string(pick(components)) + " " + std::string(pick(transports)) + " " +
                       std::string(pick(priorities)) + " " + std::string(pick(addresses)) + " " +
                       std::string(pick(ports)) + " typ " + std::string(pick(kinds));
    // Up to three extensions are drawn with repetition, so a line can carry the same key twice,
    // such as two raddr entries.
    for (int e = std::uniform_int_distribution<int>(0, 3)(rng); e > 0; --e)
      text += std::string(pick(extensions));
    text += std::string(pick(tails));
    accepted += decode_peer_candidate(text).has_value();
    round_trips(text);
  }
  EXPECT_GT(accepted, 100);  // the loop must exercise accepted candidates, not only refusals
}

TEST(CandidateText, UndecodableCandidateCarriesInputAndReason) {
  auto r = decode_peer_candidate("a=candidate:1 1 udp x 1.2.3.4 5 typ host");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SignalEncodingError::Kind::InvalidCandidate);
  // The text is built in layers: the kind of failure, the input exactly as received with its
  // prefix, then the reason from the candidate parser.
  EXPECT_EQ(r.error().text(),
            "invalid candidate payload: a=candidate:1 1 udp x 1.2.3.4 5 typ host: bad candidate: "
            "invalid priority");
  // The redacted form drops the reason as well as the input.
  EXPECT_EQ(r.error().redacted(), "invalid candidate payload: [redacted]");
}

TEST(CandidateText, HostCandidateAddressRules) {
  // The unspecified, broadcast, multicast and IPv4 link-local addresses are refused. Loopback
  // passes, and so does IPv6 link-local fe80::1, unlike its IPv4 counterpart 169.254.1.1.
  for (const char* bad : {"0.0.0.0:1", "255.255.255.255:1", "169.254.1.1:1", "239.1.1.1:1",
                          "224.0.0.1:1", "[::]:1", "[ff02::1]:1"}) {
    auto r = host_candidate(sa(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), SignalEncodingError::Kind::InvalidCandidate);
    // rfind with position 0 can match at the start alone, so this is a prefix test; the address
    // that follows differs from case to case.
    EXPECT_EQ(r.error().text().rfind("invalid candidate payload: bad candidate: invalid ip ", 0),
              0u);
  }
  for (const char* good :
       {"127.0.0.1:1", "[::1]:1", "[fe80::1]:1", "10.0.0.1:51820", "240.0.0.1:1"}) {
    auto r = host_candidate(sa(good));
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(r->kind, ::ice::CandidateKind::Host);
    EXPECT_EQ(r->address, sa(good));
    EXPECT_EQ(r->base, sa(good));
    EXPECT_FALSE(r->related);
    EXPECT_EQ(r->transport, "udp");
  }
  EXPECT_EQ(host_candidate(sa("0.0.0.0:1")).error().text(),
            "invalid candidate payload: bad candidate: invalid ip 0.0.0.0");
}

TEST(CandidateText, ServerReflexiveCandidate) {
  // The first argument is the address seen from outside, the second the local base. The base is
  // also reported as the related address.
  auto ok = server_reflexive_candidate(sa("203.0.113.5:40000"), sa("10.0.0.1:51820"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, ::ice::CandidateKind::ServerReflexive);
  EXPECT_EQ(ok->related, sa("10.0.0.1:51820"));
  EXPECT_EQ(ok->base, sa("10.0.0.1:51820"));
  EXPECT_EQ(candidate_related_addr(*ok),
            (RelatedAddr{RelatedAddr::Kind::Addr, sa("10.0.0.1:51820")}));
  auto mixed = server_reflexive_candidate(sa("203.0.113.5:1"), sa("[fd00::1]:1"));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(),
            "invalid candidate payload: bad candidate: addr and base are different IP versions");
  EXPECT_FALSE(server_reflexive_candidate(sa("0.0.0.0:1"), sa("10.0.0.1:1")));
  // The STUN server that reported the address takes part in the foundation.
  const auto via = [&](const char* server) {
    return server_reflexive_candidate(sa("203.0.113.5:40000"), sa("10.0.0.1:51820"), sa(server))
        ->foundation;
  };
  EXPECT_NE(via("198.51.100.1:3478"), via("198.51.100.2:3478"));
  // The server's IP counts but its port does not: 3478 and 19302 on the same address give one
  // foundation.
  EXPECT_EQ(via("198.51.100.1:3478"), via("198.51.100.1:19302"));
  EXPECT_NE(via("198.51.100.1:3478"), ok->foundation);
}

TEST(CandidateText, RelatedAddressOfPeerLines) {
  using K = RelatedAddr::Kind;
  struct Case {
    std::string_view line;
    RelatedAddr want;
  };
  // The type is decisive first: a host line gives Host even with raddr and rport present. For the
  // other types, neither key means NoRelated and one without the other means Malformed. An
  // unspecified address or port 0 is well formed but names nothing, so it is NoRelated, while
  // 65536 does not fit a port and is Malformed.
  const Case cases[] = {
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr 192.0.2.1 rport 5000",
       {K::Addr, sa("192.0.2.1:5000")}},
      {"a=candidate:1 1 udp 1 203.0.113.5 7 typ srflx raddr 2001:db8::1 rport +5000",
       {K::Addr, sa("[2001:db8::1]:5000")}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr 0.0.0.0 rport 0", {K::NoRelated, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ relay raddr :: rport 9", {K::NoRelated, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr 192.0.2.1 rport 0", {K::NoRelated, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr 192.0.2.1", {K::Malformed, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr 192.0.2.1 rport", {K::Malformed, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx rport 5000", {K::Malformed, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr nothere rport 5000", {K::Malformed, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx raddr 192.0.2.1 rport 65536", {K::Malformed, {}}},
      {"1 1 udp 1 203.0.113.5 7 typ srflx", {K::NoRelated, {}}},
      {"1 1 udp 1 192.0.2.10 7 typ host", {K::Host, {}}},
      {"1 1 udp 1 192.0.2.10 7 typ host raddr 1.1.1.1 rport 1", {K::Host, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_peer_related_addr(c.line), c.want) << c.line;
}

TEST(CredentialText, DecodeAndValidate) {
  auto ok = decode_credential("ufragX:pw+d/with-chars");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ufrag, "ufragX");
  EXPECT_EQ(ok->pwd.reveal(), "pw+d/with-chars");
  EXPECT_EQ(encode_credential(*ok), "ufragX:pw+d/with-chars");

  using K = SignalEncodingError::Kind;
  struct Case {
    std::string_view in;
    K kind;
  };
  // The number of colons is judged before the fields: "" has none and is InvalidCredential, while
  // ":" has exactly one and fails for its empty fields. "a:b:c" is refused, not split at the first
  // colon.
  const Case cases[] = {
      {"nocolon", K::InvalidCredential},   {"a:b:c", K::InvalidCredential},
      {"", K::InvalidCredential},          {":pwd", K::EmptyCredentialField},
      {"ufrag:", K::EmptyCredentialField}, {":", K::EmptyCredentialField},
  };
  for (const auto& c : cases) {
    auto r = decode_credential(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind(), c.kind) << c.in;
  }
  auto whole = decode_credential("a:b:c");
  EXPECT_EQ(whole.error().text(), "invalid credential payload (expected ufrag:pwd): a:b:c");
  EXPECT_EQ(whole.error().redacted(),
            "invalid credential payload (expected ufrag:pwd): [redacted]");
  EXPECT_EQ(validate_credential_field("").error().text(), "empty ice credential field");
  EXPECT_EQ(validate_credential_field("a:b").error().text(),
            "ice credential field must not contain ':'");
  // Length is no ground for refusal here, even at 5000 characters.
  EXPECT_TRUE(validate_credential_field(std::string(5000, 'x')));
}

}  // namespace
}  // namespace orvane::virarov::peer::tunnel
