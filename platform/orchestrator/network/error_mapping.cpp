/*
 * Turns the core's records and the failures of a start into what the desktop application and the
 * operating system receive, and writes and reads the diagnostics reply body. The record converters
 * copy field by field and build on each other: providerNetworkInfo on networkResource,
 * coreDiagnostics on connectionDiag. Decoding runs the other way through member and optionalMember
 * and returns at the first member that fails. Nothing is kept between calls.
 */
#include "platform/orchestrator/network/error_mapping.h"

#include <nlohmann/json.hpp>

#include "platform/provider/start_gate.h"

namespace orvane::provider {

std::string flatErrorMessage(std::string_view text) { return std::string(text); }
std::string flatErrorMessage(const CoreError& error) { return error.message; }

CodeAndMessage errorCodeAndMessage(const StartFailure& failure) {
  if (const auto* error = std::get_if<Error>(&failure)) return errorCodeAndMessage(*error);
  if (const auto* dns = std::get_if<HostDNSError>(&failure)) return {"Engine", std::string(host::text(*dns))};
  // The other two alternatives have returned by now, so this std::get cannot throw; a new
  // alternative in StartFailure needs its own branch above it.
  return {"Engine", to_string(std::get<ExitUnderlayProtectorError>(failure))};
}

Error toProviderError(HostDNSError error) { return OtherError{std::string(host::text(error))}; }
Error toProviderError(ExitUnderlayProtectorError error) { return OtherError{to_string(error)}; }

host::ipc::Error startGateNSError(const StartFailure& failure) {
  if (const auto* error = std::get_if<Error>(&failure)) return startGateError(*error);
  if (const auto* dns = std::get_if<HostDNSError>(&failure))
    return {"OrvaneTunnel.HostDNSError", code(*dns), std::string(host::text(*dns)), {}, nullptr};
  // The code sent is the enumerator's numeric value, so reordering the enum changes what the
  // operating system is told.
  auto underlay = std::get<ExitUnderlayProtectorError>(failure);
  return {"OrvaneTunnel.ExitUnderlayProtectorError", static_cast<std::int64_t>(underlay), to_string(underlay), {},
          nullptr};
}

contract::NetworkResource::Status networkResourceStatus(bool selected, api::NetworkStatus status) {
  using Status = contract::NetworkResource::Status;
  // Selection is tested first: an unselected network is inactive even while connected, and a
  // selected one that is still connecting is noPath.
  if (!selected) return Status::inactive;
  return status == api::NetworkStatus::connected ? Status::active : Status::noPath;
}

contract::NetworkResource networkResource(const api::NetworkInfo& info) {
  contract::NetworkResource out;
  out.name = info.name;
  out.network = info.network;
  out.peer = info.peer;
  out.selected = info.selected;
  out.status = networkResourceStatus(info.selected, info.status);
  for (const auto& domain : info.domains) out.domains.push_back({domain.domain, domain.resolvedIps});
  return out;
}

NetworkInfo providerNetworkInfo(const api::NetworkInfo& info) {
  // Goes through networkResource so that the status rule stays in one place for both record types.
  auto resource = networkResource(info);
  return {resource.name, resource.network, resource.peer, resource.status, resource.selected, resource.domains};
}

contract::SelectionMigrationInspectionDTO selectionMigrationInspection(const api::SelectionMigrationInspection& in) {
  contract::SelectionMigrationInspectionDTO out;
  out.inspectionId = in.inspectionId;
  out.managementAuthority = in.managementAuthority;
  out.accountId = in.accountId;
  // The enum casts in this file convert by number, not by name. Both enums must list their cases
  // in the same order; a case inserted in the middle of one would silently change the meaning of
  // those after it.
  out.status = static_cast<contract::SelectionMigrationStatusDTO>(in.status);
  out.canonical = static_cast<contract::SelectionRecordStateDTO>(in.canonical);
  if (in.canonicalSummary) out.canonicalSummary = contract::SelectionSummaryDTO{in.canonicalSummary->deselectedCount,
                                                                                 in.canonicalSummary->deselectAll};
  for (const auto& candidate : in.candidates)
    out.candidates.push_back({candidate.candidateId, {candidate.summary.deselectedCount, candidate.summary.deselectAll}});
  out.invalidArtifactCount = in.invalidArtifactCount;
  for (auto choice : in.permittedChoices)
    out.permittedChoices.push_back(static_cast<contract::SelectionMigrationChoiceKindDTO>(choice));
  return out;
}

contract::ConnectionDiag connectionDiag(const api::ConnectionDiag& diag) {
  contract::ConnectionDiag out;
  // Guarded so that an unreported state stays absent instead of becoming the first enumerator.
  if (diag.state) out.state = static_cast<contract::CoreSessionState>(*diag.state);
  out.uptimeMs = diag.uptimeMs;
  out.ip = diag.ip;
  out.mtu = diag.mtu;
  out.iface = diag.iface;
  return out;
}

contract::CoreDiagnostics coreDiagnostics(const api::Diagnostics& in) {
  contract::CoreDiagnostics out;
  out.build.coreVersion = in.build.coreVersion;
  if (in.controlPlane.mgmtState) out.controlPlane.mgmtState = static_cast<contract::MgmtState>(*in.controlPlane.mgmtState);
  out.controlPlane.mgmtLastSyncEpochMs = in.controlPlane.mgmtLastSyncEpochMs;
  out.controlPlane.mgmtReconnects = in.controlPlane.mgmtReconnects;
  if (in.controlPlane.signalState)
    out.controlPlane.signalState = static_cast<contract::SignalState>(*in.controlPlane.signalState);
  out.controlPlane.streamAgeMs = in.controlPlane.streamAgeMs;
  out.controlPlane.netmapRev = in.controlPlane.netmapRev;
  out.connection = connectionDiag(in.connection);
  if (in.hostDns)
    out.hostDns = contract::HostDnsDiag{in.hostDns->resolvers, in.hostDns->lastResolveEpochMs,
                                        in.hostDns->producedNoAddresses};
  out.lazyConnectionEnabled = in.lazyConnectionEnabled;
  return out;
}

std::string encodeDesktopDiagnostics(const DesktopDiagnostics& d) {
  // The ordered type keeps keys in the order they are assigned, so the order of the lines below is
  // the order in the text.
  nlohmann::ordered_json o;
  o["appVersion"] = d.appVersion;
  o["daemonVersion"] = d.daemonVersion;
  o["uptimeSecs"] = d.uptimeSecs;
  o["socketAddress"] = d.socketAddress;
  o["daemonRunning"] = d.daemonRunning;
  // An absent value leaves the key out rather than writing null; decodeDesktopDiagnostics would
  // refuse null as a wrong type.
  if (d.lazyConnectionEnabled) o["lazyConnectionEnabled"] = *d.lazyConnectionEnabled;
  o["providerBuild"] = d.providerBuild;
  o["ipcContractVersion"] = d.ipcContractVersion;
  if (d.tenantBlock) {
    nlohmann::ordered_json block;
    block["reason"] = d.tenantBlock->reason;
    if (d.tenantBlock->nextAttemptEpochMs) block["nextAttemptEpochMs"] = *d.tenantBlock->nextAttemptEpochMs;
    o["tenantBlock"] = std::move(block);
  }
  // The contract encoder returns text, which is parsed again so that it nests as an object and not
  // as a quoted string.
  if (d.controlPlane) o["controlPlane"] = nlohmann::ordered_json::parse(contract::encodeJson(*d.controlPlane));
  return o.dump();
}

namespace {

using Json = nlohmann::json;
// In bytes: a body of 65536 is still accepted, one of 65537 is refused before parsing.
constexpr std::size_t kMaxBody = 64 * 1024;

// Reads one required member, with the type test chosen by T. The error is built from the key
// alone, so nothing from the body reaches it.
template <typename T>
tl::expected<T, std::string> member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return tl::unexpected(std::string("missing member ") + key);
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return tl::unexpected(std::string("wrong type of member ") + key);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return tl::unexpected(std::string("wrong type of member ") + key);
  } else {
    // Refuses -1, 1.5 and also 3.0, since the parser keeps only non-negative integer literals as
    // unsigned numbers.
    if (!it->is_number_unsigned()) return tl::unexpected(std::string("wrong type of member ") + key);
    // Without this, 4294967296 read into a 32-bit field would wrap to 0. For a 64-bit T the test
    // cannot fail.
    if (it->template get<std::uint64_t>() > std::numeric_limits<T>::max())
      return tl::unexpected(std::string("member out of range ") + key);
  }
  return it->template get<T>();
}

// There are two levels of result: an empty optional is success with the key absent, while the
// error side means the key is there but unusable.
template <typename T>
tl::expected<std::optional<T>, std::string> optionalMember(const Json& object, const char* key) {
  if (!object.contains(key)) return std::optional<T>{};
  auto value = member<T>(object, key);
  if (!value) return tl::unexpected(value.error());
  return std::optional<T>{*value};
}

}  // namespace

tl::expected<DesktopDiagnostics, std::string> decodeDesktopDiagnostics(std::string_view text) {
  if (text.size() > kMaxBody) return tl::unexpected(std::string("diagnostics body too large"));
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an ordinary error.
  auto json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return tl::unexpected(std::string("diagnostics body is not an object"));
  DesktopDiagnostics d;
// One name serves as both the JSON key and the struct field, so the two cannot drift apart. The
// return inside leaves the whole decoder, and the braces let each use have its own value.
#define ORVANE_TAKE(field, T)                          \
  {                                                    \
    auto value = member<T>(json, #field);              \
    if (!value) return tl::unexpected(value.error());  \
    d.field = *value;                                  \
  }
  ORVANE_TAKE(appVersion, std::string)
  ORVANE_TAKE(daemonVersion, std::string)
  ORVANE_TAKE(uptimeSecs, std::uint64_t)
  ORVANE_TAKE(socketAddress, std::string)
  ORVANE_TAKE(daemonRunning, bool)
  ORVANE_TAKE(providerBuild, std::string)
  ORVANE_TAKE(ipcContractVersion, std::uint32_t)
#undef ORVANE_TAKE
  auto lazy = optionalMember<bool>(json, "lazyConnectionEnabled");
  if (!lazy) return tl::unexpected(lazy.error());
  d.lazyConnectionEnabled = *lazy;
  if (json.contains("tenantBlock")) {
    const auto& block = json["tenantBlock"];
    // Checked before the lookups, which expect an object; a tenantBlock of null or "x" ends here.
    if (!block.is_object()) return tl::unexpected(std::string("wrong type of member tenantBlock"));
    auto reason = member<std::string>(block, "reason");
    if (!reason) return tl::unexpected(reason.error());
    auto next = optionalMember<std::uint64_t>(block, "nextAttemptEpochMs");
    if (!next) return tl::unexpected(next.error());
    // reason is required once the block is present, while nextAttemptEpochMs may be missing.
    d.tenantBlock = DesktopTenantBlock{*reason, *next};
  }
  if (json.contains("controlPlane")) {
    // The subtree is written back to text because the contract decoder takes text. Its own error
    // is replaced by a fixed one, which keeps input out of the message.
    auto plane = contract::decodeJson<contract::ControlPlaneDiag>(json["controlPlane"].dump());
    if (!plane) return tl::unexpected(std::string("wrong type of member controlPlane"));
    d.controlPlane = std::move(*plane);
  }
  return d;
}

}  // namespace orvane::provider
