/*
 * Renders the API's records and second-factor values as log text, with one debug_text overload per
 * type. An overload for a record chains TextForm calls in the order the entries appear and ends
 * with finish(), which yields the string. Many contents are reduced to a presence flag or an
 * element count, while states and several plain numbers are written out. Optional values become
 * text through the opt_ helpers or render_optional() and then go in through raw(), which adds no
 * quotes or escapes. Diagnostics calls the overloads of its parts, and the variant types choose
 * their text by the alternative they hold.
 */
#include "core/base/record_text.h"

#include <type_traits>

#include "core/base/text_form.h"

namespace orvane {
namespace {

// Argument-dependent lookup finds variant_name in the enum's own namespace, so one template serves
// enums from several namespaces. The name goes in without quotes.
template <typename E>
std::string opt_enum(const std::optional<E>& v) {
  return render_optional(v ? std::optional<std::string>(std::string(variant_name(*v)))
                           : std::nullopt);
}

// Zero stays distinct from absence: a held 0 gives Some(0), an empty optional gives None.
template <typename N>
std::string opt_number(const std::optional<N>& v) {
  return render_optional(v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt);
}

// The optional is tested first and its value second, so a held false gives Some(false) and not
// None.
std::string opt_bool(const std::optional<bool>& v) {
  return render_optional(v ? std::optional<std::string>(*v ? "true" : "false") : std::nullopt);
}

// The quotes go inside the wrapper, so a held text None reads Some("None") and can't be mistaken
// for an absent value.
std::string opt_quoted(const std::optional<std::string>& v) {
  return render_optional(v ? std::optional<std::string>(debug_quoted(*v)) : std::nullopt);
}

template <typename T>
std::uint64_t count(const std::vector<T>& v) {
  return v.size();
}

// A wait of 30 gives Some(30); no stated wait gives None.
std::string retry_after(const std::optional<std::uint32_t>& seconds) {
  return opt_number(seconds);
}

}  // namespace

// The chain runs on a temporary TextForm that lives until the end of the statement. finish()
// returns the string by value, so nothing refers to the form afterwards. An empty address gives
// address_configured: false, and two routes give route_count: 2.
std::string debug_text(const types::TunnelConfig& v) {
  return TextForm("TunnelConfig")
      .flag("address_configured", !v.address.empty())
      .number("mtu", v.mtu)
      .unsigned_number("dns_count", count(v.dns))
      .unsigned_number("search_domain_count", count(v.search_domains))
      .unsigned_number("route_count", count(v.routes))
      .unsigned_number("match_domain_count", count(v.match_domains))
      .finish();
}

std::string debug_text(const types::BuildInfo& v) {
  return TextForm("BuildInfo").quoted("core_version", v.core_version).finish();
}

// The sync time is reduced to whether there is one, while the reconnect count, stream age and
// netmap revision keep their numbers.
std::string debug_text(const types::ControlPlaneDiag& v) {
  return TextForm("ControlPlaneDiag")
      .raw("mgmt_state", opt_enum(v.mgmt_state))
      .flag("mgmt_last_sync_epoch_ms_present", v.mgmt_last_sync_epoch_ms.has_value())
      .raw("mgmt_reconnects", opt_number(v.mgmt_reconnects))
      .raw("signal_state", opt_enum(v.signal_state))
      .raw("stream_age_ms", opt_number(v.stream_age_ms))
      .raw("netmap_rev", opt_number(v.netmap_rev))
      .finish();
}

// The ip entry shows presence alone; iface keeps its text, quoted and escaped, as in Some("en0").
std::string debug_text(const types::ConnectionDiag& v) {
  return TextForm("ConnectionDiag")
      .raw("state", opt_enum(v.state))
      .raw("uptime_ms", opt_number(v.uptime_ms))
      .flag("ip_present", v.ip.has_value())
      .raw("mtu", opt_number(v.mtu))
      .raw("iface", opt_quoted(v.iface))
      .finish();
}

std::string debug_text(const types::HostDnsDiag& v) {
  return TextForm("HostDnsDiag")
      .unsigned_number("resolvers_count", count(v.resolvers))
      .flag("last_resolve_epoch_ms_present", v.last_resolve_epoch_ms.has_value())
      .flag("produced_no_addresses", v.produced_no_addresses)
      .finish();
}

// The domain entry is a fixed marker and reads the same for each group, so groups differ in the
// log just by their counts and flags.
std::string debug_text(const types::NsGroupDiag& v) {
  return TextForm("NsGroupDiag")
      .redacted("domain")
      .unsigned_number("upstreams_count", count(v.upstreams))
      .flag("search_domain", v.search_domain)
      .flag("disabled", v.disabled)
      .unsigned_number("failures", v.failures)
      .finish();
}

std::string debug_text(const types::TenantBlockDiag& v) {
  return TextForm("TenantBlockDiag")
      .raw("reason", variant_name(v.reason))
      .flag("next_attempt_epoch_ms_present", v.next_attempt_epoch_ms.has_value())
      .finish();
}

// Nested records are rendered first and passed to raw(). With quoted() they would be wrapped in
// quotes, and the quotes they already contain, such as those around core_version, would be
// escaped.
std::string debug_text(const types::Diagnostics& v) {
  // Keeps three states apart: no list gives None, an empty list gives Some([]), and two groups
  // give Some([NsGroupDiag { ... }, NsGroupDiag { ... }]).
  std::optional<std::string> groups;
  if (v.ns_groups) {
    std::string list = "[";
    for (std::size_t i = 0; i < v.ns_groups->size(); ++i) {
      if (i != 0) list += ", ";
      list += debug_text((*v.ns_groups)[i]);
    }
    groups = list + "]";
  }
  return TextForm("Diagnostics")
      .raw("build", debug_text(v.build))
      .raw("control_plane", debug_text(v.control_plane))
      .raw("connection", debug_text(v.connection))
      .raw("host_dns",
           render_optional(v.host_dns ? std::optional(debug_text(*v.host_dns)) : std::nullopt))
      .raw("lazy_connection_enabled", opt_bool(v.lazy_connection_enabled))
      .raw("ns_groups", render_optional(groups))
      .raw("tenant_block",
           render_optional(v.tenant_block ? std::optional(debug_text(*v.tenant_block))
                                          : std::nullopt))
      .finish();
}

// Presence is tested in two ways. public_key counts as configured when it is not empty, whereas
// the optional entries count as soon as they hold a value, even an empty or zero one: a
// last_rtt_ms of 0 gives last_rtt_ms_present: true. The byte counters appear as flags, not as
// amounts.
std::string debug_text(const types::PeerInfo& v) {
  return TextForm("PeerInfo")
      .flag("public_key_configured", !v.public_key.empty())
      .flag("ip_configured", v.ip.has_value())
      .flag("fqdn_configured", v.fqdn.has_value())
      .raw("connection_status", variant_name(v.connection_status))
      .raw("management_presence", variant_name(v.management_presence))
      .unsigned_number("routed_networks_count", count(v.routed_networks))
      .flag("conn_status_update_ms_present", v.conn_status_update_ms.has_value())
      .flag("last_handshake_at_ms_present", v.last_handshake_at_ms.has_value())
      .raw("active_transport", opt_enum(v.active_transport))
      .raw("ice_local_candidate", opt_enum(v.ice_local_candidate))
      .raw("ice_remote_candidate", opt_enum(v.ice_remote_candidate))
      .flag("local_endpoint_present", v.local_endpoint.has_value())
      .flag("remote_endpoint_present", v.remote_endpoint.has_value())
      .flag("last_rtt_ms_present", v.last_rtt_ms.has_value())
      .flag("tx_bytes_present", v.tx_bytes.has_value())
      .flag("rx_bytes_present", v.rx_bytes.has_value())
      .finish();
}

std::string debug_text(const types::DomainInfo& v) {
  return TextForm("DomainInfo")
      .flag("domain_configured", !v.domain.empty())
      .unsigned_number("resolved_ips_count", count(v.resolved_ips))
      .finish();
}

std::string debug_text(const types::NetworkInfo& v) {
  return TextForm("NetworkInfo")
      .flag("name_configured", !v.name.empty())
      .flag("network_configured", !v.network.empty())
      .flag("peer_configured", v.peer.has_value())
      .raw("status", variant_name(v.status))
      .flag("selected", v.selected)
      .unsigned_number("domains_count", count(v.domains))
      .finish();
}

// Each entry is false for an empty string, so the log tells which fields were filled in without
// giving their text. A field added through quoted() would put its content into the log.
std::string debug_text(const types::SystemInfo& v) {
  return TextForm("SystemInfo")
      .flag("hostname_configured", !v.hostname.empty())
      .flag("os_type_configured", !v.os_type.empty())
      .flag("kernel_configured", !v.kernel.empty())
      .flag("core_configured", !v.core.empty())
      .flag("platform_configured", !v.platform.empty())
      .flag("os_configured", !v.os.empty())
      .flag("ui_version_configured", !v.ui_version.empty())
      .flag("os_version_configured", !v.os_version.empty())
      .flag("kernel_version_configured", !v.kernel_version.empty())
      .flag("system_serial_number_configured", !v.system_serial_number.empty())
      .flag("system_product_name_configured", !v.system_product_name.empty())
      .flag("system_manufacturer_configured", !v.system_manufacturer.empty())
      .finish();
}

// The parameter has no name because nothing of it is read; the result is the constant text
// SsoIdentity { email: "[redacted]" }.
std::string debug_text(const tenant_list::SsoIdentity&) {
  return TextForm("SsoIdentity").redacted("email").finish();
}

std::string debug_text(const tenant_list::TenantInfo& v) {
  return TextForm("TenantInfo")
      .redacted("account_id")
      .redacted("name")
      .flag("enrolled", v.enrolled)
      .finish();
}

// The selection id is written as its number, but the tenants as a count alone, so no single tenant
// is rendered.
std::string debug_text(const tenant_list::TenantChoices& v) {
  return TextForm("TenantChoices")
      .unsigned_number("selection_id", v.selection_id)
      .unsigned_number("tenants", count(v.tenants))
      .finish();
}

std::string debug_text(const step_up::SecondFactorConfirmation& v) {
  using C = step_up::SecondFactorConfirmation;
  if (std::holds_alternative<C::Totp>(v.value)) {
    return TextForm("Totp").redacted("code").finish();
  }
  // With Totp ruled out, the value has to be a SecurityKey. std::get throws
  // std::bad_variant_access for anything else, so a further alternative needs its own branch
  // before this line.
  const auto& key = std::get<C::SecurityKey>(v.value);
  return TextForm("SecurityKey")
      .redacted("registration_id")
      .redacted("credential_json")
      .flag("name_present", key.name.has_value())
      .unsigned_number("transports", count(key.transports))
      .finish();
}

std::string debug_text(const step_up::SecurityKeyChallengeOutcome& v) {
  using O = step_up::SecurityKeyChallengeOutcome;
  // The lambda names its return type because some branches return a string and others a literal,
  // and std::visit needs the same type for each alternative.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // T is the type of c without const and reference, as is_same_v would not match otherwise.
        // Just the branch chosen for T is instantiated, so a branch may use fields that the other
        // alternatives lack.
        if constexpr (std::is_same_v<T, O::Challenged>) {
          // The options JSON is measured, not shown: a text of size 512 gives
          // request_options_bytes: 512.
          return TextForm("Challenged")
              .unsigned_number("request_options_bytes", c.request_options_json.size())
              .quoted("relying_party_id", c.relying_party_id)
              .finish();
        } else if constexpr (std::is_same_v<T, O::Throttled>) {
          return TextForm("Throttled")
              .raw("retry_after_seconds", retry_after(c.retry_after_seconds))
              .finish();
        } else if constexpr (std::is_same_v<T, O::MethodUnavailable>) {
          return "MethodUnavailable";
        } else if constexpr (std::is_same_v<T, O::Unsupported>) {
          return "Unsupported";
        } else if constexpr (std::is_same_v<T, O::Unavailable>) {
          return "Unavailable";
        } else {
          // This last branch reads c.reason, so a new alternative that has no such field fails to
          // compile until it gets a branch of its own.
          return TextForm("SignInAgain").raw("reason", variant_name(c.reason)).finish();
        }
      },
      v.value);
}

std::string debug_text(const step_up::SecondFactorEnrolmentOutcome& v) {
  using O = step_up::SecondFactorEnrolmentOutcome;
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, O::Totp>) {
          // A literal in the same form as TotpSetup::debug_text(). Nothing is read from c, so no
          // copy of the URI or secret is made for logging; a change to that text has to be
          // repeated here.
          return "Totp { setup: TotpSetup([redacted]) }";
        } else if constexpr (std::is_same_v<T, O::SecurityKey>) {
          return TextForm("SecurityKey")
              .redacted("registration_id")
              .unsigned_number("creation_options_bytes", c.creation_options_json.size())
              .quoted("relying_party_id", c.relying_party_id)
              .finish();
        } else if constexpr (std::is_same_v<T, O::EmailArmed>) {
          return TextForm("EmailArmed").unsigned_number("factors", count(c.factors)).finish();
        } else if constexpr (std::is_same_v<T, O::SignInAgain>) {
          return TextForm("SignInAgain").raw("reason", variant_name(c.reason)).finish();
        } else if constexpr (std::is_same_v<T, O::AlreadySetUp>) {
          return "AlreadySetUp";
        } else if constexpr (std::is_same_v<T, O::EmailNotVerified>) {
          return "EmailNotVerified";
        } else if constexpr (std::is_same_v<T, O::LimitReached>) {
          return "LimitReached";
        } else if constexpr (std::is_same_v<T, O::MethodUnavailable>) {
          return "MethodUnavailable";
        } else if constexpr (std::is_same_v<T, O::Unsupported>) {
          return "Unsupported";
        } else {
          // The last branch reads nothing from c, so an alternative added to the variant without
          // its own branch would still compile and be logged as Unavailable.
          return "Unavailable";
        }
      },
      v.value);
}

std::string debug_text(const step_up::VerificationEmailOutcome& v) {
  using O = step_up::VerificationEmailOutcome;
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, O::Sent>) {
          // Tells whether the outcome holds an email, not what it is.
          return TextForm("Sent").flag("email_present", c.email.has_value()).finish();
        } else if constexpr (std::is_same_v<T, O::Throttled>) {
          return TextForm("Throttled")
              .raw("retry_after_seconds", retry_after(c.retry_after_seconds))
              .finish();
        } else if constexpr (std::is_same_v<T, O::SignInAgain>) {
          return TextForm("SignInAgain").raw("reason", variant_name(c.reason)).finish();
        } else if constexpr (std::is_same_v<T, O::EmailAlreadyVerified>) {
          return "EmailAlreadyVerified";
        } else if constexpr (std::is_same_v<T, O::Unsupported>) {
          return "Unsupported";
        } else {
          // Here too, an alternative without its own branch would be logged as Unavailable.
          return "Unavailable";
        }
      },
      v.value);
}

}  // namespace orvane
