// The generation's stateful packet filter: the compiled firewall policy of the network map,
// ownership of the remote address by the peer, and connection tracking (a TCP state machine,
// ICMP echo matching, path-MTU messages checked against recent packets, idle time-outs and
// revocation by a newer policy). It fails closed: without a policy, and for ever once blocked,
// every packet is dropped. `FilterAuthority` installs the authority fields as the engine handle
// queues events; the data plane checks packets and sets route owners. Callers hold the lock
// "policy" for every call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/virarov/dataplane/filter/route_rules.h"
#include "core/virarov/dataplane/prefix/ip_prefix.h"
#include "core/virarov/model/netmap/policy.h"

namespace orvane::virarov::dataplane::policy_filter {

using Instant = std::chrono::steady_clock::time_point;

enum class FlowOrigin : std::uint8_t { Egress = 0, Ingress = 1 };
enum class Direction : std::uint8_t { Egress = 0, Ingress = 1 };
enum class Verdict : std::uint8_t { Pass, Drop };

// State codes, each with its idle time-out.
enum class FlowState : std::uint32_t {
  TcpClosingInitFinPending = 0,
  TcpClosingInitFinSeen = 1,
  Datagram = 2,
  TcpSynSent = 3,
  TcpSynAckSeen = 4,
  TcpEstablished = 5,
};
std::chrono::seconds idle_timeout(FlowState state);

// The first eight transport bytes and the IP header facts of one packet of a flow.
struct PacketRecord {
  std::array<std::uint8_t, 8> transport{};
  std::uint32_t total_len = 0;
  std::uint8_t version = 0;
  std::uint16_t ident = 0;  // IPv4 only
  bool operator==(const PacketRecord&) const = default;
};

struct PacketSummary {
  net::IpAddress src;
  net::IpAddress dst;
  std::uint8_t protocol = 0;
  std::span<const std::uint8_t> payload;  // the bytes after the IP headers, as present
  std::uint32_t payload_len = 0;          // as declared
  std::uint32_t total_len = 0;            // as declared
  std::uint8_t version = 4;
  std::uint16_t ident = 0;
};
// nullopt means drop. With truncation allowed the buffer may be shorter than declared (quoted
// packets inside ICMP errors).
std::optional<PacketSummary> ip_payload(std::span<const std::uint8_t> packet,
                                        bool truncation_allowed);

// What the TCP machine reads of a segment.
struct TcpSegment {
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  bool syn = false, ack_flag = false, fin = false, rst = false;
  std::uint32_t payload_len = 0;
  std::uint32_t end() const { return seq + payload_len + 1; }
};

struct Flow {
  std::string peer;
  model::netmap::PolicyTuple tuple;
  FlowOrigin origin = FlowOrigin::Egress;
  bool outbound_allowed = false;  // egress flows: the outbound rules allowed it at creation
  bool revoked = false;           // set when a new policy no longer allows it; never cleared
  Instant last_seen{};
  FlowState state = FlowState::Datagram;
  std::uint32_t init_next = 0;
  std::uint32_t resp_next = 0;
  std::uint32_t resp_fin_end = 0;
  bool synack_seen = false;
  std::uint32_t synack_ack = 0;
  std::uint32_t synack_end = 0;
  // The last four packets per absolute direction (0 egress, 1 ingress), newest first.
  std::array<std::array<std::optional<PacketRecord>, 4>, 2> rings{};

  bool expired(Instant now) const;
  // Whether the packet continues the flow; updates the TCP state when it does.
  bool accepts(const PacketSummary& packet, Direction direction);
  void record(const PacketSummary& packet, Direction direction);
};

struct FlowKeyView {
  std::string_view peer;
  const model::netmap::PolicyTuple* tuple;
};
struct FlowKey {
  std::string peer;
  model::netmap::PolicyTuple tuple;
};
struct FlowKeyHash {
  using is_transparent = void;
  std::size_t operator()(const FlowKey& k) const { return (*this)({k.peer, &k.tuple}); }
  std::size_t operator()(const FlowKeyView& k) const;
};
struct FlowKeyEq {
  using is_transparent = void;
  static FlowKeyView view(const FlowKey& k) { return {k.peer, &k.tuple}; }
  static FlowKeyView view(const FlowKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const FlowKeyView x = view(a), y = view(b);
    return x.peer == y.peer && *x.tuple == *y.tuple;
  }
};

// Flows stored densely (sweeps and revocation walk a vector) with a hash index by (peer,
// tuple). A lookup borrows the peer id, so the packet path builds no key.
class FlowTable {
 public:
  using Storage = std::vector<Flow>;
  Storage::iterator begin() { return flows_.begin(); }
  Storage::iterator end() { return flows_.end(); }
  Storage::const_iterator begin() const { return flows_.begin(); }
  Storage::const_iterator end() const { return flows_.end(); }
  std::size_t size() const { return flows_.size(); }
  bool empty() const { return flows_.empty(); }
  Flow& operator[](std::size_t i) { return flows_[i]; }
  const Flow& operator[](std::size_t i) const { return flows_[i]; }

  // Inserts under the flow's own peer and tuple, replacing a flow stored under that key.
  Flow& push_back(Flow flow);
  Flow* find(std::string_view peer, const model::netmap::PolicyTuple& tuple);
  void erase(std::string_view peer, const model::netmap::PolicyTuple& tuple);
  void clear();
  template <class Pred>
  void erase_if(Pred pred) {
    for (std::size_t i = 0; i < flows_.size();) {
      if (pred(flows_[i])) {
        erase_at(i);
      } else {
        ++i;
      }
    }
  }

 private:
  void erase_at(std::size_t i);
  Storage flows_;
  std::unordered_map<FlowKey, std::size_t, FlowKeyHash, FlowKeyEq> index_;
};

// Keyed by peer id; lookups take the id as a view, so the packet path builds no key.
using PrefixMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The map's peers' own addresses: the texts as the map gave them, and each parsed once, so the
// packet path compares addresses instead of parsing every peer's texts per packet. A text that
// does not parse matches nothing, as it never did.
class PeerAddresses {
 public:
  using Parsed = std::vector<wg_data::ParsedPrefix>;

  PeerAddresses() = default;
  PeerAddresses(PrefixMap texts);  // NOLINT: assigned from a map's texts
  const PrefixMap& texts() const { return texts_; }
  bool empty() const { return texts_.empty(); }
  bool contains(std::string_view peer) const { return texts_.contains(peer); }
  // The parsed addresses of `peer`; nullptr for a peer the map does not name.
  const Parsed* find(std::string_view peer) const;
  // Whether some peer's own addresses contain `address`.
  bool any_contains(const net::IpAddress& address) const;
  // Whether a peer other than `peer` has an own address containing `address` at least as long
  // as `length`, whatever the ids: that peer takes the address from `peer`'s route.
  bool taken_from(std::string_view peer, const net::IpAddress& address, std::uint8_t length) const;
  friend bool operator==(const PeerAddresses& a, const PrefixMap& b) { return a.texts_ == b; }

 private:
  struct HostKey {
    std::array<std::uint8_t, 17> bytes{};  // the family, then the address
    bool operator==(const HostKey&) const = default;
  };
  struct HostKeyHash {
    std::size_t operator()(const HostKey& key) const;
  };
  static HostKey key_of(const net::IpAddress& address);
  struct Wide {
    wg_data::ParsedPrefix prefix;
    std::size_t peer;  // index into `parsed_`, which is in id order
  };

  PrefixMap texts_;
  std::vector<std::pair<std::string, Parsed>> parsed_;
  // Full-length addresses (the usual case) by address; shorter prefixes in a list.
  std::unordered_multimap<HostKey, std::size_t, HostKeyHash> hosts_;
  std::vector<Wide> wide_;
};

class PolicyFilter {
 public:
  static constexpr std::size_t kMaxFlows = 16'384;

  std::optional<std::uint64_t> authority_serial;
  std::string authority_text;
  // The last compilation; a filter that never compiled counts as failed with the first case.
  model::netmap::PolicyResult policy = tl::unexpected(model::netmap::PolicyError::MissingAuthority);
  FlowTable flows;
  PrefixMap route_owners;
  PrefixMap peer_networks;
  std::set<std::string, std::less<>> domain_route_peers;
  std::optional<PeerAddresses> peer_addresses;
  // The routed-traffic rules of the map: whom this device forwards for, into which networks.
  RouteRules route_rules;
  bool blocked = false;

  bool active() const { return policy.has_value(); }
  Verdict check(std::string_view peer, std::span<const std::uint8_t> packet, Direction direction,
                Instant now);
  // Fails closed for the rest of the generation: no policy, no flows, no route owners.
  void block();
  // Removes flows whose remote address their peer no longer owns.
  void retire_unowned_flows();
  // Removes every idle flow.
  void sweep_expired(Instant now);
  // Whether a packet may be delivered to, or come from, an address that is not this device's
  // own: one in a network this device routes that is no peer's own address.
  bool serves(const net::IpAddress& address) const;
  // Revokes flows into served networks that the routed-traffic rules no longer allow.
  void recheck_routed_flows();

 private:
  Verdict pmtu_allowed(std::string_view peer, const PacketSummary& outer,
                       const PacketSummary& quoted, Direction direction, Instant now);
  bool insert_room(Instant now);
  void note_expiry(Instant at);

  // No flow can expire before this instant, so a full table skips the sweep until then.
  std::optional<Instant> earliest_expiry_;
};

bool owns_remote(const std::optional<PeerAddresses>& peer_addresses, const PrefixMap& route_owners,
                 const PrefixMap& peer_networks,
                 const std::set<std::string, std::less<>>& domain_route_peers,
                 std::string_view peer, const net::IpAddress& remote);

// "PolicyFilter { active: true, flow_count: 3, .. }"
std::string log_form(const PolicyFilter& value);

}  // namespace orvane::virarov::dataplane::policy_filter
