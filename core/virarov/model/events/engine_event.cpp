/*
 * Renders engine events for the log. The EngineEvent overload picks the alternative held and hands
 * its payload to the overload for that payload's type, which dispatches again, so the line nests
 * as the value does: a timer event holding the engine tick becomes "Timer(Engine)". Peer ids,
 * candidates, domains and addresses are redacted, counted or left out in the text built here, and
 * peer commands, offers and answers are passed to the log_form of their own records. Nothing is
 * stored between calls.
 */
#include "core/virarov/model/events/engine_event.h"

namespace orvane::virarov::model::event {
namespace {

std::string event_tuple(std::string_view name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

// Passes duration_form as the renderer for a present value, leaving the absent case to
// optional_form.
std::string retry_form(const std::optional<Duration>& value) {
  return optional_form(value, duration_form);
}

}  // namespace

// The map's payload is reduced to its length, while the reason strings are logged as text. Whoever
// fills in a reason should therefore keep private data out of it.
std::string log_form(const MgmtSyncEvent& value) {
  return value.visit(Overloaded{
      [](const mgmt::NetworkMap& e) {
        return LogForm("NetworkMap")
            .number("serial", e.serial)
            .count("payload_len", e.payload.size())
            .finish();
      },
      [](const mgmt::StreamDead& e) { return LogForm("StreamDead").text("reason", e.reason).finish(); },
      [](const mgmt::PermissionDenied& e) {
        return LogForm("PermissionDenied").text("reason", e.reason).finish();
      },
      [](const mgmt::TenantBlocked& e) {
        return LogForm("TenantBlocked")
            .raw("reason", platform::log_form(e.reason))
            .raw("retry_after", retry_form(e.retry_after))
            .finish();
      },
      [](const mgmt::Transient& e) { return LogForm("Transient").text("reason", e.reason).finish(); },
  });
}

// The alternatives that carry a peer redact it here; StreamDead has none and logs its reason
// instead. The signalling qualifier matters, as mgmt has a StreamDead of its own.
std::string log_form(const SignalEvent& value) {
  return value.visit(Overloaded{
      [](const signalling::Offer& e) {
        return LogForm("Offer").redacted("peer").raw("offer", event::log_form(e.offer)).finish();
      },
      [](const signalling::Answer& e) {
        return LogForm("Answer").redacted("peer").raw("answer", event::log_form(e.answer)).finish();
      },
      [](const signalling::Candidate&) {
        return LogForm("Candidate").redacted("peer").redacted("candidate").finish();
      },
      [](const signalling::GoIdle&) { return LogForm("GoIdle").redacted("peer").finish(); },
      [](const signalling::StreamDead& e) {
        return LogForm("StreamDead").text("reason", e.reason).finish();
      },
  });
}

std::string log_form(const PlatformInbound& value) {
  return value.visit(Overloaded{
      [](const platform_inbound::NetworkChanged&) { return std::string("NetworkChanged"); },
      [](const platform_inbound::UpdatedHostDns& e) {
        return LogForm("UpdatedHostDns").count("servers", e.servers.size()).finish();
      },
      [](const platform_inbound::HostNeighbourhood& e) {
        return LogForm("HostNeighbourhood")
            .count("networks", e.networks.size())
            .count("gateways", e.gateways.size())
            .finish();
      },
  });
}

// The two ticks without a payload are bare names; a PeerGuard shows that it concerns a peer, but
// not which one.
std::string log_form(const TimerTick& value) {
  return value.visit(Overloaded{
      [](const timer::Engine&) { return std::string("Engine"); },
      [](const timer::LazySweep&) { return std::string("LazySweep"); },
      [](const timer::PeerGuard&) { return LogForm("PeerGuard").redacted("peer").finish(); },
  });
}

std::string log_form(WorkerJobId value) { return "WorkerJobId(" + std::to_string(value.value) + ")"; }

std::string log_form(const WorkerResult& value) {
  return value.visit(Overloaded{
      [](const worker::PeerCommand& e) {
        return LogForm("PeerCommand")
            .redacted("peer")
            .raw("command", event::log_form(e.command))
            .finish();
      },
      [](const worker::PeerEvent& e) {
        return LogForm("PeerEvent")
            .redacted("peer")
            .raw("event", event::log_form(e.event))
            .finish();
      },
      [](const worker::Done& e) {
        // The job id ties the line to its job. The error is reduced to whether one is set, so an
        // empty error string still counts as an error.
        return LogForm("Done")
            .raw("job", log_form(e.job))
            .flag("error_present", e.error.has_value())
            .finish();
      },
  });
}

// Ids are counted, not listed. A Select with an empty list stays distinct from DeselectAll in the
// log, since the first shows a count of 0 and the second is a bare name.
std::string log_form(const RouteSelectionOp& value) {
  return value.visit(Overloaded{
      [](const selection_op::Select& op) {
        return LogForm("Select").count("ids", op.ids.size()).flag("append", op.append).finish();
      },
      [](const selection_op::Deselect& op) {
        return LogForm("Deselect").count("ids", op.ids.size()).finish();
      },
      [](const selection_op::SelectAll&) { return std::string("SelectAll"); },
      [](const selection_op::DeselectAll&) { return std::string("DeselectAll"); },
  });
}

// The domain and the peer are left out, which leaves pending_key as the field that identifies the
// query. The count covers ips alone: two routed addresses and one in others give 2.
std::string log_form(const ResolvedDomainSignal& value) {
  return LogForm("ResolvedDomainSignal")
      .number("pending_key", value.pending_key)
      .count("ips", value.ips.size())
      .finish();
}

std::string log_form(const EngineEvent& value) {
  using namespace engine_event;
  // Shared by ApplyMap and TunnelConfigured, whose payloads are hidden whole; for the latter that
  // includes the revision, which TunnelConfigureFailed does show.
  const std::string redacted = quoted(kRedacted);
  // Each payload's type selects the log_form overload. With no catch-all lambda, a new EngineEvent
  // alternative needs an entry here.
  return value.visit(Overloaded{
      [](const Mgmt& e) { return event_tuple("Mgmt", log_form(e.event)); },
      [](const Signal& e) { return event_tuple("Signal", log_form(e.event)); },
      [](const Platform& e) { return event_tuple("Platform", log_form(e.event)); },
      [](const Timer& e) { return event_tuple("Timer", log_form(e.tick)); },
      [](const Worker& e) { return event_tuple("Worker", log_form(e.result)); },
      [&](const ApplyMap&) { return event_tuple("ApplyMap", redacted); },
      [](const PeerActivity&) { return LogForm("PeerActivity").redacted("peer").finish(); },
      [](const ResolvedDomain& e) { return event_tuple("ResolvedDomain", log_form(e.signal)); },
      [](const SelectRoutes& e) {
        return LogForm("SelectRoutes")
            .number("request_id", e.request_id)
            .raw("op", log_form(e.op))
            .finish();
      },
      [](const NsGroupHealth& e) {
        return LogForm("NsGroupHealth")
            .number("generation", e.generation)
            .count("groups", e.groups.size())
            .finish();
      },
      [&](const TunnelConfigured&) { return event_tuple("TunnelConfigured", redacted); },
      [](const Start&) { return std::string("Start"); },
      [](const Stop&) { return std::string("Stop"); },
      [](const Shutdown&) { return std::string("Shutdown"); },
      [](const TunnelConfigureFailed& e) {
        // Only the error's kind label is written, together with the revision that failed, not the
        // whole error value.
        return LogForm("TunnelConfigureFailed")
            .number("revision", e.revision)
            .raw("error", e.error.kind_label())
            .finish();
      },
  });
}

}  // namespace orvane::virarov::model::event
