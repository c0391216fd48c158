// Everything that can happen to a running connectivity session, as the engine actor takes it
// one at a time: management and rendezvous input, platform input, timers, worker results, a
// network map, route selections, name-server group health, a configured tunnel (or one that
// failed), start, stop and shutdown. Plain values, copied deeply and safe to move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/model/events/error.h"
#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/events/peer_records.h"
#include "core/virarov/model/netmap/map_input.h"
#include "core/virarov/model/platform/ns_group.h"
#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::model::event {

using Duration = std::chrono::nanoseconds;
using IpAddr = stun::IpAddress;

namespace mgmt {
struct NetworkMap {
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> payload;  // as received
  friend bool operator==(const NetworkMap&, const NetworkMap&) = default;
};
struct StreamDead {
  std::string reason;
  friend bool operator==(const StreamDead&, const StreamDead&) = default;
};
struct PermissionDenied {
  std::string reason;
  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
struct TenantBlocked {
  platform::TenantBlockReason reason = platform::TenantBlockReason::Suspended;
  std::optional<Duration> retry_after;
  friend bool operator==(const TenantBlocked&, const TenantBlocked&) = default;
};
struct Transient {
  std::string reason;
  friend bool operator==(const Transient&, const Transient&) = default;
};
}  // namespace mgmt

struct MgmtSyncEvent : OneOf<mgmt::NetworkMap, mgmt::StreamDead, mgmt::PermissionDenied,
                             mgmt::TenantBlocked, mgmt::Transient> {
  using OneOf::OneOf;
};
std::string log_form(const MgmtSyncEvent& value);

namespace signalling {
struct Offer {
  std::string peer;
  event::OfferAnswer offer;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  std::string peer;
  event::OfferAnswer answer;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Candidate {
  std::string peer;
  std::string candidate;  // one ICE candidate line
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
struct GoIdle {
  std::string peer;
  friend bool operator==(const GoIdle&, const GoIdle&) = default;
};
struct StreamDead {
  std::string reason;
  friend bool operator==(const StreamDead&, const StreamDead&) = default;
};
}  // namespace signalling

struct SignalEvent
    : OneOf<signalling::Offer, signalling::Answer, signalling::Candidate, signalling::GoIdle, signalling::StreamDead> {
  using OneOf::OneOf;
};
std::string log_form(const SignalEvent& value);

namespace platform_inbound {
struct NetworkChanged {
  friend bool operator==(const NetworkChanged&, const NetworkChanged&) = default;
};
struct UpdatedHostDns {
  std::vector<IpAddr> servers;
  friend bool operator==(const UpdatedHostDns&, const UpdatedHostDns&) = default;
};
// The host's own networks and next hops as they are now, read again after the kernel reported a
// change of an address, a link or a route.
struct HostNeighbourhood {
  struct Network {
    IpAddr address;
    std::uint8_t length = 0;
    friend bool operator==(const Network&, const Network&) = default;
  };
  std::vector<Network> networks;
  std::vector<IpAddr> gateways;
  friend bool operator==(const HostNeighbourhood&, const HostNeighbourhood&) = default;
};
}  // namespace platform_inbound

struct PlatformInbound : OneOf<platform_inbound::NetworkChanged, platform_inbound::UpdatedHostDns,
                               platform_inbound::HostNeighbourhood> {
  using OneOf::OneOf;
};
std::string log_form(const PlatformInbound& value);

namespace timer {
struct Engine {
  friend bool operator==(const Engine&, const Engine&) = default;
};
struct LazySweep {
  friend bool operator==(const LazySweep&, const LazySweep&) = default;
};
struct PeerGuard {
  std::string peer;
  friend bool operator==(const PeerGuard&, const PeerGuard&) = default;
};
}  // namespace timer

struct TimerTick : OneOf<timer::Engine, timer::LazySweep, timer::PeerGuard> {
  using OneOf::OneOf;
};
std::string log_form(const TimerTick& value);

struct WorkerJobId {
  std::uint64_t value = 0;
  friend auto operator<=>(const WorkerJobId&, const WorkerJobId&) = default;
};
// "WorkerJobId(7)"
std::string log_form(WorkerJobId value);

namespace worker {
struct PeerCommand {
  std::string peer;
  event::PeerDriverCommand command;
  friend bool operator==(const PeerCommand&, const PeerCommand&) = default;
};
struct PeerEvent {
  std::string peer;
  event::PeerDriverEvent event;
  friend bool operator==(const PeerEvent&, const PeerEvent&) = default;
};
struct Done {
  WorkerJobId job;
  std::optional<std::string> error;
  friend bool operator==(const Done&, const Done&) = default;
};
}  // namespace worker

struct WorkerResult : OneOf<worker::PeerCommand, worker::PeerEvent, worker::Done> {
  using OneOf::OneOf;
};
std::string log_form(const WorkerResult& value);

namespace selection_op {
struct Select {
  std::vector<std::string> ids;
  bool append = false;  // false replaces the selection
  friend bool operator==(const Select&, const Select&) = default;
};
struct Deselect {
  std::vector<std::string> ids;
  friend bool operator==(const Deselect&, const Deselect&) = default;
};
struct SelectAll {
  friend bool operator==(const SelectAll&, const SelectAll&) = default;
};
struct DeselectAll {
  friend bool operator==(const DeselectAll&, const DeselectAll&) = default;
};
}  // namespace selection_op

struct RouteSelectionOp : OneOf<selection_op::Select, selection_op::Deselect,
                                selection_op::SelectAll, selection_op::DeselectAll> {
  using OneOf::OneOf;
};
std::string log_form(const RouteSelectionOp& value);

// The DNS interceptor's report that a routed domain resolved.
struct ResolvedDomainSignal {
  std::vector<IpAddr> ips;  // IPv4, in answer order
  std::string domain;
  std::string peer;  // the peer the query was bound to
  std::uint64_t generation = 0;  // the DNS configuration the query was made under
  std::uint16_t pending_key = 0;  // the interceptor's query port holding the client's reply
  std::uint32_t ttl = 0;          // seconds: the smallest TTL of the answer's A records
  // The answer's other addresses, never routed: its AAAA records, A records outside its answer
  // section, and its service records' address hints.
  std::vector<IpAddr> others;
  friend bool operator==(const ResolvedDomainSignal&, const ResolvedDomainSignal&) = default;
};
std::string log_form(const ResolvedDomainSignal& value);

namespace engine_event {
struct Mgmt {
  MgmtSyncEvent event;
  friend bool operator==(const Mgmt&, const Mgmt&) = default;
};
struct Signal {
  SignalEvent event;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct Platform {
  PlatformInbound event;
  friend bool operator==(const Platform&, const Platform&) = default;
};
struct Timer {
  TimerTick tick;
  friend bool operator==(const Timer&, const Timer&) = default;
};
struct Worker {
  WorkerResult result;
  friend bool operator==(const Worker&, const Worker&) = default;
};
struct ApplyMap {
  netmap::MapInput map;
  friend bool operator==(const ApplyMap&, const ApplyMap&) = default;
};
struct PeerActivity {
  std::string peer;  // traffic was seen for a parked peer
  friend bool operator==(const PeerActivity&, const PeerActivity&) = default;
};
struct ResolvedDomain {
  ResolvedDomainSignal signal;
  friend bool operator==(const ResolvedDomain&, const ResolvedDomain&) = default;
};
struct SelectRoutes {
  std::uint64_t request_id = 0;
  RouteSelectionOp op;
  friend bool operator==(const SelectRoutes&, const SelectRoutes&) = default;
};
struct NsGroupHealth {
  std::uint64_t generation = 0;  // the DNS generation the report belongs to
  std::vector<platform::NsGroupHealth> groups;
  friend bool operator==(const NsGroupHealth&, const NsGroupHealth&) = default;
};
struct TunnelConfigured {
  platform::TunnelConfig config;
  std::uint64_t revision = 0;
  friend bool operator==(const TunnelConfigured&, const TunnelConfigured&) = default;
};
// The tunnel configuration of `revision` failed (or its run ended without a result): the data
// plane stays closed, and the generation ends with `error` so that a later one can try again.
struct TunnelConfigureFailed {
  std::uint64_t revision = 0;
  error::Error error;
  friend bool operator==(const TunnelConfigureFailed&, const TunnelConfigureFailed&) = default;
};
struct Start {
  friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
}  // namespace engine_event

struct EngineEvent
    : OneOf<engine_event::Mgmt, engine_event::Signal, engine_event::Platform, engine_event::Timer,
            engine_event::Worker, engine_event::ApplyMap, engine_event::PeerActivity,
            engine_event::ResolvedDomain, engine_event::SelectRoutes, engine_event::NsGroupHealth,
            engine_event::TunnelConfigured, engine_event::Start, engine_event::Stop,
            engine_event::Shutdown, engine_event::TunnelConfigureFailed> {
  using OneOf::OneOf;
};
std::string log_form(const EngineEvent& value);

}  // namespace orvane::virarov::model::event
