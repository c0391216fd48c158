/*
 * Reads and writes the core's health report as JSON and makes a log text of it. `CoreDiagnostics`
 * is the outermost record: its codec calls those of the build, control plane, connection, host
 * DNS, name server groups and tenant block. Each record takes its members by name, so a name
 * changed in a reader must be changed in its writer too. The readers also decide how tolerant the
 * channel is: some members are required, some may be absent, some have a default, and two
 * enumerations accept text they do not know.
 */
#include "contract/diagnostics.h"

#include "contract/codecs.h"

namespace orvane::contract {
namespace {

// Compiles only for an enumeration that has an `unknown` enumerator.
template <typename E>
E readWithUnknownFallback(const JsonIn& json, Path& path) {
  // The fallback covers text alone: `"paused"` as a management state gives `MgmtState::unknown`.
  // What happens to a value that is not a string is decided in `readStringRef`, before the
  // fallback is reached.
  return enumFromRaw<E>(readStringRef(json, path)).value_or(E::unknown);
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

// An absent value reads `nil` and an unfamiliar one `unknown`, so a log tells a state that was not
// reported from one that was not recognised.
template <typename E>
std::string optionalEnumText(const std::optional<E>& value) {
  return value ? std::string(rawValue(*value)) : "nil";
}

}  // namespace

// A state that a newer core adds is read as unknown, never as disconnected or dead.
MgmtState readJson(Tag<MgmtState>, const JsonIn& json, Path& path) {
  // The text received is not kept: once decoded, two different unfamiliar states are the same
  // value, and writing the record again cannot bring them back.
  return readWithUnknownFallback<MgmtState>(json, path);
}
SignalState readJson(Tag<SignalState>, const JsonIn& json, Path& path) {
  return readWithUnknownFallback<SignalState>(json, path);
}

// Gives states, counts and flags, but not the addresses: the device's address shows only as
// present or not, and the resolvers only as a number. Keep to this when adding a member, as the
// text is meant for logs.
std::string CoreDiagnostics::debugDescription() const {
  std::string text = "CoreDiagnostics(buildOnly: " + boolText(isBuildOnly());
  text += ", mgmt: " + optionalEnumText(controlPlane.mgmtState);
  text += ", signal: " + optionalEnumText(controlPlane.signalState);
  text += ", reconnects: " +
          (controlPlane.mgmtReconnects ? std::to_string(*controlPlane.mgmtReconnects) : "nil");
  text += ", state: " + optionalEnumText(connection.state);
  text += ", lazy: " + (lazyConnectionEnabled ? boolText(*lazyConnectionEnabled) : "nil");
  // The explicit `std::string` is needed: both operands would otherwise be character pointers,
  // which cannot be added.
  text += std::string(", ip: ") + (connection.ip ? "<redacted>" : "none");
  // A missing host DNS record also counts as 0 resolvers. The next member tells the cases apart:
  // it reads `n/a` when the record is missing, and true or false when it is there with an empty
  // list.
  text += ", resolvers: " + std::to_string(hostDns ? hostDns->resolvers.size() : 0);
  text += ", producedNoAddresses: " + (hostDns ? boolText(hostDns->producedNoAddresses) : "n/a");
  return text + ")";
}

TenantBlockStatus readJson(Tag<TenantBlockStatus>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  // A block without a reason is a fault, while the time of the next attempt may be absent.
  auto reason = object.required<TenantBlockReason>("reason");
  return TenantBlockStatus{reason, object.optional<std::uint64_t>("nextAttemptEpochMs")};
}

void writeJson(JsonOut& out, const TenantBlockStatus& block) {
  ObjectWriter object(out);
  object.put("reason", block.reason);
  object.putOptional("nextAttemptEpochMs", block.nextAttemptEpochMs);
}

CoreBuildInfo readJson(Tag<CoreBuildInfo>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  return CoreBuildInfo{object.required<std::string>("coreVersion")};
}

void writeJson(JsonOut& out, const CoreBuildInfo& build) {
  ObjectWriter object(out);
  object.put("coreVersion", build.coreVersion);
}

// Every member is optional, so an empty object is a valid record, for which `isEmpty` is true. The
// two states go through the tolerant readers above, so a newer core's state does not cost the rest
// of the report.
ControlPlaneDiag readJson(Tag<ControlPlaneDiag>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  ControlPlaneDiag diag;
  diag.mgmtState = object.optional<MgmtState>("mgmtState");
  diag.mgmtLastSyncEpochMs = object.optional<std::uint64_t>("mgmtLastSyncEpochMs");
  diag.mgmtReconnects = object.optional<std::uint32_t>("mgmtReconnects");
  diag.signalState = object.optional<SignalState>("signalState");
  diag.streamAgeMs = object.optional<std::uint64_t>("streamAgeMs");
  diag.netmapRev = object.optional<std::uint64_t>("netmapRev");
  return diag;
}

void writeJson(JsonOut& out, const ControlPlaneDiag& diag) {
  ObjectWriter object(out);
  object.putOptional("mgmtState", diag.mgmtState);
  object.putOptional("mgmtLastSyncEpochMs", diag.mgmtLastSyncEpochMs);
  object.putOptional("mgmtReconnects", diag.mgmtReconnects);
  object.putOptional("signalState", diag.signalState);
  object.putOptional("streamAgeMs", diag.streamAgeMs);
  object.putOptional("netmapRev", diag.netmapRev);
}

ConnectionDiag readJson(Tag<ConnectionDiag>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  ConnectionDiag diag;
  // `CoreSessionState` has no `unknown` enumerator, so the fallback used for the management and
  // signal states cannot be applied to it. A new session state has to be added to the enumeration
  // before it can be told from the others.
  diag.state = object.optional<CoreSessionState>("state");
  diag.uptimeMs = object.optional<std::uint64_t>("uptimeMs");
  diag.ip = object.optional<std::string>("ip");
  diag.mtu = object.optional<std::int32_t>("mtu");
  diag.iface = object.optional<std::string>("iface");
  return diag;
}

void writeJson(JsonOut& out, const ConnectionDiag& diag) {
  ObjectWriter object(out);
  object.putOptional("state", diag.state);
  object.putOptional("uptimeMs", diag.uptimeMs);
  object.putOptional("ip", diag.ip);
  object.putOptional("mtu", diag.mtu);
  object.putOptional("iface", diag.iface);
}

HostDnsDiag readJson(Tag<HostDnsDiag>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  HostDnsDiag diag;
  // An absent list is read as an empty one, and an absent flag below as false. After decoding, a
  // record that left them out equals one that stated those values.
  diag.resolvers = object.optionalOr<std::vector<std::string>>("resolvers", {});
  diag.lastResolveEpochMs = object.optional<std::uint64_t>("lastResolveEpochMs");
  diag.producedNoAddresses = object.optionalOr<bool>("producedNoAddresses", false);
  return diag;
}

void writeJson(JsonOut& out, const HostDnsDiag& diag) {
  ObjectWriter object(out);
  // Written without regard to whether the list is empty, as is the flag below. A record read from
  // an empty object is therefore written back with both members present.
  object.put("resolvers", diag.resolvers);
  object.putOptional("lastResolveEpochMs", diag.lastResolveEpochMs);
  object.put("producedNoAddresses", diag.producedNoAddresses);
}

// All five members are required: the list of groups may be absent from the report, but a group
// that is listed must be complete.
NsGroupDiag readJson(Tag<NsGroupDiag>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  NsGroupDiag diag;
  diag.domain = object.required<std::string>("domain");
  diag.upstreams = object.required<std::vector<std::string>>("upstreams");
  diag.searchDomain = object.required<bool>("searchDomain");
  diag.disabled = object.required<bool>("disabled");
  diag.failures = object.required<std::uint32_t>("failures");
  return diag;
}

void writeJson(JsonOut& out, const NsGroupDiag& diag) {
  ObjectWriter object(out);
  object.put("domain", diag.domain);
  object.put("upstreams", diag.upstreams);
  object.put("searchDomain", diag.searchDomain);
  object.put("disabled", diag.disabled);
  object.put("failures", diag.failures);
}

CoreDiagnostics readJson(Tag<CoreDiagnostics>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  CoreDiagnostics diagnostics;
  // These three objects must be present even when they have little to say: a report of the build
  // alone still carries `controlPlane` and `connection`, whose own members may all be absent.
  diagnostics.build = object.required<CoreBuildInfo>("build");
  diagnostics.controlPlane = object.required<ControlPlaneDiag>("controlPlane");
  diagnostics.connection = object.required<ConnectionDiag>("connection");
  diagnostics.hostDns = object.optional<HostDnsDiag>("hostDns");
  // Three outcomes are kept apart: true, false and not reported. The log text shows the last as
  // `nil`.
  diagnostics.lazyConnectionEnabled = object.optional<bool>("lazyConnectionEnabled");
  // An absent list and an empty one stay different here, unlike the resolvers of `HostDnsDiag`,
  // whose reader turns absence into an empty list.
  diagnostics.nsGroups = object.optional<std::vector<NsGroupDiag>>("nsGroups");
  diagnostics.tenantBlock = object.optional<TenantBlockStatus>("tenantBlock");
  return diagnostics;
}

void writeJson(JsonOut& out, const CoreDiagnostics& diagnostics) {
  ObjectWriter object(out);
  object.put("build", diagnostics.build);
  object.put("controlPlane", diagnostics.controlPlane);
  object.put("connection", diagnostics.connection);
  object.putOptional("hostDns", diagnostics.hostDns);
  object.putOptional("lazyConnectionEnabled", diagnostics.lazyConnectionEnabled);
  object.putOptional("nsGroups", diagnostics.nsGroups);
  object.putOptional("tenantBlock", diagnostics.tenantBlock);
}

// Must name the same eleven types as the list at the end of the header, the enumerations included.
ORVANE_CONTRACT_JSON(TenantBlockReason)
ORVANE_CONTRACT_JSON(TenantBlockStatus)
ORVANE_CONTRACT_JSON(MgmtState)
ORVANE_CONTRACT_JSON(SignalState)
ORVANE_CONTRACT_JSON(CoreSessionState)
ORVANE_CONTRACT_JSON(CoreBuildInfo)
ORVANE_CONTRACT_JSON(ControlPlaneDiag)
ORVANE_CONTRACT_JSON(ConnectionDiag)
ORVANE_CONTRACT_JSON(HostDnsDiag)
ORVANE_CONTRACT_JSON(NsGroupDiag)
ORVANE_CONTRACT_JSON(CoreDiagnostics)

}  // namespace orvane::contract
