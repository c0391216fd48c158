// The DNS interceptor for domain-routed resources: queries to the intercept address for names
// bound to a router peer are rewritten to the router's DNS service (UDP 5353) and sent through
// the tunnel; answers with addresses are held until the control plane has routed those it may
// and said which the client must not have, so the application's first packet already finds its
// route and no address the device never routes reaches it. Each forwarded query
// leaves from a random port with a random transaction id, mapped back to the client's id in the
// answer, so that an off-path sender cannot guess either. No I/O happens here: every operation
// returns the packets its caller sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/virarov/control/domain_match.h"
#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "core/virarov/model/events/engine_command.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::dns_interceptor {

using control::domain_match::Pattern;
using dns_packet::Bytes;
using dns_packet::Ipv4;

inline constexpr std::uint16_t kRouterDnsPort = 5353;
inline constexpr std::uint16_t kFirstPort = 20000;
inline constexpr std::uint32_t kPortSpan = 40000;  // 20000 to 59999
inline constexpr std::size_t kMaxPending = 2048;
inline constexpr std::size_t kMaxNames = 2048;
inline constexpr auto kPendingTimeout = std::chrono::seconds(15);
inline constexpr auto kRefreshRetry = std::chrono::seconds(15);
// The size a client without EDNS takes over UDP (RFC 1035), and the least any client takes.
inline constexpr std::size_t kMinClientLimit = 512;
// The UDP size the device announces in an answer of its own to an EDNS client.
inline constexpr std::uint16_t kAnnouncedUdpSize = 1232;

// 64 random bits per forwarded query: its port and its id upstream.
using RandomSource = std::function<std::uint64_t()>;

struct RouterBinding {
  std::string peer;
  Ipv4 ip{};
  friend bool operator==(const RouterBinding&, const RouterBinding&) = default;
};

struct InterceptorConfig {
  std::vector<std::pair<Pattern, RouterBinding>> bindings;
  std::uint64_t generation = 0;
  Ipv4 intercept_ip{};
  Ipv4 source_ip{};
};

// "*.x" becomes a wildcard for x, anything else an exact pattern. Addresses that are not IPv4
// leave the binding out (the activation promises IPv4).
InterceptorConfig interceptor_config_from_activation(
    const model::event::DnsInterceptorActivation& a);

struct Forward {
  Bytes packet;
  std::string peer;
};
struct Respond {
  Bytes packet;
};
struct Pass {};
using EgressDecision = std::variant<Forward, Respond, Pass>;

struct Resolved {
  std::vector<Ipv4> ips;
  std::string name;
  std::string peer;
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  std::uint32_t ttl = 0;  // seconds: the smallest of the A records'
  // The answer's addresses that are not its name's: AAAA records anywhere, A records outside
  // the answer section, SVCB and HTTPS records' address hints. Never routed; the control plane
  // takes them out.
  std::vector<net::IpAddress> others;
};
struct NotOurs {};
struct Consumed {};
struct Deliver {
  Bytes packet;
};
using DecapOutcome = std::variant<NotOurs, Consumed, Deliver, Resolved>;

struct HeldView {
  std::string peer;
  Ipv4 router{};
  Ipv4 source{};
  std::vector<Ipv4> ips;
};

struct Held {
  Bytes message;  // the router's answer, with the client's id
  std::vector<Ipv4> ips;
  bool rewrite = false;  // a record in it cannot be read whole: never delivered as it stands
};

struct PendingQuery {
  std::string name;
  std::string peer;
  std::optional<Held> held;  // absent while awaiting
  DnsInstant deadline{};
  dns::Question question;
  std::uint64_t generation = 0;
  Ipv4 client{};
  Ipv4 router{};
  std::uint16_t client_port = 0;
  std::uint16_t query_id = 0;     // the client's
  std::uint16_t upstream_id = 0;  // the one the router sees
  // The largest answer the client takes over UDP: its EDNS payload size, or 512.
  std::size_t client_limit = kMinClientLimit;
  bool refresh = false;
};

// What an ICMPv4 port unreachable says of the datagram it quotes.
struct UnreachableQuery {
  Ipv4 from{};  // the host that could not deliver it
  Ipv4 to{};
  Ipv4 source{};  // the quoted datagram's addresses and ports
  Ipv4 server{};
  std::uint16_t source_port = 0;
  std::uint16_t server_port = 0;
};
// The quoted datagram of an ICMPv4 port unreachable, when the packet is one and quotes a UDP
// datagram.
std::optional<UnreachableQuery> quoted_query(std::span<const std::uint8_t> packet);

// The A addresses of `records` in order; owner names play no part.
std::vector<Ipv4> a_records(const std::vector<dns::Record>& records);
// The addresses of `answer` that are not its name's own (see `Resolved::others`).
std::vector<net::IpAddress> other_addresses(const dns::Message& answer);
// `message` without the A and AAAA records of the `withheld` addresses, nor the service records
// hinting at one (nor those that cannot be read whole), in every section, written again with its
// names whole and compressed and sized to `limit` (at least 512): TC only when the answer or
// authority section does not fit. An answer left with no address stays a NOERROR with the rest
// of its records (no data for the type). Absent when the message cannot be read or written.
std::optional<Bytes> without_addresses(std::span<const std::uint8_t> message,
                                       const std::vector<net::IpAddress>& withheld,
                                       std::size_t limit = kMinClientLimit);
// The largest answer the sender of `query` takes over UDP: its EDNS payload size, or 512.
std::size_t client_limit(const dns::Message& query);
// The longest TTL of the answer's addresses, as the tunnel's lifetime for them must cover it.
std::uint32_t a_records_ttl(const std::vector<dns::Record>& records);
// The longest TTL a client is given for a routed address: the longest the tunnel keeps an
// address no traffic uses.
inline constexpr std::uint32_t kMaxAddressTtl = 24 * 60 * 60;
// Lowers, in place, each answer-section address TTL above `ceiling` to it; a message that cannot
// be walked is left as it is.
void clamp_address_ttls(std::vector<std::uint8_t>& message, std::uint32_t ceiling);

class DnsInterceptorCell {
 public:
  // Without a source, the operating system's random source.
  explicit DnsInterceptorCell(RandomSource random = {});
  std::vector<Bytes> set_config(std::optional<InterceptorConfig> config, DnsInstant now);
  EgressDecision egress_classify(std::span<const std::uint8_t> packet, DnsInstant now);
  DecapOutcome decap_correlate(std::span<const std::uint8_t> packet, DnsInstant now);
  std::vector<Forward> refresh_queries(DnsInstant now, std::size_t max);
  std::vector<Bytes> evict_expired(DnsInstant now);
  // When refresh_queries or evict_expired next has work: a refresh due (while there is room to
  // send it) or a pending query's deadline. Nothing without a configuration or either.
  std::optional<DnsInstant> next_deadline() const;
  std::optional<HeldView> pending_commit(std::uint64_t generation, std::uint16_t port) const;
  // The held answer for the client, without the `withheld` addresses (no data for the type
  // when none is left); a SERVFAIL only when it cannot be written again.
  std::optional<Bytes> commit_release(std::uint16_t port,
                                      const std::vector<net::IpAddress>& withheld = {});

  const std::optional<InterceptorConfig>& config() const { return config_; }
  const PendingQuery* pending(std::uint16_t port) const;
  std::size_t pending_count() const { return pending_.size(); }
  const std::unordered_map<std::string, RouterBinding>& names() const { return names_; }
  const std::map<std::string, DnsInstant>& refresh_due() const { return refresh_due_; }
  // Whether `port` is a pending query whose router is not `peer`.
  bool from_other_router(std::uint16_t port, const std::string& peer) const;
  // Whether a query waits for an answer from `router` through `peer`.
  bool awaits(const std::string& peer, const Ipv4& router) const;

 private:
  std::uint16_t alloc_port(std::uint64_t draw) const;
  std::optional<std::uint16_t> find_dedup(const Ipv4& client, std::uint16_t client_port,
                                          std::uint16_t id, const std::string& name) const;
  const RouterBinding* match(const std::string& name) const;
  DecapOutcome unreachable(const UnreachableQuery& u, DnsInstant now);
  void drain_pending(const Ipv4& reply_from, const InterceptorConfig* rematch, DnsInstant now,
                     std::vector<Bytes>& out);

  std::optional<InterceptorConfig> config_;
  control::domain_match::DomainMatcher<RouterBinding> matcher_;
  std::map<std::uint16_t, PendingQuery> pending_;
  std::unordered_map<std::string, RouterBinding> names_;
  std::map<std::string, DnsInstant> refresh_due_;
  RandomSource random_;
  std::uint16_t next_refresh_id_ = 0;
};

}  // namespace orvane::virarov::dataplane::dns_interceptor
