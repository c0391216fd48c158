/*
 * Tests how TURN server entries turn into connection settings. An entry's URI is split into host,
 * port and transport, its credentials are attached, and the result is later joined with a resolved
 * address to form a server config. Tables list the accepted and refused URIs, further tests cover
 * how a whole list is processed, and the last ones exercise the host, query and logging helpers
 * directly. One test replaces the process-wide default logger for the length of a call.
 */
#include "core/virarov/model/turn_uri/turn_uri.h"
#include "core/mgmt_client/network_map.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/virarov/model/turn_uri/turn_server_config.h"

namespace orvane::virarov::model {
namespace {

// The credentials are fixed and non-empty so that a case depends on its URI alone; an entry
// without them would end the list early.
TurnEntryView entry(std::string_view uri) {
  return {"user", "pass", uri};
}

// Renders through operator<<, the route by which these types reach a stream.
template <typename T>
std::string text_of(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

struct Accepted {
  std::string_view uri;
  std::string_view host;
  std::uint16_t port;
  TurnTransport transport;
};

TEST(TurnUrls, AcceptedUris) {
  // Without a port, turn gives 3478 and turns gives 5349, whatever the transport. The transport
  // parameter picks Tcp or Udp for turn and Tls or Dtls for turns, with Udp and Tls as the
  // defaults. If it is repeated the first value counts, and it is percent-decoded first, so %75dp
  // reads as udp. The scheme ignores case, a fragment is dropped, brackets around IPv6 are
  // removed, and the port may carry a sign, so -0 is 0 and +80 is 80.
  const Accepted cases[] = {
      {"turn:192.0.2.1", "192.0.2.1", 3478, TurnTransport::Udp},
      {"turns:192.0.2.1", "192.0.2.1", 5349, TurnTransport::Tls},
      {"turns:192.0.2.1?transport=udp", "192.0.2.1", 5349, TurnTransport::Dtls},
      {"turns:host:443?transport=tcp", "host", 443, TurnTransport::Tls},
      {"turn:host:3478?transport=tcp", "host", 3478, TurnTransport::Tcp},
      {"TURN:host:3478", "host", 3478, TurnTransport::Udp},
      {"turn:host?transport=udp&transport=tcp", "host", 3478, TurnTransport::Udp},
      {"turn:host?transport=%75dp", "host", 3478, TurnTransport::Udp},
      {"turn:host?&&transport=tcp&", "host", 3478, TurnTransport::Tcp},
      {"turn:host?", "host", 3478, TurnTransport::Udp},
      {"turn:[2001:db8::1]:3478", "2001:db8::1", 3478, TurnTransport::Udp},
      {"turn:[2001:db8::1]", "2001:db8::1", 3478, TurnTransport::Udp},
      {"turn:host:-0", "host", 0, TurnTransport::Udp},
      {"turn:host:+80", "host", 80, TurnTransport::Udp},
      {"turn:host:3478#frag", "host", 3478, TurnTransport::Udp},
      {"turn:h\xC3\xA9st:3478", "h\xC3\xA9st", 3478, TurnTransport::Udp},
  };
  for (const auto& c : cases) {
    const TurnEntryView e = entry(c.uri);
    auto urls = turn_urls(std::span(&e, 1));
    // Has to be an ASSERT, because the lines below dereference the result; a failure ends the
    // whole test, not just this case.
    ASSERT_TRUE(urls) << c.uri << ": " << urls.error();
    ASSERT_EQ(urls->size(), 1u) << c.uri;
    EXPECT_EQ((*urls)[0].host, c.host) << c.uri;
    EXPECT_EQ((*urls)[0].port, c.port) << c.uri;
    EXPECT_EQ((*urls)[0].transport, c.transport) << c.uri;
  }
}

TEST(TurnUrls, RefusedUris) {
  // Unlike the scheme, the parameter name and its value are case-sensitive, so Transport=udp and
  // transport=UDP both fail, with different errors. Port 65536 is one above the 16-bit limit. A
  // stun URI with a query is refused as StunQuery even if the query itself is malformed, as in ?x;
  // here. The literal with \x01 is split in two because the hex escape would otherwise swallow the
  // letter a that follows.
  const std::pair<std::string_view, TurnUriError> cases[] = {
      {"turn:host:3478?transport=UDP", TurnUriError::UnsupportedTransport},
      {"turn:host:3478?transport=sctp", TurnUriError::UnsupportedTransport},
      {"turn:host:3478?Transport=udp", TurnUriError::InvalidQuery},
      {"turn:host?transport=udp&x=1", TurnUriError::InvalidQuery},
      {"turn:host?transport", TurnUriError::InvalidQuery},
      {"turn:host?transport=", TurnUriError::InvalidQuery},
      {"turn:host?transport=udp;x", TurnUriError::InvalidQuery},
      {"turn:host?transport=%7", TurnUriError::InvalidQuery},
      {"turn:host?transport=%zz", TurnUriError::InvalidQuery},
      {"turn:2001:db8::1", TurnUriError::InvalidHost},
      {"turn:[2001:db8::1]x", TurnUriError::InvalidHost},
      {"turn:[2001:db8::1", TurnUriError::InvalidHost},
      {"turn:[2001:db8::1]:34:78", TurnUriError::InvalidHost},
      {"turn:ho]st:3478", TurnUriError::InvalidHost},
      {"turn://host:3478", TurnUriError::InvalidHost},
      {"turn::3478", TurnUriError::InvalidHost},
      {"turn:", TurnUriError::InvalidHost},
      {"turn:host:", TurnUriError::InvalidPort},
      {"turn:host:65536", TurnUriError::InvalidPort},
      {"turn:host:-1", TurnUriError::InvalidPort},
      {"turn:host:+-1", TurnUriError::InvalidPort},
      {"turn:host:99999999999999999999", TurnUriError::InvalidPort},
      {"turn:host:3478\t", TurnUriError::ControlCharacter},
      {"turn:ho\x7Fst:3478", TurnUriError::ControlCharacter},
      {"turn:host:3478#fr\x01"
       "ag",
       TurnUriError::ControlCharacter},
      {"http:host:3478", TurnUriError::UnknownScheme},
      {"host", TurnUriError::UnknownScheme},
      {":host", TurnUriError::UnknownScheme},
      {"1turn:host", TurnUriError::UnknownScheme},
      {"tu_rn:host", TurnUriError::UnknownScheme},
      {"stun:host:3478?x=1", TurnUriError::StunQuery},
      {"stun:host:3478?x;", TurnUriError::StunQuery},
  };
  for (const auto& [uri, error] : cases) {
    const TurnEntryView e = entry(uri);
    auto urls = turn_urls(std::span(&e, 1));
    ASSERT_FALSE(urls) << uri;
    EXPECT_EQ(urls.error(), error) << uri;
  }
  // An entry with no URI at all is an error of its own, separate from an empty or malformed one.
  const TurnEntryView no_host{"user", "pass", std::nullopt};
  EXPECT_EQ(turn_urls(std::span(&no_host, 1)).error(), TurnUriError::NoHostConfig);
}

TEST(TurnUrls, PositionsCountStunEntriesAndFirstErrorFailsTheList) {
  // STUN entries produce no result but still use up a position, so the two TURN entries get ids 2
  // and 3 rather than 0 and 1. A bare question mark with nothing after it does not count as a
  // query.
  const TurnEntryView list[] = {entry("stun:host:3478"), entry("stuns:host?"), entry("turn:a:1"),
                                entry("turns:b:2")};
  auto urls = turn_urls(list);
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].url_id, TurnUrlId{2});
  EXPECT_EQ((*urls)[1].url_id, TurnUrlId{3});
  EXPECT_EQ((*urls)[1].password.reveal(), "pass");

  // The first entry is valid, yet the caller gets only the error of the second: there is no
  // partial result.
  const TurnEntryView bad[] = {entry("turn:a:1"), entry("stun:host:3478?x=1"), entry("turn:b:1")};
  EXPECT_EQ(turn_urls(bad).error(), TurnUriError::StunQuery);
}

TEST(TurnUrls, ManagementEntriesReadAsTheirViews) {
  namespace nm = mgmt_client::network_map;
  // The third entry is left without a host on purpose and stays out of the first call.
  std::vector<nm::TurnConfig> entries(3);
  // Gets no credentials, and the entry after it is still returned: the rule that missing
  // credentials end the list does not apply to STUN entries.
  entries[0].host = nm::HostConfig{"stun:host:3478", {}};
  entries[1].host = nm::HostConfig{"turns:b:5349?transport=tcp", {}};
  entries[1].user = "user";
  entries[1].password = secret::String("pass");
  auto urls = turn_urls(std::span<const nm::TurnConfig>(entries.data(), 2));
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ((*urls)[0].url_id, TurnUrlId{1});
  EXPECT_EQ((*urls)[0].password.reveal(), "pass");
  // Passing all three entries now reaches the one without a host, which fails the list although
  // the second entry was fine a moment ago.
  EXPECT_EQ(turn_urls(entries).error(), TurnUriError::NoHostConfig);
}

TEST(TurnUrls, EntryWithoutCredentialsEndsTheListWithOneWarning) {
  // Captures log lines in memory; 16 slots are plenty for a test that expects one.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  // Only the middle entry lacks a password. The third is complete but must be dropped too, which
  // separates ending the list from skipping one entry.
  const TurnEntryView list[] = {entry("turn:a:1"), {"user", "", "turn:b:1"}, entry("turn:c:1")};
  auto urls = turn_urls(list);
  // Restored before the first ASSERT, since a failing ASSERT returns from the test and would leave
  // the capturing logger installed for later tests.
  spdlog::set_default_logger(previous);

  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ((*urls)[0].url_id, TurnUrlId{0});
  auto lines = sink->last_formatted();
  // One line for two dropped entries: the warning names position 1, where the list ended, and
  // nothing is logged for the entry behind it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TURN URL has no credentials; ignoring it and every later TURN URL"),
            std::string::npos);
  EXPECT_NE(lines[0].find("url_id=1"), std::string::npos);
}

TEST(TurnUriHelpers, SplitHostPort) {
  using R = tl::expected<std::pair<std::string_view, std::string_view>, SplitError>;
  // This helper only splits, so ":" yields an empty host and an empty port without an error;
  // turn_urls is the one that refuses those. Text after a closing bracket without a colon counts
  // as a missing port, while extra colons or stray brackets make the host bad.
  const std::pair<std::string_view, R> cases[] = {
      {"host:1", std::pair{std::string_view("host"), std::string_view("1")}},
      {":", std::pair{std::string_view(""), std::string_view("")}},
      {"host", tl::unexpected(SplitError::MissingPort)},
      {"[::1]", tl::unexpected(SplitError::MissingPort)},
      {"[::1]x", tl::unexpected(SplitError::MissingPort)},
      {"[::1]:80", std::pair{std::string_view("::1"), std::string_view("80")}},
      {"[::1]:8:0", tl::unexpected(SplitError::BadHost)},
      {"[[::1]:80", tl::unexpected(SplitError::BadHost)},
      {"[::1:80", tl::unexpected(SplitError::BadHost)},
      {"a]:80", tl::unexpected(SplitError::BadHost)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(split_host_port(text), expected) << text;
}

TEST(TurnUriHelpers, QueryDecoding) {
  // A plus becomes a space and %41 becomes A. The two characters after a percent sign are read as
  // a signed hex number, so %+f gives byte 15, while %-1 is refused below.
  EXPECT_EQ(query_unescape("a+b%41%+f"), std::string("a bA\x0f"));
  EXPECT_EQ(query_unescape(""), std::string());
  EXPECT_FALSE(query_unescape("%4"));
  EXPECT_FALSE(query_unescape("%-1"));
  EXPECT_FALSE(query_unescape("%\xC3\xA9"));

  auto pairs = parse_query("b=1&a&b=2&&a=3");
  ASSERT_TRUE(pairs);
  // Values of a repeated key are collected in order, so b holds 1 and 2. A key without an equals
  // sign gets an empty value, and the empty part between two ampersands is skipped.
  const QueryPairs expected = {{"b", {"1", "2"}}, {"a", {"", "3"}}};
  EXPECT_EQ(*pairs, expected);
  // One part with a semicolon fails the whole query, although c=3 is well formed.
  EXPECT_FALSE(parse_query("a=1;b=2&c=3"));
}

TEST(TurnUriText, FormsNeverShowHostsOrCredentials) {
  TurnUrl url{TurnUrlId{4}, TurnTransport::Dtls,      "secret-host.example", 5349,
              "alice",      secret::String("hunter2")};
  EXPECT_EQ(text_of(url), "TurnUrl { url_id: TurnUrlId(4), transport: Dtls, .. }");
  const stun::IpAddress only_v6[] = {*stun::IpAddress::parse("2001:db8::9")};
  // Only IPv4 addresses are usable here, so a host that resolves to IPv6 alone yields no config.
  EXPECT_FALSE(server_config_for(url, only_v6));
  const stun::IpAddress resolved[] = {*stun::IpAddress::parse("2001:db8::9"),
                                      *stun::IpAddress::parse("192.0.2.9"),
                                      *stun::IpAddress::parse("192.0.2.10")};
  auto config = *server_config_for(url, resolved);
  EXPECT_EQ(config.server, *stun::SocketAddress::parse("192.0.2.9:5349"));
  EXPECT_EQ(config.host, "secret-host.example");
  EXPECT_EQ(config.password.reveal(), "hunter2");
  EXPECT_EQ(text_of(config),
            "TurnServerConfig { url_id: TurnUrlId(4), transport: Dtls, host: \"[redacted]\", "
            "server: \"[redacted]\", username: \"[redacted]\", password: \"[redacted]\", "
            "tls_roots: WebPki }");
  // Custom roots appear in the text as a count, 2 for the two given here, without their content.
  config.tls_roots = TurnTlsRoots::custom({{1}, {2}});
  EXPECT_NE(text_of(config).find("tls_roots: Custom(2)"), std::string::npos);
}

}  // namespace
}  // namespace orvane::virarov::model
