// Internal to the contract library: the JSON codec of every record, for records that nest
// one another.
#pragma once

#include "contract/json_io.h"

namespace orvane::contract {

// Declares the type and its two functions without including the record's header. An incomplete
// type is enough for a declaration; a source file that defines or calls these functions must
// include the full definition. `Tag<Type>` carries no data of the record: it lets the overloads of
// `readJson` be told apart, since they would otherwise differ only in their return type.
#define ORVANE_CONTRACT_CODEC(Type)                         \
  class Type;                                               \
  Type readJson(Tag<Type>, const JsonIn& json, Path& path); \
  void writeJson(JsonOut& out, const Type& value);

// The same declarations for a type defined with `struct`. Choose the macro by the keyword of the
// type's definition, since compilers may warn when the two differ.
#define ORVANE_CONTRACT_STRUCT_CODEC(Type)                  \
  struct Type;                                              \
  Type readJson(Tag<Type>, const JsonIn& json, Path& path); \
  void writeJson(JsonOut& out, const Type& value);

// With these declarations in view, the codec of one record can call that of another whatever order
// or source file they are defined in. `CoreDiagnostics`, for example, nests `ControlPlaneDiag`,
// `ConnectionDiag` and others. A new record that is to be nested needs its line here.
ORVANE_CONTRACT_CODEC(TunnelState)
ORVANE_CONTRACT_STRUCT_CODEC(MemoryStatsDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SsoIdentityDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SsoAuthCompletionDTO)
ORVANE_CONTRACT_CODEC(SecondFactorCodeDTO)
ORVANE_CONTRACT_CODEC(SecondFactorCredentialDTO)
ORVANE_CONTRACT_CODEC(SecondFactorRedactedText)
ORVANE_CONTRACT_STRUCT_CODEC(SecondFactorTotpSetupDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SecondFactorKeyCeremonyDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SecondFactorAttemptDTO)
ORVANE_CONTRACT_STRUCT_CODEC(AdvancedPrefsDTO)
ORVANE_CONTRACT_STRUCT_CODEC(PreferencesSnapshotDTO)
ORVANE_CONTRACT_CODEC(SelectionPersistenceDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SelectionReceiptDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SelectionSummaryDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SelectionMigrationCandidateDTO)
ORVANE_CONTRACT_STRUCT_CODEC(SelectionMigrationInspectionDTO)
ORVANE_CONTRACT_CODEC(SelectionMigrationChoiceDTO)
ORVANE_CONTRACT_STRUCT_CODEC(TenantInfoDTO)
ORVANE_CONTRACT_STRUCT_CODEC(TenantChoicesDTO)
TenantChoicesDTO readTenantChoicesMembers(const ObjectReader& object);
// This and the reader above work on an object the caller has already opened, and not on a whole
// JSON value, so the members of the tenant choices can stand beside others in one object.
void writeTenantChoicesMembers(ObjectWriter& object, const TenantChoicesDTO& choices);
// A scoped enumeration can be declared without its enumerators because its underlying type is
// `int` unless stated. The macros above do not fit here, as they declare a class or a struct.
enum class MgmtState;
enum class SignalState;
// Only the readers are declared by hand, because these two enumerations read unfamiliar text as
// `unknown`. A source file that decodes such a member should see these declarations, so that the
// fallback is the overload chosen.
MgmtState readJson(Tag<MgmtState>, const JsonIn& json, Path& path);
SignalState readJson(Tag<SignalState>, const JsonIn& json, Path& path);
ORVANE_CONTRACT_STRUCT_CODEC(TenantBlockStatus)
ORVANE_CONTRACT_STRUCT_CODEC(CoreBuildInfo)
ORVANE_CONTRACT_STRUCT_CODEC(ControlPlaneDiag)
ORVANE_CONTRACT_STRUCT_CODEC(ConnectionDiag)
ORVANE_CONTRACT_STRUCT_CODEC(HostDnsDiag)
ORVANE_CONTRACT_STRUCT_CODEC(NsGroupDiag)
ORVANE_CONTRACT_STRUCT_CODEC(CoreDiagnostics)
ORVANE_CONTRACT_STRUCT_CODEC(DomainInfo)
ORVANE_CONTRACT_STRUCT_CODEC(NetworkResource)
ORVANE_CONTRACT_STRUCT_CODEC(Peer)
ORVANE_CONTRACT_STRUCT_CODEC(CurrentDevicePeer)
ORVANE_CONTRACT_STRUCT_CODEC(PeerSnapshot)
ORVANE_CONTRACT_STRUCT_CODEC(PeerSessionSnapshot)
enum class TenantTransitionCheckpoint : std::int64_t;
// The `std::int64_t` in the declaration above must match the type's definition, or the two do not
// compile together. Unlike the two connection states, this enumeration has its own writer as well
// as its own reader.
TenantTransitionCheckpoint readJson(Tag<TenantTransitionCheckpoint>, const JsonIn& json,
                                    Path& path);
void writeJson(JsonOut& out, TenantTransitionCheckpoint checkpoint);
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionRequest)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionProgress)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionTerminalEnvelope)
ORVANE_CONTRACT_CODEC(TenantTransitionStatusSnapshot)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionStartMessage)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionStatusMessage)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionCancelMessage)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionReconcileMessage)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionStartReply)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionStatusReply)
ORVANE_CONTRACT_CODEC(TenantTransitionCancelReply)
ORVANE_CONTRACT_STRUCT_CODEC(TenantTransitionReconcileReply)
ORVANE_CONTRACT_CODEC(ProviderMessage)
ORVANE_CONTRACT_CODEC(ProviderReply)
ORVANE_CONTRACT_CODEC(ProviderResponse)

}  // namespace orvane::contract
