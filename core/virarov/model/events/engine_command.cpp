/*
 * Turns an engine command, or one of the DNS activation records, into one line for the log. The
 * EngineCommand overload dispatches on the alternative held and builds the line from counts,
 * flags, numbers and the forms of nested values. Peer ids, prefixes, record names and the tunnel
 * configuration do not appear in the text built here; they are replaced by a redaction mark or by
 * a size. The functions keep no state and can be called in any order.
 */
#include "core/virarov/model/events/engine_command.h"

namespace orvane::virarov::model::event {
namespace {

// The inner text is inserted as it stands, without quoting, so callers pass a form that is already
// rendered.
std::string tuple(std::string_view name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

// Starts the line of a command that names a peer, with the id redacted from the outset. The
// returned LogForm is constructed before the temporary it is moved from is destroyed, so callers
// can go on chaining fields.
LogForm peer_form(std::string_view name) { return std::move(LogForm(name).redacted("peer")); }

// Shared by the commands that switch a service on or off. The count callback runs only when an
// activation is present: one with three records gives an active flag of true and a count of 3, an
// absent one gives false and 0. An activation with an empty list also counts 0, so the flag is
// what tells the two apart.
template <typename A, typename Count>
std::string activation_form(std::string_view name, const std::optional<A>& activation,
                            std::string_view count_name, Count count) {
  return LogForm(name)
      .flag("active", activation.has_value())
      .count(count_name, activation ? count(*activation) : 0)
      .finish();
}

}  // namespace

std::string log_form(const VdnsActivation& v) {
  return LogForm("VdnsActivation")
      .count("records", v.records.size())
      .count("authorities", v.authorities.size())
      .finish();
}

std::string log_form(const DnsInterceptorActivation& v) {
  return LogForm("DnsInterceptorActivation").count("bindings", v.bindings.size()).finish();
}

std::string log_form(const DnsForwarderActivation& v) {
  return LogForm("DnsForwarderActivation")
      .count("blocked_suffixes", v.blocked_suffixes.size())
      .finish();
}

std::string log_form(const NsGroupsActivation& v) {
  return LogForm("NsGroupsActivation")
      .number("generation", v.generation)
      .count("groups", v.groups.size())
      .finish();
}

std::string log_form(const EngineCommand& value) {
  using namespace engine_command;
  // Captured by reference below; that is sound because the visit finishes before this function
  // returns.
  const std::string redacted = quoted(kRedacted);
  // There is no catch-all lambda, so an alternative added to EngineCommand needs its own entry
  // here.
  return value.visit(Overloaded{
      [](const NotifyState& c) { return tuple("NotifyState", platform::log_form(c.state)); },
      [](const NotifyPeers& c) {
        return LogForm("NotifyPeers").count("count", c.peers.size()).finish();
      },
      [](const NotifyNetworks& c) {
        return LogForm("NotifyNetworks").count("count", c.networks.size()).finish();
      },
      [&](const ConfigureTunnel&) { return tuple("ConfigureTunnel", redacted); },
      [](const Peer& c) {
        return peer_form("Peer").raw("command", event::log_form(c.command)).finish();
      },
      [](const engine_command::PeerDriverEvent& c) {
        // The qualified name is needed: with the using-directive above, a bare PeerDriverEvent
        // would be ambiguous between this command and the event record of the same name in the
        // enclosing namespace.
        return peer_form("PeerDriverEvent").raw("event", event::log_form(c.event)).finish();
      },
      [](const ArmTimer& c) {
        return LogForm("ArmTimer")
            .raw("tick", log_form(c.tick))
            .raw("after", duration_form(c.after))
            .finish();
      },
      [](const SessionHint& c) { return tuple("SessionHint", event::log_form(c.exit)); },
      [](const PeerOpened& c) {
        return peer_form("PeerOpened")
            .raw("ice", event::log_form(c.ice))
            .count("allowed_ips", c.allowed_ips.size())
            .number("wg_index", c.wg_index)
            .finish();
      },
      [](const PeerParked&) { return peer_form("PeerParked").finish(); },
      [](const PeerActivated&) { return peer_form("PeerActivated").finish(); },
      [](const SignalGoIdle&) { return peer_form("SignalGoIdle").finish(); },
      [](const PeerClosed&) { return peer_form("PeerClosed").finish(); },
      [](const SetPeerRoutes& c) {
        std::size_t prefixes = 0;
        // Adds up the list lengths, so a prefix routed through two peers counts twice: lists of 3
        // and 1 give 2 peers and 4 prefixes.
        for (const auto& [peer, routes] : c.peers) prefixes += routes.size();
        return LogForm("SetPeerRoutes")
            .count("peers", c.peers.size())
            .count("prefixes", prefixes)
            .finish();
      },
      [](const SetVdnsResponder& c) {
        return activation_form("SetVdnsResponder", c.activation, "records",
                               [](const VdnsActivation& a) { return a.records.size(); });
      },
      [](const SetDnsInterceptor& c) {
        return activation_form("SetDnsInterceptor", c.activation, "bindings",
                               [](const DnsInterceptorActivation& a) { return a.bindings.size(); });
      },
      [](const SetDnsForwarder& c) {
        return activation_form(
            "SetDnsForwarder", c.activation, "blocked_suffixes",
            [](const DnsForwarderActivation& a) { return a.blocked_suffixes.size(); });
      },
      [](const SetDnsUpstreams& c) {
        return LogForm("SetDnsUpstreams").count("servers", c.servers.size()).finish();
      },
      [](const SetNsGroups& c) {
        return activation_form("SetNsGroups", c.activation, "groups",
                               [](const NsGroupsActivation& a) { return a.groups.size(); });
      },
      [](const ResolverCommitted& c) {
        return LogForm("ResolverCommitted")
            .count("keys", c.keys.size())
            .count("routed", c.routed.size())
            .finish();
      },
      [](const SelectionApplied& c) {
        // Points into the command's own outcome and is null when the selection failed; the failure
        // text itself is reduced to the error_present flag.
        const auto* receipt = c.outcome ? &*c.outcome : nullptr;
        // Keeps a failure distinct from a receipt with zero values. A persisted receipt with two
        // unrecognized ids renders as Some(true) and Some(2), a failure as None for both; render
        // is not called without a receipt.
        const auto some = [&](auto render) {
          return receipt ? "Some(" + render(*receipt) + ")" : std::string("None");
        };
        return LogForm("SelectionApplied")
            .number("request_id", c.request_id)
            .flag("error_present", !c.outcome.has_value())
            .raw("persisted", some([](const selection_store::SelectionReceipt& r) {
                   return std::string(r.persisted() ? "true" : "false");
                 }))
            .raw("unrecognized_ids", some([](const selection_store::SelectionReceipt& r) {
                   return std::to_string(r.unrecognized_ids);
                 }))
            .finish();
      },
      [](const NetworkChanged&) { return std::string("NetworkChanged"); },
  });
}

}  // namespace orvane::virarov::model::event
