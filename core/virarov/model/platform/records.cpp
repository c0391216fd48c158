/*
 * Renders the platform layer's states, records and diagnostics as log text, and converts a
 * name-server group's health into its diagnostic record. Enums become bare words, records go
 * through LogForm, and Diagnostics nests the forms of its parts, so what a part hides stays hidden
 * in the whole. Small helpers decide how an optional field shows: as a presence flag when its
 * value should stay out of the log, or as None or Some(...) when the value may be seen.
 */
#include "core/virarov/model/platform/records.h"

#include "core/virarov/model/platform/ns_group.h"

namespace orvane::virarov::model::platform {
namespace {

// Tests only whether the optional is filled; one that holds an empty string still counts as
// present.
template <typename T>
bool present(const std::optional<T>& value) {
  return value.has_value();
}

// The overload of log_form is picked by the enum's type, so a filled value prints like
// Some(Relayed) and an empty one None. An enum used here needs its own log_form.
template <typename E>
std::string enum_form(const std::optional<E>& value) {
  return optional_form(value, [](E v) { return log_form(v); });
}

// Keeps a missing number apart from zero: None against Some(0). The 32-bit overload below does the
// same for the narrower fields.
std::string number_form(const std::optional<std::uint64_t>& value) {
  return optional_form(value, [](std::uint64_t v) { return std::to_string(v); });
}

std::string number_form(const std::optional<std::uint32_t>& value) {
  return optional_form(value, [](std::uint32_t v) { return std::to_string(v); });
}

}  // namespace

std::string log_form(SessionState value) {
  switch (value) {
    case SessionState::Idle:
      return "Idle";
    case SessionState::Connecting:
      return "Connecting";
    case SessionState::Connected:
      return "Connected";
    case SessionState::Disconnecting:
      return "Disconnecting";
    case SessionState::NeedsLogin:
      return "NeedsLogin";
  }
  // No case above returns this word, so in a log it marks a state value the switch does not
  // handle.
  return "Unknown";
}

std::string log_form(MgmtState value) {
  switch (value) {
    case MgmtState::Connected:
      return "Connected";
    case MgmtState::BackingOff:
      return "BackingOff";
    case MgmtState::Disconnected:
      return "Disconnected";
    case MgmtState::Unknown:
      return "Unknown";
  }
  // Shares its text with the Unknown enumerator, so the log cannot tell an unhandled value from a
  // state that is really unknown. The signal, transport and presence forms below behave the same
  // way.
  return "Unknown";
}

std::string log_form(SignalState value) {
  switch (value) {
    case SignalState::Connected:
      return "Connected";
    case SignalState::Connecting:
      return "Connecting";
    case SignalState::Dead:
      return "Dead";
    case SignalState::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string log_form(ActiveTransport value) {
  switch (value) {
    case ActiveTransport::Ice:
      return "Ice";
    case ActiveTransport::CustomRelay:
      return "CustomRelay";
    case ActiveTransport::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string log_form(IceCandidateKind value) {
  switch (value) {
    case IceCandidateKind::Host:
      return "Host";
    case IceCandidateKind::ServerReflexive:
      return "ServerReflexive";
    case IceCandidateKind::PeerReflexive:
      return "PeerReflexive";
    case IceCandidateKind::Relayed:
      return "Relayed";
  }
  // Here the word stands only for an unhandled value, since no candidate kind above prints it.
  return "Unknown";
}

std::string log_form(PeerManagementPresence value) {
  switch (value) {
    case PeerManagementPresence::Unknown:
      return "Unknown";
    case PeerManagementPresence::Online:
      return "Online";
    case PeerManagementPresence::Offline:
      return "Offline";
  }
  return "Unknown";
}

std::string log_form(TenantBlockReason value) {
  switch (value) {
    case TenantBlockReason::Suspended:
      return "Suspended";
    case TenantBlockReason::NoActivePlan:
      return "NoActivePlan";
  }
  return "Unknown";
}

// The address is reduced to whether it is set and the lists to their sizes; the MTU is the one
// setting shown with its value.
std::string log_form(const TunnelConfig& v) {
  return LogForm("TunnelConfig")
      .flag("address_configured", !v.address.empty())
      .number("mtu", v.mtu)
      .count("dns_count", v.dns.size())
      .count("search_domain_count", v.search_domains.size())
      .count("route_count", v.routes.size())
      .count("match_domain_count", v.match_domains.size())
      .finish();
}

// Required strings count as configured when they are not empty, optional fields when they are
// filled. Key, addresses, endpoints, times and byte counts show only as flags, while presence,
// transport and candidate kinds are printed, being plain enum words.
std::string log_form(const PeerInfo& v) {
  return LogForm("PeerInfo")
      .flag("public_key_configured", !v.public_key.empty())
      .flag("ip_configured", present(v.ip))
      .flag("fqdn_configured", present(v.fqdn))
      .flag("connection_status_configured", !v.connection_status.empty())
      .raw("management_presence", log_form(v.management_presence))
      .count("routed_networks_count", v.routed_networks.size())
      .flag("conn_status_update_ms_present", present(v.conn_status_update_ms))
      .flag("last_handshake_at_ms_present", present(v.last_handshake_at_ms))
      .raw("active_transport", enum_form(v.active_transport))
      .raw("ice_local_candidate", enum_form(v.ice_local_candidate))
      .raw("ice_remote_candidate", enum_form(v.ice_remote_candidate))
      .flag("local_endpoint_present", present(v.local_endpoint))
      .flag("remote_endpoint_present", present(v.remote_endpoint))
      .flag("last_rtt_ms_present", present(v.last_rtt_ms))
      .flag("tx_bytes_present", present(v.tx_bytes))
      .flag("rx_bytes_present", present(v.rx_bytes))
      .finish();
}

std::string log_form(const DomainInfo& v) {
  return LogForm("DomainInfo")
      .flag("domain_configured", !v.domain.empty())
      .count("resolved_ips_count", v.resolved_ips.size())
      .finish();
}

// Only the selected flag carries a value of the record itself; the other fields say whether
// something is set or how many domains there are.
std::string log_form(const NetworkInfo& v) {
  return LogForm("NetworkInfo")
      .flag("name_configured", !v.name.empty())
      .flag("network_configured", !v.network.empty())
      .flag("peer_configured", present(v.peer))
      .flag("status_configured", !v.status.empty())
      .flag("selected", v.selected)
      .count("domains_count", v.domains.size())
      .finish();
}

std::string log_form(const BuildInfo& v) {
  // Goes through text, so the version is quoted and any control character in it is escaped.
  return LogForm("BuildInfo").text("core_version", v.core_version).finish();
}

// The time of the last sync is shown only as present or absent, whereas counters, ages and
// revisions keep their numbers, for example mgmt_reconnects: Some(3).
std::string log_form(const ControlPlaneDiag& v) {
  return LogForm("ControlPlaneDiag")
      .raw("mgmt_state", enum_form(v.mgmt_state))
      .flag("mgmt_last_sync_epoch_ms_present", present(v.mgmt_last_sync_epoch_ms))
      .raw("mgmt_reconnects", number_form(v.mgmt_reconnects))
      .raw("signal_state", enum_form(v.signal_state))
      .raw("stream_age_ms", number_form(v.stream_age_ms))
      .raw("netmap_rev", number_form(v.netmap_rev))
      .finish();
}

std::string log_form(const ConnectionDiag& v) {
  return LogForm("ConnectionDiag")
      .raw("state", enum_form(v.state))
      .raw("uptime_ms", number_form(v.uptime_ms))
      .flag("ip_present", present(v.ip))
      .raw("mtu", number_form(v.mtu))
      .raw("iface", optional_form(v.iface, [](const std::string& s) { return quoted(s); }))
      .finish();
}

std::string log_form(const HostDnsDiag& v) {
  return LogForm("HostDnsDiag")
      .count("resolvers_count", v.resolvers.size())
      .flag("last_resolve_epoch_ms_present", present(v.last_resolve_epoch_ms))
      .flag("produced_no_addresses", v.produced_no_addresses)
      .finish();
}

// Makes an independent copy with each server as text, in the order the health report lists them.
// The result holds the real domain and addresses; hiding them is left to log_form below, so a
// field copied here must also be considered there.
NsGroupDiag NsGroupDiag::from(const platform::NsGroupHealth& health) {
  NsGroupDiag diag;
  diag.domain = health.domain;
  diag.upstreams.reserve(health.servers.size());
  for (const auto& server : health.servers) diag.upstreams.push_back(server.to_string());
  diag.search_domain = health.search_domain;
  diag.disabled = health.disabled;
  diag.failures = health.failures;
  return diag;
}

// Hides the domain and counts the upstreams that from() wrote out in full.
std::string log_form(const NsGroupDiag& v) {
  return LogForm("NsGroupDiag")
      .redacted("domain")
      .count("upstreams_count", v.upstreams.size())
      .flag("search_domain", v.search_domain)
      .flag("disabled", v.disabled)
      .number("failures", v.failures)
      .finish();
}

std::string log_form(const TenantBlockState& v) {
  return LogForm("TenantBlockState")
      .raw("reason", log_form(v.reason))
      .raw("next_attempt_epoch_ms", number_form(v.next_attempt_epoch_ms))
      .finish();
}

std::string log_form(const Diagnostics& v) {
  // Renders the groups in list order. An empty list gives Some([]) and an absent one None, so the
  // log tells "no groups" from "not reported".
  const auto list_form = [](const std::vector<NsGroupDiag>& groups) {
    std::string text = "[";
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (i != 0) text += ", ";
      text += log_form(groups[i]);
    }
    return text + "]";
  };
  // Nested forms are added with raw because text would wrap them in quotes and escape the quotes
  // inside them.
  return LogForm("Diagnostics")
      .raw("build", log_form(v.build))
      .raw("control_plane", log_form(v.control_plane))
      .raw("connection", log_form(v.connection))
      .raw("host_dns",
           optional_form(v.host_dns, [](const HostDnsDiag& d) { return log_form(d); }))
      .raw("lazy_connection_enabled", optional_form(v.lazy_connection_enabled, [](bool b) {
             // Written out as words, since std::to_string would turn the bool into 1 or 0.
             return std::string(b ? "true" : "false");
           }))
      .raw("ns_groups", optional_form(v.ns_groups, list_form))
      .raw("tenant_block",
           optional_form(v.tenant_block, [](const TenantBlockState& t) { return log_form(t); }))
      .finish();
}

// The two endpoint flags are constants and do not depend on the record; only the last flag tests a
// field.
std::string log_form(const PeerIceStats& v) {
  return LogForm("PeerIceStats")
      .raw("local_candidate", enum_form(v.local_candidate))
      .raw("remote_candidate", enum_form(v.remote_candidate))
      .flag("local_endpoint_present", true)
      .flag("remote_endpoint_present", true)
      .flag("last_rtt_ms_present", present(v.last_rtt_ms))
      .finish();
}

// Prints the byte counts themselves, unlike the PeerInfo form, which only says whether they are
// there.
std::string log_form(const PeerLinkStats& v) {
  return LogForm("PeerLinkStats").number("tx_bytes", v.tx_bytes).number("rx_bytes", v.rx_bytes).finish();
}

// The view refers to a string literal, so it stays valid after the error object is gone. A kind
// outside the cases reads as unavailable, and log_form below falls back the same way.
std::string_view PlatformError::message() const {
  switch (kind) {
    case Kind::ConfigureTunnel:
      return "configure tunnel failed";
    case Kind::ProtectSocket:
      return "protect socket failed";
    case Kind::Unavailable:
      return "platform unavailable";
  }
  return "platform unavailable";
}

// Gives the bare variant name, without the braces LogForm would add for fields.
std::string log_form(const PlatformError& v) {
  switch (v.kind) {
    case PlatformError::Kind::ConfigureTunnel:
      return "ConfigureTunnel";
    case PlatformError::Kind::ProtectSocket:
      return "ProtectSocket";
    case PlatformError::Kind::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

}  // namespace orvane::virarov::model::platform
