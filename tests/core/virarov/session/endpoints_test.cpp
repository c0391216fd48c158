/*
 * Checks how configured endpoint text becomes host and port pairs, a relay URL list or a signal
 * URL, and which text is refused. The parser tests run tables of inputs through one function each
 * and compare the whole optional result. The schemes differ in strictness: the https parser trims
 * spaces and drops a path, query or fragment, while the relay parser refuses a path or query and
 * STUN refuses a query. The tests share no state.
 */
#include "core/virarov/session/endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::virarov::session::connected {
namespace {

namespace nm = mgmt_client::network_map;

struct Case {
  const char* input;
  // No value means the parser must refuse the input.
  std::optional<HostPort> expected;
};

TEST(Endpoints, ManagementUrls) {
  // A missing port gives 443, but a bare colon is refused, so "host:" is not treated like "host".
  // IPv6 hosts need brackets and lose them in the result: "[2001:db8::1]:444" gives 2001:db8::1
  // and 444. Port 0 and 65536 lie just outside the accepted range, and a leading plus is allowed
  // only with digits after it.
  const Case cases[] = {
      {"  https://mgmt1:8443/api?x=1 \t", HostPort{"mgmt1", 8443}},
      {"https://mgmt1", HostPort{"mgmt1", 443}},
      {"https://[2001:db8::1]", HostPort{"2001:db8::1", 443}},
      {"https://[2001:db8::1]:444", HostPort{"2001:db8::1", 444}},
      {"https://host:+443", HostPort{"host", 443}},
      {"https://host#frag", HostPort{"host", 443}},
      {"https://2001:db8::1", std::nullopt},
      {"https://user@host", std::nullopt},
      {"https://host:0", std::nullopt},
      {"https://host:", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://[]", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://host:65536", std::nullopt},
      {"https://host:-1", std::nullopt},
      {"https://host:+", std::nullopt},
      {"HTTPS://host", std::nullopt},
      {"http://host", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(https_host_port(c.input), c.expected) << c.input;
}

TEST(Endpoints, StunAndRelayServers) {
  // STUN has no default port, so a host alone is refused, with or without brackets. Leading space
  // is refused here, unlike in the management URLs.
  const Case stun[] = {
      {"stun:stun1:3478", HostPort{"stun1", 3478}},
      {"stun:[2001:db8::2]:3478", HostPort{"2001:db8::2", 3478}},
      {"stun:stun1", std::nullopt},
      {"stun:[2001:db8::2]", std::nullopt},
      {"stun:stun1:3478?transport=udp", std::nullopt},
      {"stuns:stun1:5349", std::nullopt},
      {" stun:stun1:3478", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:u@stun1:3478", std::nullopt},
  };
  for (const auto& c : stun) EXPECT_EQ(stun_host_port(c.input), c.expected) << c.input;
  const Case relay[] = {
      {"rels://relay1", HostPort{"relay1", 443}},
      {"rels://relay1:8443", HostPort{"relay1", 8443}},
      {"rels://[2001:db8::3]", HostPort{"2001:db8::3", 443}},
      {"rels://relay1/relay", std::nullopt},
      {"rels://relay1?x", std::nullopt},
      {"rel://relay1", std::nullopt},
      {"rels://", std::nullopt},
      {"rels://relay1:0", std::nullopt},
  };
  for (const auto& c : relay) EXPECT_EQ(relay_host_port(c.input), c.expected) << c.input;
}

TEST(Endpoints, AcceptedRelayUrls) {
  // The names are all distinct, so the cut from twenty to four comes from the limit and not from
  // dropping duplicates.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("rels://relay" + std::to_string(i) + ".example");
  EXPECT_EQ(accepted_relay_urls(twenty),
            (std::vector<std::string>{twenty[0], twenty[1], twenty[2], twenty[3]}));

  // The one good URL sits in 17th place behind sixteen refused ones. The empty result shows that
  // refused entries also use up a bounded scan.
  std::vector<std::string> late(16, "wss://nope.example");
  late.push_back("rels://fine.example");
  EXPECT_TRUE(accepted_relay_urls(late).empty());

  // Only the first and last entries survive: the rest are a duplicate, a leading space, a path, an
  // empty string, 600 characters without a scheme, and a foreign scheme. An explicit :443 is kept
  // as written.
  const std::vector<std::string> mixed = {
      "rels://a.example", "rels://a.example", " rels://b.example", "rels://b.example/path",
      "", std::string(600, 'x'), "wss://c.example", "rels://c.example:443"};
  EXPECT_EQ(accepted_relay_urls(mixed),
            (std::vector<std::string>{"rels://a.example", "rels://c.example:443"}));
}

TEST(Endpoints, SignalUrl) {
  using Kind = nm::HostProtocol::Kind;
  auto config = [](std::optional<std::pair<std::string, Kind>> host) {
    nm::OrvaneConfig c;
    if (host) c.signal_host = nm::HostConfig{host->first, nm::HostProtocol{host->second, 0}};
    return c;
  };
  EXPECT_EQ(signal_url_from(config(std::pair{"signal1:443", Kind::Https})),
            "https://signal1:443");
  // Spaces are trimmed and a scheme already present is not added a second time.
  EXPECT_EQ(signal_url_from(config(std::pair{" https://signal1 ", Kind::Https})),
            "https://signal1");
  const std::pair<std::optional<std::pair<std::string, Kind>>, const char*> refused[] = {
      {std::nullopt, "management config has no signal endpoint"},
      {std::pair{"signal1:443", Kind::Tcp},
       "management config selected an unsupported signal transport"},
      {std::pair{"  ", Kind::Https}, "management config has an empty signal endpoint"},
  };
  for (const auto& [host, text] : refused) {
    auto url = signal_url_from(config(host));
    // Must stop the test here, because error() may only be read when there is no URL.
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), model::error::Error(model::error::Transient{text}));
  }
}

}  // namespace
}  // namespace orvane::virarov::session::connected
