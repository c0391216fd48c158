/*
 * Builds provider messages, converts them to and from JSON, and gives the time limit for sending
 * one to a stopped provider. The factories fix a message's case and fill the arguments that the
 * case carries. Reading and writing are driven by kCases, whose row lists the payload members of a
 * case in the order they are handled, along with its time limit. On the wire a message is known by
 * its kind; two cases share the kind proveSecondFactor, and the reader tells them apart by the
 * method. A new case therefore needs matching entries in the enums, the table and, for a new
 * payload, the member switches.
 */
#include "contract/provider_message.h"

#include <algorithm>

#include "contract/codecs.h"

namespace orvane::contract {
namespace {

using Case = ProviderMessage::Case;
using Kind = ProviderMessage::Kind;

// Payload members, each with one JSON type wherever it is carried.
enum class Member {
  level,
  prefs,
  key,
  ids,
  append,
  selectionId,
  accountId,
  attemptId,
  intent,
  transition,
  inspectionId,
  choice,
  stepUpId,
  method,
  code,
  registrationId,
  credential,
  name,
  transports,
};

// Nanoseconds in one second; the table gives its limits in seconds and info multiplies them by
// this.
constexpr std::uint64_t kSecond = 1'000'000'000;

struct CaseInfo {
  // Only the first count entries have meaning. The unused ones are zero, which is the same value
  // as level, so a loop must stop at count.
  std::array<Member, 6> members;
  std::size_t count;
  std::uint64_t coldTimeoutNanoseconds;  // 0: not cold-safe
};

// Builds one table row from its members and its limit in seconds: 10 becomes 10,000,000,000
// nanoseconds, and leaving the limit out gives 0. Since kCases is constexpr, a row with more than
// six members fails to compile instead of writing past the array.
constexpr CaseInfo info(std::initializer_list<Member> members, std::uint64_t coldSeconds = 0) {
  CaseInfo result{{}, 0, coldSeconds * kSecond};
  for (Member member : members) result.members[result.count++] = member;
  return result;
}

using M = Member;
// Turned back into seconds because info multiplies again. The division drops any part of a second,
// so the AuthIPC limits used here must be whole seconds to come through unchanged, and one below a
// second would become 0, the mark for not cold-safe.
constexpr std::uint64_t kShort = AuthIPC::coldShortTimeoutNanoseconds / kSecond;

// One row per case, in case order.
constexpr std::array<CaseInfo, ProviderMessage::kCaseCount> kCases{
    info({}),                                                  // getStatus
    info({}),                                                  // getPeers
    info({}),                                                  // getPeerSessionSnapshot
    info({}),                                                  // getNetworks
    info({M::level}),                                          // setLogLevel
    info({}),                                                  // getMemoryStats
    info({}),                                                  // diagnostics
    info({}),                                                  // getPreferences
    info({M::prefs}),                                          // commitPreferences
    info({M::key}),                                            // setPreSharedKey
    info({}),                                                  // clearPreSharedKey
    info({M::ids, M::append}),                                 // selectNetworks
    info({M::ids}),                                            // deselectNetworks
    info({}),                                                  // selectAllNetworks
    info({}),                                                  // deselectAllNetworks
    info({}, AuthIPC::coldProbeTimeoutNanoseconds / kSecond),  // probeSso
    info({M::attemptId, M::intent},
         AuthIPC::coldTenantListTimeoutNanoseconds / kSecond),                 // beginSsoAuth
    info({M::attemptId}, AuthIPC::coldSsoResultTimeoutNanoseconds / kSecond),  // awaitSsoResult
    info({M::attemptId}, kShort),                                              // cancelSso
    info({}),                                                                  // resetSso
    info({}),                                                                  // authenticateSso
    info({}, AuthIPC::coldTenantListTimeoutNanoseconds / kSecond),             // listMyTenants
    info({M::transition}),                                          // startTenantTransition
    info({M::transition}, kShort),                                  // tenantTransitionStatus
    info({M::transition}, kShort),                                  // cancelTenantTransition
    info({M::transition}, kShort),                                  // reconcileTenantTransition
    info({M::accountId}),                                           // forgetTenant
    info({}),                                                       // clearSsoSession
    info({M::selectionId}, kShort),                                 // clearSsoSessionIfCurrent
    info({}, kShort),                                               // ssoSessionRemainingSeconds
    info({}),                                                       // currentTenant
    info({}, kShort),                                               // inspectSelectionMigration
    info({M::inspectionId, M::choice}, kShort),                     // resolveSelectionMigration
    info({}, kShort),                                               // keepAlive
    info({}, kShort),                                               // getSecondFactorStepUp
    info({M::stepUpId, M::attemptId, M::method, M::code}, kShort),  // proveSecondFactor
    info({M::stepUpId, M::attemptId, M::method, M::credential}, kShort),  // proveSecurityKey
    info({M::stepUpId, M::attemptId}, kShort),                            // sendSecondFactorCode
    info({M::stepUpId}, kShort),                                          // cancelSecondFactor
    info({M::stepUpId, M::attemptId}, kShort),                            // listSecondFactors
    info({M::stepUpId, M::attemptId, M::method}, kShort),  // startSecondFactorEnrolment
    info({M::stepUpId, M::attemptId, M::code}, kShort),    // confirmTotpEnrolment
    info({M::stepUpId, M::attemptId, M::registrationId, M::credential, M::name, M::transports},
         kShort),                               // confirmSecurityKeyEnrolment
    info({M::stepUpId, M::attemptId}, kShort),  // sendVerificationEmail
    info({M::stepUpId, M::attemptId}, kShort),  // challengeSecurityKey
    info({M::stepUpId}, kShort),                // releaseSecondFactor
    info({M::attemptId}, 10),                   // getSsoStatus
    // The tenant moves stop and start the datapath: never sent to a stopped provider.
    info({M::selectionId, M::accountId}),  // selectTenant
    info({M::selectionId, M::accountId}),  // reactivateTenant
    info({M::accountId}),                  // switchTenant
};

// The case's number is the row's index, so a row out of place would give a case the members and
// limit of another. Rows missing at the end of kCases would be filled with zeros without a compile
// error.
constexpr const CaseInfo& caseInfo(Case messageCase) {
  return kCases[static_cast<std::size_t>(messageCase)];
}

// Maps a case to its kind on the wire. There is one case more than there are kinds, since
// proveSecurityKey shares a kind with the case just before it. Every case after proveSecondFactor
// therefore moves down by one: by the order of the table, case 35 keeps its number, case 36
// becomes kind 35 and case 37 becomes kind 36.
constexpr Kind kindOf(Case messageCase) {
  auto index = static_cast<std::size_t>(messageCase);
  if (messageCase > Case::proveSecondFactor) --index;
  return static_cast<Kind>(index);
}

// Every case but the two second-factor proofs follows from its kind alone.
constexpr Case caseOf(Kind kind) {
  auto index = static_cast<std::size_t>(kind);
  // Skips the number of proveSecurityKey, so kind 36 gives case 37. The shared kind 35 gives
  // proveSecondFactor, which readMember may still change.
  if (kind > Kind::proveSecondFactor) ++index;
  return static_cast<Case>(index);
}

// These four checks guard the shift by one at compile time. This one catches an enumerator added
// to only one of the two enums before releaseSecondFactor.
static_assert(kindOf(Case::releaseSecondFactor) == Kind::releaseSecondFactor);
// Holds only while proveSecurityKey comes directly after proveSecondFactor, which the shift relies
// on.
static_assert(kindOf(Case::proveSecurityKey) == Kind::proveSecondFactor);
// The first kind after the shared one, where the step up by one begins.
static_assert(caseOf(Kind::sendSecondFactorCode) == Case::sendSecondFactorCode);
// Checks the far end of the enums, so a mismatch anywhere between is caught as well.
static_assert(caseOf(Kind::switchTenant) == Case::switchTenant);

}  // namespace

// Reads and writes messages by walking their rows in kCases. readMember and writeMember are mirror
// images: a key, a type or a special case changed in one must be changed in the other.
struct ProviderMessageCodec {
  // The "transition" key holds a different message type for each of four cases, so the case picks
  // the type to decode. Reconcile is handled by default; a fifth case carrying a transition needs
  // its own label, or it would be decoded as a reconcile message.
  static ProviderMessage::Transition readTransition(Case messageCase, const ObjectReader& object) {
    switch (messageCase) {
      case Case::startTenantTransition:
        return object.required<TenantTransitionStartMessage>("transition");
      case Case::tenantTransitionStatus:
        return object.required<TenantTransitionStatusMessage>("transition");
      case Case::cancelTenantTransition:
        return object.required<TenantTransitionCancelMessage>("transition");
      default:
        return object.required<TenantTransitionReconcileMessage>("transition");
    }
  }

  // Decodes one member into the argument of the same name. The case is passed by reference because
  // reading the method can change it, and later members depend on the result.
  static void readMember(Member member, Case& messageCase, const ObjectReader& object,
                         ProviderMessage::Arguments& args) {
    switch (member) {
      case M::level:
        args.level = object.required<std::string>("level");
        break;
      case M::prefs:
        args.prefs = object.required<AdvancedPrefsDTO>("prefs");
        break;
      case M::key:
        args.key = object.required<secret::String>("key");
        break;
      case M::ids:
        args.ids = object.required<std::vector<std::string>>("ids");
        break;
      case M::append:
        args.append = object.required<bool>("append");
        break;
      case M::selectionId:
        args.selectionId = object.required<std::string>("selectionId");
        break;
      case M::accountId:
        args.accountId = object.required<std::string>("accountId");
        break;
      case M::attemptId:
        args.attemptId = object.required<std::string>("attemptId");
        break;
      case M::intent:
        // A message without an intent is taken as a profile registration.
        args.intent =
            object.optionalOr<SsoStartIntent>("intent", SsoStartIntent::profileRegistration);
        break;
      case M::transition:
        args.transition = readTransition(messageCase, object);
        break;
      case M::inspectionId:
        args.inspectionId = object.required<std::string>("inspectionId");
        break;
      case M::choice:
        args.choice = object.required<SelectionMigrationChoiceDTO>("choice");
        break;
      case M::stepUpId:
        args.stepUpId = object.required<std::string>("stepUpId");
        break;
      case M::method:
        args.method = object.required<SecondFactorMethodDTO>("method");
        // Only a proof is settled by its method. startSecondFactorEnrolment also carries a method
        // but keeps its case.
        if (messageCase == Case::proveSecondFactor) messageCase = proofCase(args.method, object);
        break;
      case M::code:
        args.code = object.required<SecondFactorCodeDTO>("code");
        break;
      case M::registrationId:
        args.registrationId = object.required<std::string>("registrationId");
        break;
      case M::credential:
        // A security-key proof carries its credential under "code".
        args.credential = object.required<SecondFactorCredentialDTO>(
            messageCase == Case::proveSecurityKey ? "code" : "credential");
        break;
      case M::name:
        args.name = object.required<std::string>("name");
        break;
      case M::transports:
        // The last member of a security-key enrolment may be missing, which reads as an empty
        // list.
        args.transports = object.optionalOr<std::vector<std::string>>("transports", {});
        break;
    }
  }

  // Chooses between the two cases that share a kind: a code from totp or otpEmail stays
  // proveSecondFactor, and securityKey becomes proveSecurityKey. An unknown method is reported as
  // corrupted data at "method".
  static Case proofCase(SecondFactorMethodDTO method, const ObjectReader& object) {
    switch (method) {
      case SecondFactorMethodDTO::totp:
      case SecondFactorMethodDTO::otpEmail:
        return Case::proveSecondFactor;
      case SecondFactorMethodDTO::securityKey:
        return Case::proveSecurityKey;
      case SecondFactorMethodDTO::unknown:
        break;
    }
    // Must not return, because nothing after it gives the function a result.
    object.failAt("method", DecodeError::Kind::dataCorrupted,
                  "A second factor is proved with a known method.");
  }

  // Finds a provisional case from "type", then fills the arguments member by member. Take a proof
  // with the method securityKey: it starts on the proveSecondFactor row, reads stepUpId, attemptId
  // and method, changes to proveSecurityKey, and reads its fourth member as a credential instead
  // of a code.
  static ProviderMessage read(const JsonIn& json, Path& path) {
    ObjectReader object(json, path);
    Case messageCase = caseOf(object.required<Kind>("type"));
    ProviderMessage::Arguments args;
    // The proof's case is settled by its method, before its later members are read.
    for (std::size_t i = 0; i < caseInfo(messageCase).count; ++i) {
      // The row is looked up again on each pass because the case may just have changed. This works
      // only while both proof rows start with the same three members in the same order; otherwise
      // a member would be skipped or read twice.
      readMember(caseInfo(messageCase).members[i], messageCase, object, args);
    }
    return ProviderMessage(messageCase, std::move(args));
  }

  // Writes whichever transition message the variant holds. The compile-time test is needed because
  // std::visit instantiates the lambda for std::monostate too, which has no message to write; in
  // that state the key is left out.
  static void writeTransition(ObjectWriter& object, const ProviderMessage::Transition& transition) {
    std::visit(
        [&](const auto& message) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(message)>, std::monostate>) {
            object.put("transition", message);
          }
        },
        transition);
  }

  // Writes one member under the key that readMember expects. The case is needed only for the
  // credential, whose key differs between a proof and an enrolment.
  static void writeMember(Member member, Case messageCase, ObjectWriter& object,
                          const ProviderMessage::Arguments& args) {
    switch (member) {
      case M::level:
        object.put("level", args.level);
        break;
      case M::prefs:
        object.put("prefs", args.prefs);
        break;
      case M::key:
        object.put("key", args.key);
        break;
      case M::ids:
        object.put("ids", args.ids);
        break;
      case M::append:
        object.put("append", args.append);
        break;
      case M::selectionId:
        object.put("selectionId", args.selectionId);
        break;
      case M::accountId:
        object.put("accountId", args.accountId);
        break;
      case M::attemptId:
        object.put("attemptId", args.attemptId);
        break;
      case M::intent:
        object.put("intent", args.intent);
        break;
      case M::transition:
        writeTransition(object, args.transition);
        break;
      case M::inspectionId:
        object.put("inspectionId", args.inspectionId);
        break;
      case M::choice:
        // Choice, code and credential are optional in the arguments because most cases have none.
        // The factories set them for the cases that carry them, so putOptional has a value to
        // write.
        object.putOptional("choice", args.choice);
        break;
      case M::stepUpId:
        object.put("stepUpId", args.stepUpId);
        break;
      case M::method:
        object.put("method", args.method);
        break;
      case M::code:
        object.putOptional("code", args.code);
        break;
      case M::registrationId:
        object.put("registrationId", args.registrationId);
        break;
      case M::credential:
        // Must make the same choice of key as readMember, or a security-key proof would not read
        // back.
        object.putOptional(messageCase == Case::proveSecurityKey ? "code" : "credential",
                           args.credential);
        break;
      case M::name:
        object.put("name", args.name);
        break;
      case M::transports:
        object.put("transports", args.transports);
        break;
    }
  }

  static void write(JsonOut& out, const ProviderMessage& message) {
    ObjectWriter object(out);
    // The kind, not the case, goes on the wire, so both proofs are written with the same type and
    // the method has to tell them apart.
    object.put("type", message.kind());
    // One lookup is enough here, unlike in read, because the case of a finished message does not
    // change. Arguments outside the row are not written, even when they are filled.
    const auto& row = caseInfo(message.messageCase());
    for (std::size_t i = 0; i < row.count; ++i) {
      writeMember(row.members[i], message.messageCase(), object, message.arguments());
    }
  }
};

ProviderMessage::Kind ProviderMessage::kind() const {
  return kindOf(case_);
}

// The kind's text, so a security-key proof gives the same name as a proof by code.
std::string_view ProviderMessage::typeName() const {
  return rawValue(kind());
}

// Turns the table's 0 into an empty result, so callers do not take a case that is not cold-safe
// for one with a limit of zero. getSsoStatus gives 10,000,000,000, while setLogLevel gives
// nothing.
std::optional<std::uint64_t> ProviderMessage::coldSafeTimeoutNanoseconds() const {
  auto timeout = caseInfo(case_).coldTimeoutNanoseconds;
  if (timeout == 0) return std::nullopt;
  return timeout;
}

// Combines the case's own limit with one the caller asks for. The caller can shorten the limit but
// not extend it: for getSsoStatus, with 10 seconds of its own, a request for 3 seconds gives 3 and
// a request for 30 gives 10.
std::optional<std::uint64_t> ProviderMessage::coldDeliveryTimeoutNanoseconds(
    std::optional<std::uint64_t> requested) const {
  auto own = coldSafeTimeoutNanoseconds();
  // Without a limit of its own the case stays undeliverable to a stopped provider, whatever was
  // requested; without a request its own limit stands.
  if (!own || !requested) return own;
  return std::min(*own, *requested);
}

namespace {

// Starts the arguments shared by the second-factor messages. Callers add what else their row
// lists, and pass an empty attemptId when the row has none.
ProviderMessage::Arguments withStepUp(std::string stepUpId, std::string attemptId) {
  ProviderMessage::Arguments args;
  args.stepUpId = std::move(stepUpId);
  args.attemptId = std::move(attemptId);
  return args;
}

}  // namespace

// Takes the level as plain text and does not check here that it names an EngineLogLevel.
ProviderMessage ProviderMessage::setLogLevel(std::string level) {
  Arguments args;
  args.level = std::move(level);
  return ProviderMessage(Case::setLogLevel, std::move(args));
}

ProviderMessage ProviderMessage::commitPreferences(AdvancedPrefsDTO prefs) {
  Arguments args;
  args.prefs = prefs;
  return ProviderMessage(Case::commitPreferences, std::move(args));
}

// The key stays in a secret::String in the arguments, and readMember decodes it into the same
// type.
ProviderMessage ProviderMessage::setPreSharedKey(secret::String key) {
  Arguments args;
  args.key = std::move(key);
  return ProviderMessage(Case::setPreSharedKey, std::move(args));
}

// Sends append even when it is false, since the reader requires it.
ProviderMessage ProviderMessage::selectNetworks(std::vector<std::string> ids, bool append) {
  Arguments args;
  args.ids = std::move(ids);
  args.append = append;
  return ProviderMessage(Case::selectNetworks, std::move(args));
}

ProviderMessage ProviderMessage::deselectNetworks(std::vector<std::string> ids) {
  Arguments args;
  args.ids = std::move(ids);
  return ProviderMessage(Case::deselectNetworks, std::move(args));
}

// The intent is written every time, so the reader's default applies only to messages that lack it.
ProviderMessage ProviderMessage::beginSsoAuth(std::string attemptId, SsoStartIntent intent) {
  Arguments args;
  args.attemptId = std::move(attemptId);
  args.intent = intent;
  return ProviderMessage(Case::beginSsoAuth, std::move(args));
}

ProviderMessage ProviderMessage::awaitSsoResult(std::string attemptId) {
  Arguments args;
  args.attemptId = std::move(attemptId);
  return ProviderMessage(Case::awaitSsoResult, std::move(args));
}

ProviderMessage ProviderMessage::cancelSso(std::string attemptId) {
  Arguments args;
  args.attemptId = std::move(attemptId);
  return ProviderMessage(Case::cancelSso, std::move(args));
}

// The four transition factories differ in message type and case. The two must agree, because
// writing follows the type held in the variant while reading picks the type from the case.
ProviderMessage ProviderMessage::startTenantTransition(TenantTransitionStartMessage message) {
  Arguments args;
  args.transition = std::move(message);
  return ProviderMessage(Case::startTenantTransition, std::move(args));
}

ProviderMessage ProviderMessage::tenantTransitionStatus(TenantTransitionStatusMessage message) {
  Arguments args;
  args.transition = std::move(message);
  return ProviderMessage(Case::tenantTransitionStatus, std::move(args));
}

ProviderMessage ProviderMessage::cancelTenantTransition(TenantTransitionCancelMessage message) {
  Arguments args;
  args.transition = std::move(message);
  return ProviderMessage(Case::cancelTenantTransition, std::move(args));
}

ProviderMessage ProviderMessage::reconcileTenantTransition(
    TenantTransitionReconcileMessage message) {
  Arguments args;
  args.transition = std::move(message);
  return ProviderMessage(Case::reconcileTenantTransition, std::move(args));
}

ProviderMessage ProviderMessage::forgetTenant(std::string accountId) {
  Arguments args;
  args.accountId = std::move(accountId);
  return ProviderMessage(Case::forgetTenant, std::move(args));
}

// Carries the selection the caller means, unlike clearSsoSession, whose row has no members.
ProviderMessage ProviderMessage::clearSsoSessionIfCurrent(std::string selectionId) {
  Arguments args;
  args.selectionId = std::move(selectionId);
  return ProviderMessage(Case::clearSsoSessionIfCurrent, std::move(args));
}

// Sends the choice together with the inspectionId it answers; the row requires both.
ProviderMessage ProviderMessage::resolveSelectionMigration(std::string inspectionId,
                                                           SelectionMigrationChoiceDTO choice) {
  Arguments args;
  args.inspectionId = std::move(inspectionId);
  args.choice = std::move(choice);
  return ProviderMessage(Case::resolveSelectionMigration, std::move(args));
}

// For totp and otpEmail. The method must fit the code, because the reader picks the proof from it:
// with securityKey the message would be read back as proveSecurityKey and its "code" decoded as a
// credential.
ProviderMessage ProviderMessage::proveSecondFactor(std::string stepUpId, std::string attemptId,
                                                   SecondFactorMethodDTO method,
                                                   SecondFactorCodeDTO code) {
  auto args = withStepUp(std::move(stepUpId), std::move(attemptId));
  args.method = method;
  args.code = std::move(code);
  return ProviderMessage(Case::proveSecondFactor, std::move(args));
}

// Takes no method from the caller, since only one fits this case.
ProviderMessage ProviderMessage::proveSecurityKey(std::string stepUpId, std::string attemptId,
                                                  SecondFactorCredentialDTO credential) {
  auto args = withStepUp(std::move(stepUpId), std::move(attemptId));
  // Needed on the wire: the type is the same as for a proof by code, so this value alone leads the
  // reader to proveSecurityKey.
  args.method = SecondFactorMethodDTO::securityKey;
  args.credential = std::move(credential);
  return ProviderMessage(Case::proveSecurityKey, std::move(args));
}

ProviderMessage ProviderMessage::sendSecondFactorCode(std::string stepUpId, std::string attemptId) {
  return ProviderMessage(Case::sendSecondFactorCode,
                         withStepUp(std::move(stepUpId), std::move(attemptId)));
}

// The row lists only stepUpId, so the empty attemptId is not written.
ProviderMessage ProviderMessage::cancelSecondFactor(std::string stepUpId) {
  return ProviderMessage(Case::cancelSecondFactor, withStepUp(std::move(stepUpId), {}));
}

ProviderMessage ProviderMessage::listSecondFactors(std::string stepUpId, std::string attemptId) {
  return ProviderMessage(Case::listSecondFactors,
                         withStepUp(std::move(stepUpId), std::move(attemptId)));
}

// Uses the same method member as a proof, but neither a code nor a credential goes with it.
ProviderMessage ProviderMessage::startSecondFactorEnrolment(std::string stepUpId,
                                                            std::string attemptId,
                                                            SecondFactorMethodDTO method) {
  auto args = withStepUp(std::move(stepUpId), std::move(attemptId));
  args.method = method;
  return ProviderMessage(Case::startSecondFactorEnrolment, std::move(args));
}

// Sends no method: the case itself says that the code belongs to a TOTP enrolment.
ProviderMessage ProviderMessage::confirmTotpEnrolment(std::string stepUpId, std::string attemptId,
                                                      SecondFactorCodeDTO code) {
  auto args = withStepUp(std::move(stepUpId), std::move(attemptId));
  args.code = std::move(code);
  return ProviderMessage(Case::confirmTotpEnrolment, std::move(args));
}

// Fills all six member slots of a row, so another member here would also need a larger array in
// CaseInfo. The credential goes under "credential", not under "code" as in a security-key proof.
ProviderMessage ProviderMessage::confirmSecurityKeyEnrolment(
    std::string stepUpId, std::string attemptId, std::string registrationId,
    SecondFactorCredentialDTO credential, std::string name, std::vector<std::string> transports) {
  auto args = withStepUp(std::move(stepUpId), std::move(attemptId));
  args.registrationId = std::move(registrationId);
  args.credential = std::move(credential);
  args.name = std::move(name);
  args.transports = std::move(transports);
  return ProviderMessage(Case::confirmSecurityKeyEnrolment, std::move(args));
}

ProviderMessage ProviderMessage::sendVerificationEmail(std::string stepUpId,
                                                       std::string attemptId) {
  return ProviderMessage(Case::sendVerificationEmail,
                         withStepUp(std::move(stepUpId), std::move(attemptId)));
}

ProviderMessage ProviderMessage::challengeSecurityKey(std::string stepUpId, std::string attemptId) {
  return ProviderMessage(Case::challengeSecurityKey,
                         withStepUp(std::move(stepUpId), std::move(attemptId)));
}

// Like cancelSecondFactor, needs only stepUpId and leaves attemptId unwritten.
ProviderMessage ProviderMessage::releaseSecondFactor(std::string stepUpId) {
  return ProviderMessage(Case::releaseSecondFactor, withStepUp(std::move(stepUpId), {}));
}

// Its row gives the limit directly as 10 seconds instead of taking it from an AuthIPC constant.
ProviderMessage ProviderMessage::getSsoStatus(std::string attemptId) {
  Arguments args;
  args.attemptId = std::move(attemptId);
  return ProviderMessage(Case::getSsoStatus, std::move(args));
}

// Has the same arguments as reactivateTenant, so only the case, and through it the type on the
// wire, tells the two apart.
ProviderMessage ProviderMessage::selectTenant(std::string selectionId, std::string accountId) {
  Arguments args;
  args.selectionId = std::move(selectionId);
  args.accountId = std::move(accountId);
  return ProviderMessage(Case::selectTenant, std::move(args));
}

ProviderMessage ProviderMessage::reactivateTenant(std::string selectionId, std::string accountId) {
  Arguments args;
  args.selectionId = std::move(selectionId);
  args.accountId = std::move(accountId);
  return ProviderMessage(Case::reactivateTenant, std::move(args));
}

// Carries the account alone, without the selectionId that the other two tenant moves send.
ProviderMessage ProviderMessage::switchTenant(std::string accountId) {
  Arguments args;
  args.accountId = std::move(accountId);
  return ProviderMessage(Case::switchTenant, std::move(args));
}

ProviderMessage readJson(Tag<ProviderMessage>, const JsonIn& json, Path& path) {
  return ProviderMessageCodec::read(json, path);
}

void writeJson(JsonOut& out, const ProviderMessage& message) {
  ProviderMessageCodec::write(out, message);
}

ORVANE_CONTRACT_JSON(ProviderMessage::Kind)
ORVANE_CONTRACT_JSON(ProviderMessage)

}  // namespace orvane::contract
