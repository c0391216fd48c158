/*
 * Gives decode_host_dns resolver file texts, links and default routes built in memory, and checks
 * the servers, network key or failure that come back. Small builders make the link and route
 * facts, string constants hold the file texts, and one table pairs combinations of them with the
 * expected result. A second test pins error texts and log tokens.
 */
#include "host/dns/host_dns_reader.h"

#include <gtest/gtest.h>

namespace {

using orvane::host::decode_host_dns;
using orvane::host::HostDNSError;
using orvane::host::HostDNSFacts;
using orvane::host::LinkFact;
using orvane::host::LinkFacts;
using orvane::host::LinkKind;
using orvane::host::ResolvConfWriter;

LinkFact link(std::uint32_t index, std::string name, LinkKind kind, bool running = true) {
  LinkFact l;
  l.index = index;
  l.name = std::move(name);
  l.kind = kind;
  l.up = running;
  l.running = running;
  l.ipv4 = {"198.18." + std::to_string(index) + ".1"};
  l.ipv6 = {"2001:db8::" + std::to_string(index)};
  return l;
}

// Each default is an address family and a link index, not a position in the list: {AF_INET6, 2}
// goes out through wlan2 even where that is the sole link.
LinkFacts links(std::vector<LinkFact> all, std::vector<std::pair<int, std::uint32_t>> defaults) {
  LinkFacts facts;
  facts.links = std::move(all);
  for (auto [family, oif] : defaults) facts.default_routes.push_back({family, oif, 0});
  return facts;
}

const std::string kHost = "# host\nnameserver 198.18.0.53\n  nameserver\t2001:db8::53 # v6\n"
                          "nameservers 1.2.3.4\noptions edns0\nnameserver fe80::1%eth0\n";
const std::vector<std::string> kHostServers = {"198.18.0.53", "2001:db8::53", "fe80::1%eth0"};
const std::string kMarked = std::string(ResolvConfWriter::kMarker) + "\nnameserver 100.64.0.53\n";
const std::string kStub = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
const std::string kUpstream = "nameserver 198.18.7.7\nnameserver 198.18.7.8\n";

// Failure rows stop after the failure, which leaves addresses and key empty; an unset failure
// means success.
struct Case {
  const char* name;
  std::optional<std::string> resolv_conf;
  std::optional<std::string> saved;
  std::optional<std::string> upstream;
  LinkFacts links;
  std::optional<HostDNSError> failure;
  std::vector<std::string> addresses;
  std::string key;
};

TEST(HostDnsReader, DecodesFileTextAndRouteFacts) {
  const auto eth1 = link(1, "eth1", LinkKind::wired);
  const auto wlan2 = link(2, "wlan2", LinkKind::wifi);
  const auto tun3 = link(3, "orvane0", LinkKind::other);
  const auto rmnet4 = link(4, "rmnet4", LinkKind::cellular);
  // Only IPv4 is taken away and 2001:db8::5 stays: an IPv4 default route needs an IPv4 address on
  // its link.
  auto bare = link(5, "eth5", LinkKind::wired);
  bare.ipv4.clear();
  const std::string key1 = "IPv4:eth1:eth1:198.18.1.1";
  // A file without nameservers is a success with no addresses; the empty error is for a missing or
  // unusable default route. The oversized text is one long comment line, so its size alone must
  // make it unreadable.
  const std::vector<Case> cases = {
      {"host file, wired", kHost, {}, {}, links({eth1}, {{AF_INET, 1}}), {}, kHostServers, key1},
      {"both families, one link", kHost, {}, {}, links({eth1}, {{AF_INET, 1}, {AF_INET6, 1}}), {},
       kHostServers, key1 + "|IPv6:eth1:eth1:2001:db8::1"},
      {"IPv6 only, wifi", kHost, {}, {}, links({wlan2}, {{AF_INET6, 2}}), {}, kHostServers,
       "IPv6:wlan2:wlan2:2001:db8::2"},
      {"two default routes on one link", kHost, {}, {}, links({eth1}, {{AF_INET, 1}, {AF_INET, 1}}),
       {}, kHostServers, key1},
      {"tunnel file in place: the saved host file", kMarked, kHost, {},
       links({eth1}, {{AF_INET, 1}}), {}, kHostServers, key1},
      {"resolved stub: its upstream file", kStub, {}, kUpstream, links({eth1}, {{AF_INET, 1}}), {},
       {"198.18.7.7", "198.18.7.8"}, key1},
      {"tunnel file over the stub", kMarked, kStub, kUpstream, links({eth1}, {{AF_INET, 1}}), {},
       {"198.18.7.7", "198.18.7.8"}, key1},
      {"no nameservers", "search x\n", {}, {}, links({eth1}, {{AF_INET, 1}}), {}, {}, key1},
      {"no default route", kHost, {}, {}, links({eth1}, {}), HostDNSError::empty},
      {"default route on a link that does not run", kHost, {}, {},
       links({link(1, "eth1", LinkKind::wired, false)}, {{AF_INET, 1}}), HostDNSError::empty},
      {"two uplinks", kHost, {}, {}, links({eth1, wlan2}, {{AF_INET, 1}, {AF_INET, 2}}),
       HostDNSError::ambiguous},
      {"families disagree", kHost, {}, {}, links({eth1, wlan2}, {{AF_INET, 1}, {AF_INET6, 2}}),
       HostDNSError::ambiguous},
      {"tunnel link", kHost, {}, {}, links({tun3}, {{AF_INET, 3}}), HostDNSError::ambiguous},
      {"cellular link", kHost, {}, {}, links({rmnet4}, {{AF_INET, 4}}), HostDNSError::ambiguous},
      {"primary link without an address", kHost, {}, {}, links({bare}, {{AF_INET, 5}}),
       HostDNSError::unreadable},
      {"no resolver file", {}, {}, {}, links({eth1}, {{AF_INET, 1}}), HostDNSError::unreadable},
      {"tunnel file without the saved copy", kMarked, {}, {}, links({eth1}, {{AF_INET, 1}}),
       HostDNSError::unreadable},
      {"stub without resolved's upstream file", kStub, {}, {}, links({eth1}, {{AF_INET, 1}}),
       HostDNSError::unreadable},
      {"oversized file", std::string(70000, '#'), {}, {}, links({eth1}, {{AF_INET, 1}}),
       HostDNSError::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = decode_host_dns(HostDNSFacts{c.resolv_conf, c.saved, c.upstream, c.links});
    EXPECT_EQ(snapshot.failure, c.failure);
    EXPECT_EQ(snapshot.addresses, c.addresses);
    EXPECT_EQ(snapshot.network_key, c.failure ? "" : c.key);
  }
}

TEST(HostDnsReader, ErrorTextsRoundTripAndCarryTheirTokens) {
  for (auto e : {HostDNSError::unreadable, HostDNSError::empty, HostDNSError::unsupported,
                 HostDNSError::tunnel, HostDNSError::ambiguous, HostDNSError::transitioning})
    EXPECT_EQ(orvane::host::host_dns_error_from_text(orvane::host::text(e)), e);
  EXPECT_EQ(orvane::host::log_token(HostDNSError::tunnel), "tunnel-overlap");
  EXPECT_EQ(orvane::host::log_token(HostDNSError::ambiguous), "ambiguous-service");
  // A text that belongs to no error gives an empty result, not some default error.
  EXPECT_FALSE(orvane::host::host_dns_error_from_text("Network DNS is unavailable"));
}

}  // namespace
