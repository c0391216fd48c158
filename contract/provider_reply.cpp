/*
 * Converts provider replies to and from JSON, renders them as log text that withholds sensitive
 * payloads, and translates between ProviderReply and the older ProviderResponse. Reading first
 * tries the provider's own shapes and, if none applies, uses the "type" member to pick a reader
 * from a table. Writing goes the other way: the active variant alternative gives the kind, and
 * overload resolution on the payload type picks the writer. ProviderResponse has no JSON form of
 * its own; it passes through ProviderReply in both directions and loses some detail on the way.
 * Two tables work by position, so their order is part of the logic.
 */
#include "contract/provider_reply.h"

#include "contract/codecs.h"

namespace orvane::contract {
namespace {

// Merges several lambdas into one visitor for std::visit. The using declaration puts their call
// operators into one overload set; without it, a call would be ambiguous between the base classes.
template <class... F>
struct ReplyVisitor : F... {
  using F::operator()...;
};
// Lets ReplyVisitor{...} deduce its base types from the lambdas, whose types cannot be written
// out.
template <class... F>
ReplyVisitor(F...) -> ReplyVisitor<F...>;

// The older form of this device's entry in a "peers" reply; read, never written.
struct LegacyLocalDeviceAddress {
  std::string ip;
  std::optional<std::string> fqdn;
};

}  // namespace

// Only "ip" is required; an entry without "fqdn" is still accepted and leaves the name empty in
// the optional sense.
LegacyLocalDeviceAddress readJson(Tag<LegacyLocalDeviceAddress>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  auto ip = object.required<std::string>("ip");
  return LegacyLocalDeviceAddress{std::move(ip), object.optional<std::string>("fqdn")};
}

namespace {

// One reader per reply kind. A kind with several wire shapes reads them all in its reader;
// adding a kind or a shape touches this table and the writers below, nothing else.
using ReplyReader = ProviderReply (*)(const ObjectReader&);

// Serves both the canonical "peers" type and the provider's "peerSnapshot". The newer
// "currentDevice" wins, and "localAddress" is looked at only when it gave nothing, so a reply with
// both ignores the older one. With neither, currentDevice stays unset and the reply is still
// valid.
ProviderReply readPeers(const ObjectReader& object) {
  PeerSnapshot snapshot;
  snapshot.currentDevice = object.optional<CurrentDevicePeer>("currentDevice");
  if (!snapshot.currentDevice) {
    if (auto legacy = object.optional<LegacyLocalDeviceAddress>("localAddress")) {
      // The older entry has no status member, so connected is filled in. A reader of the snapshot
      // cannot tell this assumed status from a reported one.
      snapshot.currentDevice = CurrentDevicePeer{std::move(legacy->ip), std::move(legacy->fqdn),
                                                 Peer::Status::connected};
    }
  }
  // Required even when there is nobody to list: an empty array is accepted, a missing member is an
  // error.
  snapshot.peers = object.required<std::vector<Peer>>("peers");
  return snapshot;
}

// Only "pending" is required. The other members stay unset when absent, even if pending is true,
// so callers must check each one before use.
ProviderReply readStepUp(const ObjectReader& object) {
  SecondFactorStepUpDTO stepUp;
  stepUp.pending = object.required<bool>("pending");
  stepUp.stepUpId = object.optional<std::string>("stepUpId");
  stepUp.accountId = object.optional<std::string>("accountId");
  stepUp.expiresInSeconds = object.optional<std::uint32_t>("expiresInSeconds");
  stepUp.origin = object.optional<SecondFactorOriginDTO>("origin");
  stepUp.attempt = object.optional<SecondFactorAttemptDTO>("attempt");
  return stepUp;
}

ProviderReply readRelease(const ObjectReader& object) {
  SecondFactorReleaseDTO release;
  release.outcome = object.required<SecondFactorReleaseOutcomeDTO>("outcome");
  release.previousAccountId = object.optional<std::string>("previousAccountId");
  // Absence means false, which matches writeMembers: it leaves the member out unless the value is
  // true. Change both together.
  release.sourceSessionLive = object.optionalOr<bool>("sourceSessionLive", false);
  return release;
}

// Indexed by the numeric value of ReplyKind in readJson, without a bounds check there, so the
// entries must follow that enum's order and cover each of its values. Several readers differ only
// in payload type, so a swap of two entries would still compile.
constexpr std::array<ReplyReader, 25> kReaders{
    [](const ObjectReader& o) -> ProviderReply { return o.required<TunnelState>("status"); },
    readPeers,
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<PeerSessionSnapshot>("peerSession");
    },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<std::vector<NetworkResource>>("networks");
    },
    [](const ObjectReader& o) -> ProviderReply { return o.required<MemoryStatsDTO>("memory"); },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<CoreDiagnostics>("diagnostics");
    },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<PreferencesSnapshotDTO>("preferences");
    },
    [](const ObjectReader& o) -> ProviderReply { return readTenantChoicesMembers(o); },
    [](const ObjectReader& o) -> ProviderReply { return o.required<SsoIdentityDTO>("identity"); },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<SsoAuthCompletionDTO>("completion");
    },
    [](const ObjectReader& o) -> ProviderReply {
      // Wraps the bare bool in a named type, so the variant gets an alternative of its own for it.
      return reply::SsoCapability{o.required<bool>("supported")};
    },
    [](const ObjectReader& o) -> ProviderReply {
      return reply::AuthorizationUrl{o.required<std::string>("url")};
    },
    [](const ObjectReader& o) -> ProviderReply {
      // Optional so that "no remaining time given" stays distinct from 0 seconds.
      return reply::RemainingSeconds{o.optional<std::uint32_t>("seconds")};
    },
    [](const ObjectReader& o) -> ProviderReply {
      // A reply without "tenant" is valid and yields an empty optional, not an error.
      return reply::CurrentTenant{o.optional<TenantInfoDTO>("tenant")};
    },
    [](const ObjectReader& o) -> ProviderReply {
      // The four transition kinds all use the member name "transition". Only "type" tells them
      // apart, so the payload must never be read without it.
      return o.required<TenantTransitionStartReply>("transition");
    },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<TenantTransitionStatusReply>("transition");
    },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<TenantTransitionCancelReply>("transition");
    },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<TenantTransitionReconcileReply>("transition");
    },
    [](const ObjectReader& o) -> ProviderReply { return o.required<SsoClearAck>("clearOutcome"); },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<SelectionMigrationInspectionDTO>("inspection");
    },
    [](const ObjectReader& o) -> ProviderReply {
      return o.required<SelectionReceiptDTO>("receipt");
    },
    readStepUp,
    readRelease,
    [](const ObjectReader&) -> ProviderReply { return reply::Ok{}; },
    [](const ObjectReader& o) -> ProviderReply {
      // Read in its own statement so that "code" is taken before "message"; both are required.
      auto code = o.required<std::string>("code");
      return reply::Error{std::move(code), o.required<std::string>("message")};
    },
};

// Writers: the members of each payload after "type".
void writeMembers(ObjectWriter& o, const TunnelState& v) {
  o.put("status", v);
}
// Writes what readPeers reads in its newer form, so a snapshot that came in with "localAddress"
// goes out with "currentDevice".
void writeMembers(ObjectWriter& o, const PeerSnapshot& v) {
  o.put("peers", v.peers);
  o.putOptional("currentDevice", v.currentDevice);
}
void writeMembers(ObjectWriter& o, const PeerSessionSnapshot& v) {
  o.put("peerSession", v);
}
void writeMembers(ObjectWriter& o, const std::vector<NetworkResource>& v) {
  o.put("networks", v);
}
void writeMembers(ObjectWriter& o, const MemoryStatsDTO& v) {
  o.put("memory", v);
}
void writeMembers(ObjectWriter& o, const CoreDiagnostics& v) {
  o.put("diagnostics", v);
}
void writeMembers(ObjectWriter& o, const PreferencesSnapshotDTO& v) {
  o.put("preferences", v);
}
// Puts the tenant choices straight into the reply object through the shared helper, the
// counterpart of readTenantChoicesMembers, and not under a member of their own.
void writeMembers(ObjectWriter& o, const TenantChoicesDTO& v) {
  writeTenantChoicesMembers(o, v);
}
void writeMembers(ObjectWriter& o, const SsoIdentityDTO& v) {
  o.put("identity", v);
}
void writeMembers(ObjectWriter& o, const SsoAuthCompletionDTO& v) {
  o.put("completion", v);
}
void writeMembers(ObjectWriter& o, const reply::SsoCapability& v) {
  o.put("supported", v.supported);
}
void writeMembers(ObjectWriter& o, const reply::AuthorizationUrl& v) {
  o.put("url", v.url);
}
void writeMembers(ObjectWriter& o, const reply::RemainingSeconds& v) {
  o.putOptional("seconds", v.seconds);
}
void writeMembers(ObjectWriter& o, const reply::CurrentTenant& v) {
  o.putOptional("tenant", v.tenant);
}
void writeMembers(ObjectWriter& o, const TenantTransitionStartReply& v) {
  o.put("transition", v);
}
void writeMembers(ObjectWriter& o, const TenantTransitionStatusReply& v) {
  o.put("transition", v);
}
void writeMembers(ObjectWriter& o, const TenantTransitionCancelReply& v) {
  o.put("transition", v);
}
void writeMembers(ObjectWriter& o, const TenantTransitionReconcileReply& v) {
  o.put("transition", v);
}
// Needs its own overload although the payload is a single value, because the member name is chosen
// by payload type alone.
void writeMembers(ObjectWriter& o, SsoClearAck v) {
  o.put("clearOutcome", v);
}
void writeMembers(ObjectWriter& o, const SelectionMigrationInspectionDTO& v) {
  o.put("inspection", v);
}
void writeMembers(ObjectWriter& o, const SelectionReceiptDTO& v) {
  o.put("receipt", v);
}
// Mirrors readStepUp member by member; a field added to one has to be added to the other or it is
// lost on a round trip.
void writeMembers(ObjectWriter& o, const SecondFactorStepUpDTO& v) {
  o.put("pending", v.pending);
  o.putOptional("stepUpId", v.stepUpId);
  o.putOptional("accountId", v.accountId);
  o.putOptional("expiresInSeconds", v.expiresInSeconds);
  o.putOptional("origin", v.origin);
  o.putOptional("attempt", v.attempt);
}
void writeMembers(ObjectWriter& o, const SecondFactorReleaseDTO& v) {
  o.put("outcome", v.outcome);
  o.putOptional("previousAccountId", v.previousAccountId);
  // Left out when false, since readRelease fills in false for a missing member. For example, a
  // release with a live source session writes true, and one without writes no such member.
  if (v.sourceSessionLive) o.put("sourceSessionLive", true);
}
void writeMembers(ObjectWriter& o, const reply::Error& v) {
  o.put("code", v.code);
  o.put("message", v.message);
}
// Writes nothing, because "type" says it all, but it has to exist: std::visit in writeJson needs a
// matching overload for every alternative.
void writeMembers(ObjectWriter&, const reply::Ok&) {}

// Indexed by the position of the active alternative in the reply variant, whereas kReaders is
// indexed by ReplyKind. The two orders are separate, so an entry's place in one table says nothing
// about its place in the other. A new alternative needs an entry here too.
constexpr std::array<ReplyKind, 25> kKindOfCase{ReplyKind::status,
                                                ReplyKind::peers,
                                                ReplyKind::peerSessionSnapshot,
                                                ReplyKind::networks,
                                                ReplyKind::memoryStats,
                                                ReplyKind::diagnostics,
                                                ReplyKind::preferences,
                                                ReplyKind::tenantChoices,
                                                ReplyKind::ssoIdentity,
                                                ReplyKind::ssoCompletion,
                                                ReplyKind::ssoCapability,
                                                ReplyKind::authorizationUrl,
                                                ReplyKind::remainingSeconds,
                                                ReplyKind::currentTenant,
                                                ReplyKind::tenantTransitionStart,
                                                ReplyKind::tenantTransitionStatus,
                                                ReplyKind::tenantTransitionCancel,
                                                ReplyKind::tenantTransitionReconcile,
                                                ReplyKind::ssoClearOutcome,
                                                ReplyKind::selectionMigration,
                                                ReplyKind::selectionReceipt,
                                                ReplyKind::secondFactorStepUp,
                                                ReplyKind::secondFactorRelease,
                                                ReplyKind::error,
                                                ReplyKind::ok};

std::string replyBoolText(bool value) {
  return value ? "true" : "false";
}

// The text of one payload; `prefix` is "ProviderReply" or "ProviderResponse".
struct PayloadText {
  // Set by the caller of std::visit, so one visitor serves both types and their texts differ only
  // in this first word.
  std::string prefix;

  // Joins the parts as prefix.name(inner): with prefix "ProviderReply", name "networks" and inner
  // "count:3" the result is "ProviderReply.networks(count:3)".
  std::string wrap(std::string_view name, std::string_view inner) const {
    return prefix + "." + std::string(name) + "(" + std::string(inner) + ")";
  }
  std::string operator()(const TunnelState&) const { return wrap("status", "<redacted>"); }
  std::string operator()(const PeerSnapshot&) const { return wrap("peerSnapshot", "<redacted>"); }
  // Used for ProviderResponse, which holds a bare peer list where ProviderReply holds a
  // PeerSnapshot. It shows only the number of peers, so names and addresses stay out.
  std::string operator()(const std::vector<Peer>& peers) const {
    return wrap("peers", "count:" + std::to_string(peers.size()));
  }
  // The whole text is fixed and the snapshot is not even read, so a field added to it cannot slip
  // into a log.
  std::string operator()(const PeerSessionSnapshot&) const {
    return wrap("peerSessionSnapshot",
                "state:<redacted>,remoteCount:<redacted>,currentDevice:<redacted>,epoch:<opaque>");
  }
  std::string operator()(const std::vector<NetworkResource>& networks) const {
    return wrap("networks", "count:" + std::to_string(networks.size()));
  }
  std::string operator()(const MemoryStatsDTO&) const { return wrap("memoryStats", "<metrics>"); }
  std::string operator()(const CoreDiagnostics&) const { return wrap("diagnostics", "<redacted>"); }
  std::string operator()(const PreferencesSnapshotDTO&) const {
    return wrap("preferences", "<redacted>");
  }
  std::string operator()(const TenantChoicesDTO&) const {
    return wrap("tenantChoices", "<redacted>");
  }
  std::string operator()(const SsoIdentityDTO&) const { return wrap("ssoIdentity", "<redacted>"); }
  std::string operator()(const SsoAuthCompletionDTO&) const {
    return wrap("ssoCompletion", "<redacted>");
  }
  std::string operator()(const reply::SsoCapability& v) const {
    // Shown in clear, as the value is only a yes or no.
    return wrap("ssoCapability", replyBoolText(v.supported));
  }
  std::string operator()(const reply::AuthorizationUrl&) const {
    return wrap("authorizationUrl", "<redacted>");
  }
  std::string operator()(const reply::RemainingSeconds&) const {
    return wrap("remainingSeconds", "<redacted>");
  }
  std::string operator()(const reply::CurrentTenant&) const {
    return wrap("currentTenant", "<redacted>");
  }
  std::string operator()(const TenantTransitionStartReply&) const {
    return wrap("tenantTransitionStart", "<redacted>");
  }
  std::string operator()(const TenantTransitionStatusReply&) const {
    return wrap("tenantTransitionStatus", "<redacted>");
  }
  std::string operator()(const TenantTransitionCancelReply&) const {
    return wrap("tenantTransitionCancel", "<redacted>");
  }
  std::string operator()(const TenantTransitionReconcileReply&) const {
    return wrap("tenantTransitionReconcile", "<redacted>");
  }
  // The acknowledgement is printed as its raw enum text, which comes from a fixed set and carries
  // no account data.
  std::string operator()(SsoClearAck ack) const { return wrap("ssoClearOutcome", rawValue(ack)); }
  std::string operator()(const SelectionMigrationInspectionDTO&) const {
    return wrap("selectionMigration", "<redacted>");
  }
  std::string operator()(const SelectionReceiptDTO& receipt) const {
    // Leaves the choice of what to show to the receipt's own description(), so a change there also
    // changes this text.
    return wrap("selectionReceipt", receipt.description());
  }
  std::string operator()(const SecondFactorStepUpDTO&) const {
    return wrap("secondFactorStepUp", "<redacted>");
  }
  std::string operator()(const SecondFactorReleaseDTO& release) const {
    // Shows the outcome only; previousAccountId is left out of the text.
    return wrap("secondFactorRelease", rawValue(release.outcome));
  }
  std::string operator()(const reply::Error& error) const {
    // The code is shown as received while the message is withheld, so "busy" gives
    // "ProviderReply.error(code:busy,message:<redacted>)". Keep personal details out of codes for
    // that reason.
    return prefix + ".error(code:" + error.code + ",message:<redacted>)";
  }
  std::string operator()(const reply::Ok&) const { return prefix + ".ok"; }
};

}  // namespace

ReplyKind ProviderReply::kind() const {
  // Depends on kKindOfCase having the same order as the variant; a mismatch would put the wrong
  // "type" in front of a payload in writeJson.
  return kKindOfCase[value_.index()];
}

std::string ProviderReply::description() const {
  return std::visit(PayloadText{"ProviderReply"}, value_);
}

std::string ProviderResponse::description() const {
  return std::visit(PayloadText{"ProviderResponse"}, value_);
}

// Reduces a reply to what the older type can express. A peer snapshot keeps its peers but loses
// the current device, a session snapshot keeps only the tunnel state, and memory statistics and
// diagnostics become a plain Ok. Other payloads pass unchanged. The specific lambdas win over the
// generic one because a non-template is preferred when both match equally well.
ProviderResponse ProviderReply::legacyResponse() const {
  return std::visit(
      ReplyVisitor{
          [](const PeerSnapshot& snapshot) -> ProviderResponse { return snapshot.peers; },
          [](const PeerSessionSnapshot& snapshot) -> ProviderResponse {
            return snapshot.tunnelState;
          },
          [](const MemoryStatsDTO&) -> ProviderResponse { return reply::Ok{}; },
          [](const CoreDiagnostics&) -> ProviderResponse { return reply::Ok{}; },
          [](const auto& payload) -> ProviderResponse { return payload; },
      },
      value_);
}

// Not an exact inverse of legacyResponse(). A snapshot of 3 peers with a current device becomes a
// list of 3 peers there and comes back here as 3 peers with no device; details dropped for Ok do
// not return either.
ProviderReply::ProviderReply(const ProviderResponse& response)
    : value_(std::visit(ReplyVisitor{
                            [](const std::vector<Peer>& peers) -> Value {
                              // The older type has no current device to offer, so it is left unset
                              // and not guessed from the list.
                              return PeerSnapshot{peers, std::nullopt};
                            },
                            [](const auto& payload) -> Value { return payload; },
                        },
                        response.value())) {}

// The provider's own reply shapes, read beside the canonical ones; the writers keep writing the
// canonical shapes.
std::optional<ProviderReply> readProviderShape(const ObjectReader& object, std::string_view type) {
  // Same reader as for "peers", so the older "localAddress" form is accepted under this type name
  // as well.
  if (type == "peerSnapshot") return readPeers(object);
  if (type == "ssoSessionRemaining") {
    return ProviderReply(reply::RemainingSeconds{object.optional<std::uint32_t>("seconds")});
  }
  // One wire type covers two replies: "awaitingCallback" becomes an authorization URL and needs
  // "url", while "pendingUrl" becomes Ok, meaning there is no URL to hand over yet. Any other
  // state is reported as corrupt data at "state".
  if (type == "ssoStatus") {
    auto state = object.required<std::string>("state");
    if (state == "awaitingCallback") {
      return ProviderReply(reply::AuthorizationUrl{object.required<std::string>("url")});
    }
    if (state == "pendingUrl") return ProviderReply(reply::Ok{});
    object.failAt("state", DecodeError::Kind::dataCorrupted, "The sign-in state is not one this reply may carry.");
  }
  // The provider shares this type name with the canonical form but puts the members directly in
  // the reply. The flat form is taken only if "peerSession" is absent and "tunnelState" is there;
  // with neither member, the canonical reader gets the reply and reports the missing one.
  if (type == "peerSessionSnapshot" && !object.find("peerSession") && object.find("tunnelState")) {
    PeerSessionSnapshot snapshot;
    snapshot.tunnelState = object.required<TunnelState>("tunnelState");
    snapshot.peerSnapshot.peers = object.required<std::vector<Peer>>("peers");
    // Reads only the newer member; the "localAddress" fallback of readPeers does not apply to this
    // shape.
    snapshot.peerSnapshot.currentDevice = object.optional<CurrentDevicePeer>("currentDevice");
    snapshot.sessionEpoch = object.required<std::uint64_t>("sessionEpoch");
    return ProviderReply(std::move(snapshot));
  }
  // The same test as above, with "committed" marking the flat form. Once it is chosen, all four
  // members are required, so a partial object is an error and does not fall back to the canonical
  // reader.
  if (type == "preferences" && !object.find("preferences") && object.find("committed")) {
    PreferencesSnapshotDTO snapshot;
    snapshot.committed = object.required<AdvancedPrefsDTO>("committed");
    snapshot.managementUrl = object.required<std::string>("managementUrl");
    snapshot.preSharedKeySet = object.required<bool>("preSharedKeySet");
    snapshot.adminUrl = object.required<std::string>("adminUrl");
    return ProviderReply(std::move(snapshot));
  }
  // Here "kind" marks the flat form, and a nested "completion" takes precedence over it.
  if (type == "ssoCompletion" && !object.find("completion") && object.find("kind")) {
    SsoAuthCompletionDTO completion;
    completion.kind = object.required<SsoAuthCompletionKind>("kind");
    if (auto identity = object.present("identity")) {
      // Keeps "identity" on the path while the inner object is read, so an error inside it is
      // located under that member.
      PathScope scope(object.path(), "identity");
      ObjectReader inner(*identity, object.path());
      // An identity without an email is tolerated and leaves completion.identity unset, so a
      // caller cannot take its presence for granted.
      if (auto email = inner.optional<std::string>("email")) completion.identity = SsoIdentityDTO{*email};
    }
    return ProviderReply(std::move(completion));
  }
  if (type == "diagnostics") {
    auto member = object.present("diagnostics");
    // Returns nullopt for a missing or non-object member, which hands the reply to the canonical
    // reader and lets that one report the problem.
    if (!member || member->type() != JsonIn::Type::object) return std::nullopt;
    PathScope scope(object.path(), "diagnostics");
    ObjectReader inner(*member, object.path());
    // "build" marks the core's own record, which needs no mapping. This test must come before the
    // required reads below, or canonical diagnostics would fail on "daemonVersion".
    if (inner.find("build")) return std::nullopt;
    // The provider's own diagnostics: mapped onto the core's record.
    CoreDiagnostics diagnostics;
    diagnostics.build.coreVersion = inner.required<std::string>("daemonVersion");
    // The flag is required, but false changes nothing: the state then keeps the default of
    // CoreDiagnostics.
    if (inner.required<bool>("daemonRunning")) diagnostics.connection.state = CoreSessionState::connected;
    diagnostics.lazyConnectionEnabled = inner.optional<bool>("lazyConnectionEnabled");
    if (auto block = inner.present("tenantBlock")) {
      // Opened inside the "diagnostics" scope, so an error here is located two levels down, and it
      // ends with this block before "controlPlane" is read.
      PathScope blockScope(object.path(), "tenantBlock");
      ObjectReader b(*block, object.path());
      TenantBlockStatus status;
      status.reason = b.required<TenantBlockReason>("reason");
      status.nextAttemptEpochMs = b.optional<std::uint64_t>("nextAttemptEpochMs");
      diagnostics.tenantBlock = status;
    }
    // Written by providers that report their management and rendezvous connections.
    if (auto plane = inner.optional<ControlPlaneDiag>("controlPlane")) {
      diagnostics.controlPlane = std::move(*plane);
    }
    return ProviderReply(std::move(diagnostics));
  }
  return std::nullopt;
}

ProviderReply readJson(Tag<ProviderReply>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  // A missing or non-text "type" skips the provider shapes, and the required read below then
  // reports it. The shapes must be tried before that read, because it accepts only names known to
  // ReplyKind.
  if (auto type = object.present("type"); type && type->type() == JsonIn::Type::string) {
    if (auto reply = readProviderShape(object, type->text())) return std::move(*reply);
  }
  auto kind = object.required<ReplyKind>("type");
  return kReaders[static_cast<std::size_t>(kind)](object);
}

// Always writes the canonical shape, whatever shape the reply was read from, so reading and
// writing again can change the JSON while keeping the meaning.
void writeJson(JsonOut& out, const ProviderReply& reply) {
  ObjectWriter object(out);
  object.put("type", reply.kind());
  std::visit([&](const auto& payload) { writeMembers(object, payload); }, reply.value());
}

ProviderResponse readJson(Tag<ProviderResponse>, const JsonIn& json, Path& path) {
  // Decodes the full reply first, so errors in parts the older type drops, such as a malformed
  // memory payload, still make the read fail.
  return readJson(Tag<ProviderReply>{}, json, path).legacyResponse();
}

void writeJson(JsonOut& out, const ProviderResponse& response) {
  // Converts first, so both types share one set of writers; a bare peer list goes out as a peer
  // snapshot with no current device.
  writeJson(out, ProviderReply(response));
}

ORVANE_CONTRACT_JSON(ReplyKind)
ORVANE_CONTRACT_JSON(ProviderReply)
ORVANE_CONTRACT_JSON(ProviderResponse)

}  // namespace orvane::contract
