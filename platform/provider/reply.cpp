/*
 * Turns a provider reply, held as a variant, into the JSON text that is sent back. encode writes
 * the kind as "type", then visits the value and puts its fields beside it in the same object.
 * Nested values go through small wrapper structs, each with its own writeJson overload that fixes
 * its shape. Most wrappers only borrow pointers or views into the reply, so they must not outlive
 * the encode call.
 */
#include "platform/provider/reply.h"

#include <array>
#include <cmath>

#include "contract/codecs.h"
#include "platform/provider/core/json_null.h"

namespace orvane::provider {

using contract::JsonOut;
using contract::ObjectWriter;

namespace {

// Indexed by the variant's alternative index, so the order here must match the order in which
// value_ declares its alternatives: index 0 gives "status", 16 "error" and 17 "ok". Inserting an
// alternative in the middle without doing the same here would mislabel every later kind. With the
// length fixed at 18, a surplus name fails to compile, but a shortfall just leaves empty names at
// the end.
constexpr std::array<std::string_view, 18> kKinds{
    "status",         "peerSnapshot",          "peerSessionSnapshot", "networks",
    "preferences",    "tenantChoices",         "currentTenant",       "diagnostics",
    "ssoStatus",      "ssoCompletion",         "ssoSessionRemaining", "ssoRestoreTerminal",
    "interactiveOwnerTerminal", "selectionMigration", "secondFactorStepUp", "secondFactorRelease",
    "error",          "ok"};

// Wraps the enum in a local type so that the overload below is chosen and the method travels by
// its wire name.
struct MethodName {
  SecondFactorMethod method;
};
void writeJson(JsonOut& out, MethodName m) { out.string(wireName(m.method)); }
// Keeps order and duplicates; an empty list gives an empty vector.
std::vector<MethodName> names(const std::vector<SecondFactorMethod>& methods) {
  std::vector<MethodName> out;
  out.reserve(methods.size());
  for (auto m : methods) out.push_back({m});
  return out;
}

// A view, not a copy: the text must stay alive until the put call returns. It is still written as
// a JSON string, not spliced into the output as it stands.
struct RawString {
  std::string_view text;
};
void writeJson(JsonOut& out, RawString s) { out.string(s.text); }

void writeTenantBlock(JsonOut& out, const DesktopTenantBlock& block) {
  ObjectWriter o(out);
  o.put("reason", block.reason);
  o.putOptional("nextAttemptEpochMs", block.nextAttemptEpochMs);
}

struct TenantBlockValue {
  const DesktopTenantBlock* block;
};
void writeJson(JsonOut& out, TenantBlockValue v) { writeTenantBlock(out, *v.block); }

struct DiagnosticsValue {
  const DesktopDiagnostics* d;
};
void writeJson(JsonOut& out, DiagnosticsValue v) {
  const auto& d = *v.d;
  ObjectWriter o(out);
  o.put("appVersion", d.appVersion);
  o.put("daemonVersion", d.daemonVersion);
  o.put("uptimeSecs", d.uptimeSecs);
  o.put("socketAddress", d.socketAddress);
  o.put("daemonRunning", d.daemonRunning);
  o.putOptional("lazyConnectionEnabled", d.lazyConnectionEnabled);
  o.put("providerBuild", d.providerBuild);
  o.put("ipcContractVersion", d.ipcContractVersion);
  // The key is left out when there is no block. The wrapper takes the address of the value inside
  // the optional, so nothing is copied.
  if (d.tenantBlock) o.put("tenantBlock", TenantBlockValue{&*d.tenantBlock});
  o.putOptional("controlPlane", d.controlPlane);
}

struct TotpValue {
  const outcome::TotpSetup* t;
};
void writeJson(JsonOut& out, TotpValue v) {
  ObjectWriter o(out);
  o.put("uri", v.t->uri);
  o.put("secret", v.t->secret);
}
// The options travel as JSON text inside a string, not as a nested object.
struct KeyValue {
  // Null for a challenge, which has no registration to name; the key is then omitted. The other
  // two pointers are dereferenced without a test and must be set.
  const std::string* registrationId;
  const std::string* options;
  const std::string* relyingPartyId;
};
void writeJson(JsonOut& out, KeyValue v) {
  ObjectWriter o(out);
  if (v.registrationId) o.put("registrationId", *v.registrationId);
  o.put("options", *v.options);
  o.put("relyingPartyId", *v.relyingPartyId);
}

struct AttemptValue {
  const SecondFactorAttempt* attempt;
};
// An attempt still running yields just attemptId and finished: false. Once there is an outcome,
// its wire name follows, and then whatever fields that outcome carries, in the same object.
void writeJson(JsonOut& out, AttemptValue v) {
  const auto& a = *v.attempt;
  ObjectWriter o(out);
  o.put("attemptId", a.id);
  o.put("finished", a.outcome.has_value());
  if (!a.outcome) return;
  o.put("outcome", RawString{a.outcome->wireName()});
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        using namespace outcome;
        // The branches must be if constexpr, because x has a different type for each outcome and a
        // plain if would have to compile every member access for all of them. An outcome without a
        // branch adds nothing beyond its name.
        if constexpr (std::is_same_v<T, Sent>) {
          o.putOptional("codeLength", x.codeLength);
        } else if constexpr (std::is_same_v<T, Throttled>) {
          o.putOptional("retryAfterSeconds", x.retryAfterSeconds);
        } else if constexpr (std::is_same_v<T, SignInAgain>) {
          o.put("reason", x.reason);
        } else if constexpr (std::is_same_v<T, Listed>) {
          o.put("factors", names(x.factors));
          o.put("allowedMethods", names(x.allowedMethods));
        } else if constexpr (std::is_same_v<T, TotpSetup>) {
          o.put("totp", TotpValue{&x});
        } else if constexpr (std::is_same_v<T, KeyRegistration>) {
          // Registration and challenge share the "securityKey" key; a reader tells them apart by
          // "outcome", or by registrationId being there.
          o.put("securityKey", KeyValue{&x.registrationId, &x.optionsJson, &x.relyingPartyId});
        } else if constexpr (std::is_same_v<T, EmailArmed> || std::is_same_v<T, Confirmed>) {
          o.put("factors", names(x.factors));
        } else if constexpr (std::is_same_v<T, VerificationSent>) {
          o.putOptional("email", x.email);
        } else if constexpr (std::is_same_v<T, KeyChallenge>) {
          o.put("securityKey", KeyValue{nullptr, &x.optionsJson, &x.relyingPartyId});
        }
      },
      a.outcome->value);
}

struct EmptyObject {};
void writeJson(JsonOut& out, EmptyObject) { ObjectWriter o(out); }
struct EmailIdentity {
  const std::string* email;
};
void writeJson(JsonOut& out, EmailIdentity v) {
  ObjectWriter o(out);
  o.put("email", *v.email);
}

}  // namespace

std::string_view DesktopProviderReply::kind() const { return kKinds[value_.index()]; }

// An error comes back as text in the expected, so the caller must test the result;
// handle_app_message logs it and completes with no reply.
tl::expected<std::string, std::string> DesktopProviderReply::encode() const {
  JsonOut out;
  {
    // The writer lives in its own scope so that the object is finished before out.take() collects
    // the text.
    ObjectWriter o(out);
    o.put("type", RawString{kind()});
    // Fields land beside "type", so no branch may use that name for a key of its own. A kind
    // without a branch, such as "ok", is sent as its type alone.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, contract::TunnelState>) {
            o.put("status", x);
          } else if constexpr (std::is_same_v<T, contract::PeerSnapshot>) {
            o.put("peers", x.peers);
            o.putOptional("currentDevice", x.currentDevice);
          } else if constexpr (std::is_same_v<T, contract::PeerSessionSnapshot>) {
            // The nested peer snapshot is flattened: its peers and currentDevice get the same keys
            // as in a plain peerSnapshot reply.
            o.put("tunnelState", x.tunnelState);
            o.put("peers", x.peerSnapshot.peers);
            o.putOptional("currentDevice", x.peerSnapshot.currentDevice);
            o.put("sessionEpoch", x.sessionEpoch);
          } else if constexpr (std::is_same_v<T, NetworksPublication>) {
            o.put("networks", x.networks);
            // refreshError and receipt go through putOrNull, not putOptional: their keys stay in
            // the reply, with null when there is no value.
            putOrNull(o, "refreshError", x.refreshError);
            o.put("selection", x.selection);
            putOrNull(o, "receipt", x.receipt);
          } else if constexpr (std::is_same_v<T, replies::Preferences>) {
            o.put("committed", x.committed);
            o.put("managementUrl", x.managementUrl);
            // Tells just whether a pre-shared key is set; the key itself is not part of this
            // reply.
            o.put("preSharedKeySet", x.preSharedKeySet);
            o.put("adminUrl", x.adminUrl);
          } else if constexpr (std::is_same_v<T, replies::TenantChoices>) {
            o.put("selectionId", x.selectionId);
            o.put("tenants", x.tenants);
          } else if constexpr (std::is_same_v<T, replies::CurrentTenant>) {
            o.putOptional("tenant", x.tenant);
          } else if constexpr (std::is_same_v<T, DesktopDiagnostics>) {
            o.put("diagnostics", DiagnosticsValue{&x});
          } else if constexpr (std::is_same_v<T, replies::SsoStatus>) {
            o.put("state", x.state);
            o.putOptional("url", x.url);
          } else if constexpr (std::is_same_v<T, replies::SsoCompletion>) {
            o.put("kind", x.kind);
            // "identity" is an object either way: without an email it is sent as {}, so a reader
            // can look inside it without first testing for the key.
            if (x.email) {
              o.put("identity", EmailIdentity{&*x.email});
            } else {
              o.put("identity", EmptyObject{});
            }
          } else if constexpr (std::is_same_v<T, replies::SsoSessionRemaining>) {
            o.putOptional("seconds", x.seconds);
          } else if constexpr (std::is_same_v<T, replies::SsoRestoreTerminal> ||
                               std::is_same_v<T, replies::InteractiveOwnerTerminal>) {
            // Both terminal replies have the same fields and differ only in "type".
            o.put("requestId", x.requestId);
            o.put("outcomeCode", x.outcomeCode);
          } else if constexpr (std::is_same_v<T, contract::SelectionMigrationInspectionDTO>) {
            o.put("inspection", x);
          } else if constexpr (std::is_same_v<T, SecondFactorStepUpStatus>) {
            o.put("pending", x.pending);
            o.putOptional("stepUpId", x.stepUpId);
            o.putOptional("accountId", x.accountId);
            o.putOptional("expiresInSeconds", x.expiresInSeconds);
            if (x.attempt) o.put("attempt", AttemptValue{&*x.attempt});
          } else if constexpr (std::is_same_v<T, SecondFactorRelease>) {
            o.put("outcome", RawString{SecondFactorRelease::rawValue(x.outcome)});
            o.putOptional("previousAccountId", x.previousAccountId);
          } else if constexpr (std::is_same_v<T, replies::Error>) {
            // An error reply is an ordinary, successfully encoded value, distinct from encode
            // itself failing.
            o.put("code", x.code);
            o.put("message", x.message);
          }
        },
        value_);
  }
  return out.take();
}

}  // namespace orvane::provider
