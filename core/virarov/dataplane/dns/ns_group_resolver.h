// The name-server group resolver: picks the group for a query sent to the virtual resolver,
// asks the group's servers one after another, relays the first valid answer, counts failures,
// takes a failing group out of service and probes it back in. It only decides: every operation
// returns actions that the transports carry out once the cell's lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "core/virarov/model/platform/ns_group.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::ns_group_resolver {

using dns_packet::Bytes;
using dns_packet::Ipv4;
using Duration = std::chrono::nanoseconds;

inline constexpr std::size_t kMaxPendingApps = 2048;
inline constexpr auto kAppTimeout = std::chrono::seconds(15);
inline constexpr auto kProbeTimeout = std::chrono::seconds(2);
inline constexpr std::uint32_t kDisableAfter = 5;
inline constexpr Duration kBaseBackoff = std::chrono::milliseconds(500);
inline constexpr Duration kMaxBackoff = std::chrono::seconds(30);

namespace action {
struct Send {
  Bytes query;
  Duration limit{};
  net::SocketAddress server;
  std::uint64_t id = 0;
};
struct Respond {
  Bytes message;
  Ipv4 client{};
  std::uint16_t client_port = 0;
};
struct Cancel {
  std::uint64_t id = 0;
};
struct PublishHealth {};
}  // namespace action
using NsAction = std::variant<action::Send, action::Respond, action::Cancel, action::PublishHealth>;

struct Handler {
  std::string domain;  // normalised; "." for a catch-all
  std::vector<net::SocketAddress> servers;
  bool wildcard = false;
  bool catch_all = false;
  bool search_domain = false;
  std::int32_t priority = 0;
  std::uint64_t label_count = 0;
  std::uint64_t config_index = 0;
  bool disabled = false;
  std::uint32_t failures = 0;
  std::optional<std::uint64_t> probe_in_flight;
  std::uint64_t probe_cursor = 0;
  Duration backoff = kBaseBackoff;
  std::optional<DnsInstant> next_probe_at;
  std::uint64_t rng = 0;

  bool matches(const std::string& name) const;
  bool due_for_probe(DnsInstant now) const;
};

struct PendingApp {
  Bytes query;
  DnsInstant deadline{};
  dns::Question question;
  std::uint16_t query_id = 0;
  std::uint8_t opcode = 0;
  Ipv4 client{};
  std::uint16_t client_port = 0;
  std::uint64_t generation = 0;
  std::size_t handler = 0;
  std::size_t attempt = 0;
};
struct PendingProbe {
  std::size_t handler = 0;
  DnsInstant deadline{};
};
using Inflight = std::variant<PendingProbe, PendingApp>;

// The probe query: id 0, RD, one question "com." SOA IN. Empty when it cannot be built.
Bytes soa_com_query();
using dns_packet::servfail_payload;
// The delay before the next probe cycle for back-off `b`, advancing `rng`: above b/2, at most
// 3b/2.
Duration probe_delay(Duration b, std::uint64_t& rng);
// 64 bits from the operating system's random source.
std::uint64_t os_random64();

class NsGroupResolverCell {
 public:
  // Replaces the handlers (carrying over the state of groups whose identity and search flag
  // survive) and the generation. Returns the cancels of every query in flight followed by the
  // sends of due probes.
  std::vector<NsAction> configure(const std::vector<model::platform::NsGroupConfig>& groups,
                                  std::uint64_t generation, DnsInstant now);
  // An application query's DNS message from a client: nullopt when no group takes it, else the
  // one action (a send, or SERVFAIL when too many queries are pending).
  std::optional<NsAction> admit(std::span<const std::uint8_t> message, const Ipv4& client,
                                std::uint16_t client_port, DnsInstant now);
  std::vector<NsAction> complete(std::uint64_t id,
                                 std::optional<std::span<const std::uint8_t>> response,
                                 DnsInstant now);
  // Fails every query past its deadline and starts due probes.
  std::vector<NsAction> expire(DnsInstant now);
  void begin_probe(std::size_t handler, DnsInstant now, std::vector<NsAction>& actions);
  std::vector<model::platform::NsGroupHealth> health() const;

  const std::vector<Handler>& handlers() const { return handlers_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t pending_apps() const { return pending_apps_; }
  std::size_t inflight_count() const { return inflight_.size(); }
  // For tests: where the id counter stands.
  void set_next_id(std::uint64_t id) { next_id_ = id; }

 private:
  std::uint64_t take_id();
  std::vector<NsAction> complete_app(PendingApp app, std::optional<std::span<const std::uint8_t>> r,
                                     DnsInstant now);
  std::vector<NsAction> complete_probe(std::size_t handler, std::uint64_t id,
                                       std::optional<std::span<const std::uint8_t>> r,
                                       DnsInstant now);
  void release_app();

  std::vector<Handler> handlers_;
  std::uint64_t generation_ = 0;
  std::map<std::uint64_t, Inflight> inflight_;
  std::uint64_t next_id_ = 1;
  std::uint64_t pending_apps_ = 0;
  // No in-flight deadline lies before this instant (it may lie after a removed one).
  DnsInstant earliest_ = DnsInstant::max();
};

}  // namespace orvane::virarov::dataplane::ns_group_resolver
