// Everything the engine asks of the outside: platform notifications (which the actor turns into
// scheduler jobs) and the work of the data plane's command pump, with the activation records
// that switch the tunnel's DNS services on and off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/events/peer_records.h"
#include "core/virarov/model/events/session_exit.h"
#include "core/virarov/model/platform/ns_group.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/model/selection_store/selection_store.h"

namespace orvane::virarov::model::event {

struct VdnsRecord {
  std::string name;
  IpAddr address;  // IPv4
  friend bool operator==(const VdnsRecord&, const VdnsRecord&) = default;
};

struct VdnsActivation {
  std::vector<VdnsRecord> records;
  std::vector<std::string> authorities;  // zones the responder answers for
  IpAddr address;                        // the responder's own IPv4 address
  friend bool operator==(const VdnsActivation&, const VdnsActivation&) = default;
};
std::string log_form(const VdnsActivation& value);

struct DnsInterceptorBinding {
  std::string pattern;
  IpAddr dns_address;  // the routing peer's DNS service, IPv4
  std::string peer;
  friend bool operator==(const DnsInterceptorBinding&, const DnsInterceptorBinding&) = default;
};

struct DnsInterceptorActivation {
  std::vector<DnsInterceptorBinding> bindings;
  std::uint64_t generation = 0;
  IpAddr intercept_ip;
  IpAddr source_ip;
  friend bool operator==(const DnsInterceptorActivation&, const DnsInterceptorActivation&) =
      default;
};
std::string log_form(const DnsInterceptorActivation& value);

struct DnsForwarderActivation {
  std::vector<std::string> blocked_suffixes;
  IpAddr address;  // the IPv4 address whose port-53 queries the forwarder takes
  friend bool operator==(const DnsForwarderActivation&, const DnsForwarderActivation&) = default;
};
std::string log_form(const DnsForwarderActivation& value);

struct NsGroupsActivation {
  std::vector<platform::NsGroupConfig> groups;
  std::uint64_t generation = 0;
  IpAddr vdns_address;    // the virtual resolver, IPv4
  IpAddr source_address;  // the device's own tunnel address, IPv4
  friend bool operator==(const NsGroupsActivation&, const NsGroupsActivation&) = default;
};
std::string log_form(const NsGroupsActivation& value);

namespace engine_command {
struct NotifyState {
  platform::SessionState state = platform::SessionState::Idle;
  friend bool operator==(const NotifyState&, const NotifyState&) = default;
};
struct NotifyPeers {
  std::vector<platform::PeerInfo> peers;
  friend bool operator==(const NotifyPeers&, const NotifyPeers&) = default;
};
struct NotifyNetworks {
  std::vector<platform::NetworkInfo> networks;
  friend bool operator==(const NotifyNetworks&, const NotifyNetworks&) = default;
};
struct ConfigureTunnel {
  std::uint64_t revision = 0;
  platform::TunnelConfig config;
  friend bool operator==(const ConfigureTunnel&, const ConfigureTunnel&) = default;
};
struct Peer {
  std::string peer;
  event::PeerDriverCommand command;
  friend bool operator==(const Peer&, const Peer&) = default;
};
struct PeerDriverEvent {
  std::string peer;
  event::PeerDriverEvent event;
  friend bool operator==(const PeerDriverEvent&, const PeerDriverEvent&) = default;
};
struct ArmTimer {
  TimerTick tick;
  Duration after{};
  friend bool operator==(const ArmTimer&, const ArmTimer&) = default;
};
struct SessionHint {
  event::SessionExit exit;
  friend bool operator==(const SessionHint&, const SessionHint&) = default;
};
struct PeerOpened {
  std::string peer;
  event::IceCredentials ice;  // the local credentials
  std::vector<std::string> allowed_ips;
  std::uint32_t wg_index = 0;
  friend bool operator==(const PeerOpened&, const PeerOpened&) = default;
};
struct PeerParked {
  std::string peer;
  friend bool operator==(const PeerParked&, const PeerParked&) = default;
};
struct PeerActivated {
  std::string peer;
  friend bool operator==(const PeerActivated&, const PeerActivated&) = default;
};
struct SignalGoIdle {
  std::string peer;
  friend bool operator==(const SignalGoIdle&, const SignalGoIdle&) = default;
};
struct PeerClosed {
  std::string peer;
  friend bool operator==(const PeerClosed&, const PeerClosed&) = default;
};
struct SetPeerRoutes {
  std::map<std::string, std::vector<std::string>> peers;  // peer id to routed prefixes
  friend bool operator==(const SetPeerRoutes&, const SetPeerRoutes&) = default;
};
struct SetVdnsResponder {
  std::optional<VdnsActivation> activation;  // absent switches the responder off
  friend bool operator==(const SetVdnsResponder&, const SetVdnsResponder&) = default;
};
struct SetDnsInterceptor {
  std::optional<DnsInterceptorActivation> activation;
  friend bool operator==(const SetDnsInterceptor&, const SetDnsInterceptor&) = default;
};
struct SetDnsForwarder {
  std::optional<DnsForwarderActivation> activation;
  friend bool operator==(const SetDnsForwarder&, const SetDnsForwarder&) = default;
};
struct SetDnsUpstreams {
  std::vector<IpAddr> servers;
  friend bool operator==(const SetDnsUpstreams&, const SetDnsUpstreams&) = default;
};
struct SetNsGroups {
  std::optional<NsGroupsActivation> activation;
  friend bool operator==(const SetNsGroups&, const SetNsGroups&) = default;
};
struct ResolverCommitted {
  std::uint64_t generation = 0;
  std::vector<std::uint16_t> keys;  // held replies that may now be released
  // The answers' addresses that were routed: a reply waits for its own among these to be in the
  // tunnel's routes; its other addresses go to the client unrouted (the host or another router's
  // routes reach them) unless withheld.
  std::vector<IpAddr> routed;
  // The answers' addresses taken out before they reach the client: traffic to them would not go
  // where the device means it to. An answer left with no address is answered with an error.
  std::vector<IpAddr> withheld;
  friend bool operator==(const ResolverCommitted&, const ResolverCommitted&) = default;
};
struct SelectionApplied {
  std::uint64_t request_id = 0;
  // The receipt, or the failure text handed to the caller.
  tl::expected<selection_store::SelectionReceipt, std::string> outcome;
  friend bool operator==(const SelectionApplied& a, const SelectionApplied& b) {
    if (a.request_id != b.request_id || a.outcome.has_value() != b.outcome.has_value()) {
      return false;
    }
    return a.outcome.has_value() ? *a.outcome == *b.outcome : a.outcome.error() == b.outcome.error();
  }
};
struct NetworkChanged {
  friend bool operator==(const NetworkChanged&, const NetworkChanged&) = default;
};
}  // namespace engine_command

struct EngineCommand
    : OneOf<engine_command::NotifyState, engine_command::NotifyPeers,
            engine_command::NotifyNetworks, engine_command::ConfigureTunnel, engine_command::Peer,
            engine_command::PeerDriverEvent, engine_command::ArmTimer,
            engine_command::SessionHint, engine_command::PeerOpened, engine_command::PeerParked,
            engine_command::PeerActivated, engine_command::SignalGoIdle,
            engine_command::PeerClosed, engine_command::SetPeerRoutes,
            engine_command::SetVdnsResponder, engine_command::SetDnsInterceptor,
            engine_command::SetDnsForwarder, engine_command::SetDnsUpstreams,
            engine_command::SetNsGroups, engine_command::ResolverCommitted,
            engine_command::SelectionApplied, engine_command::NetworkChanged> {
  using OneOf::OneOf;
};
std::string log_form(const EngineCommand& value);

}  // namespace orvane::virarov::model::event
