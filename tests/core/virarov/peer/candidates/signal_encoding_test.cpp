#include "core/virarov/peer/candidates/signal_encoding.h"

#include <gtest/gtest.h>

namespace orvane::raroder {
namespace {

SocketAddress sa(std::string_view s) {
  return *SocketAddress::parse(s);
}

constexpr std::string_view kLine = "1467250027 1 udp 2122260223 192.0.2.10 51820 typ host";

TEST(CandidateText, PrefixesAndWhiteSpaceDoNotMatter) {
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
    EXPECT_EQ(encode_peer_candidate(*c), kLine);
  }
}

TEST(CandidateText, StripRemovesEachPrefixOnceAndInOrder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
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

TEST(CandidateText, UndecodableCandidateCarriesInputAndReason) {
  auto r = decode_peer_candidate("a=candidate:1 1 udp x 1.2.3.4 5 typ host");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SignalEncodingError::Kind::InvalidCandidate);
  EXPECT_EQ(r.error().text(),
            "invalid candidate payload: a=candidate:1 1 udp x 1.2.3.4 5 typ host: bad candidate: "
            "invalid priority");
  EXPECT_EQ(r.error().redacted(), "invalid candidate payload: [redacted]");
}

TEST(CandidateText, HostCandidateAddressRules) {
  for (const char* bad : {"0.0.0.0:1", "255.255.255.255:1", "169.254.1.1:1", "239.1.1.1:1",
                          "224.0.0.1:1", "[::]:1", "[ff02::1]:1"}) {
    auto r = host_candidate(sa(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), SignalEncodingError::Kind::InvalidCandidate);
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
}

TEST(CandidateText, RelatedAddressOfPeerLines) {
  using K = RelatedAddr::Kind;
  struct Case {
    std::string_view line;
    RelatedAddr want;
  };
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
  EXPECT_TRUE(validate_credential_field(std::string(5000, 'x')));
}

}  // namespace
}  // namespace orvane::raroder
