/*
 * Keeps one single sign-on credential in the keychain and decides who may read, replace or delete
 * it. Operations enter through serialLocked, which takes the executor and then the coordination
 * lock; the steps below it assume both are held. A credential is handed out while the epoch in its
 * envelope equals the separate epoch item, so changing that item cuts off the old credential
 * before it is physically deleted. Sign-in runs reserveInteractiveAuthorization, then save. A
 * refresh runs markRefreshInFlight, then replace, markRefreshAvailable or markRefreshQuarantined.
 * Logout raises the generation, changes the epoch and leaves fences behind for cleanup that is
 * still to be done.
 */
#include "app/sso/sso_credential_store.h"

#include <openssl/sha.h>

#include "contract/uuid.h"

#include <limits>
#include <map>
#include <ostream>

#include "app/log/orvane_log.h"
#include "lib/decimal/decimal.h"

namespace orvane::app {

using Kind = SsoStoreError::Kind;
using State = StoredEnvelope::State;
using Snapshot = SsoCredentialStore::Snapshot;

namespace {
// A Snapshot carries the credential, so each way of printing one below yields this constant and
// ignores the value.
constexpr std::string_view kSnapshotText = "SsoCredentialStore.Snapshot([redacted])";

// A fixed ASCII set, so trimming does not depend on the locale. The unsigned parameter keeps bytes
// above 127 from turning negative.
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return secret::equal(a, b);
}

// Carries an error from a result of one value type into a function that returns another. The
// result must hold an error: calling this on a success is undefined behaviour.
template <typename T>
tl::unexpected<SsoStoreError> failed(const SsoResult<T>& r) {
  return tl::unexpected(r.error());
}
}  // namespace

// Returns a view into the caller's text, which must outlive it. Inner spaces stay, so "\t a b \n"
// gives "a b"; text of nothing but white space gives an empty view, which make refuses.
std::string_view trimSsoIdentifier(std::string_view text) {
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string toString(const Snapshot&) { return std::string(kSnapshotText); }
std::ostream& operator<<(std::ostream& os, const Snapshot&) { return os << kSnapshotText; }
// GoogleTest looks for this function when it prints a value in a failed assertion.
void PrintTo(const Snapshot&, std::ostream* os) { *os << kSnapshotText; }

SsoStoreHost SsoStoreHost::forCurrentUser() {
  return SsoStoreHost{
      std::make_shared<host::storage::FileKeychain>(host::storage::FileKeychain::for_current_user()),
      host::storage::AppGroupContainers::for_current_user(), std::make_shared<SsoBackupExclusion>()};
}

SsoCredentialStore::AuditSink SsoCredentialStore::logAuditSink() {
  // The lambda holds the logger by shared pointer, so it lives as long as the last copy of the
  // sink. What gets logged is the event's raw name, with no identifier or credential beside it.
  auto log = std::make_shared<OrvaneLog>("Orvane", "SsoCredential");
  // Only the application links this library; an extension would carry its own role.
  return [log](AuditEvent event) {
    log->notice("credential-audit role=app event=" + std::string(rawValue(event)));
  };
}

// items_ is built from the members service_ and accessGroup_, because the parameters have been
// moved from by then. Members are initialised in declaration order, so the class has to declare
// those two ahead of items_. A null executor is replaced by a mutex executor belonging to this
// store.
SsoCredentialStore::SsoCredentialStore(std::string accessGroup, std::string service,
                                       std::shared_ptr<SsoCredentialKeychain> backend,
                                       std::shared_ptr<SsoCredentialCoordinating> coordination,
                                       InstallationIdentityProvider provider, AuditSink audit,
                                       std::shared_ptr<SsoSerialExecutor> executor)
    : accessGroup_(std::move(accessGroup)), service_(std::move(service)),
      items_(std::move(backend), service_, accessGroup_), coordination_(std::move(coordination)),
      installationIDProvider_(std::move(provider)), audit_(std::move(audit)),
      executor_(executor ? std::move(executor) : std::make_shared<MutexSsoSerialExecutor>()) {}

SsoResult<std::shared_ptr<SsoCredentialStore>> SsoCredentialStore::make(
    std::string_view accessGroup, std::string_view appGroupID, std::string_view service) {
  return make(accessGroup, appGroupID, service, SsoStoreHost::forCurrentUser());
}

SsoResult<std::shared_ptr<SsoCredentialStore>> SsoCredentialStore::make(
    std::string_view accessGroup, std::string_view appGroupID, std::string_view service,
    const SsoStoreHost& host) {
  // Trimming comes before any use, so "group" and " group " address the same keychain items and
  // the same container.
  auto group = std::string(trimSsoIdentifier(accessGroup));
  auto app = std::string(trimSsoIdentifier(appGroupID));
  auto svc = std::string(trimSsoIdentifier(service));
  if (group.empty() || app.empty() || svc.empty()) return ssoFailure(Kind::invalidConfiguration);
  // One exclusion object serves both the coordination files and the installation identity.
  auto exclusion = host.exclusion ? host.exclusion : std::make_shared<SsoBackupExclusion>();
  auto coordination = std::make_shared<AppGroupSsoCredentialCoordination>(host.containers, app,
                                                                          svc, exclusion);
  // Captures by value, since the store keeps the provider long after the host argument is gone.
  auto provider = [containers = host.containers, app, exclusion] {
    return loadOrCreateInstallationID(containers, app, *exclusion);
  };
  return std::make_shared<SsoCredentialStore>(
      group, svc, std::make_shared<SecuritySsoCredentialKeychain>(host.keychain), coordination,
      provider, logAuditSink(), nullptr);
}

SsoResult<std::shared_ptr<SsoCredentialStore>> SsoCredentialStore::make(
    std::string_view accessGroup, std::string_view service,
    std::shared_ptr<SsoCredentialKeychain> backend,
    std::shared_ptr<SsoCredentialCoordinating> coordination,
    InstallationIdentityProvider installationIdentityProvider, AuditSink audit,
    std::shared_ptr<SsoSerialExecutor> executor) {
  // This overload takes ready-made collaborators. The executor may be null, as the constructor
  // supplies one; any other missing collaborator is refused here, so later code calls them without
  // checking.
  auto group = std::string(trimSsoIdentifier(accessGroup));
  auto svc = std::string(trimSsoIdentifier(service));
  if (group.empty() || svc.empty() || !backend || !coordination ||
      !installationIdentityProvider || !audit) {
    return ssoFailure(Kind::invalidConfiguration);
  }
  return std::make_shared<SsoCredentialStore>(group, svc, std::move(backend),
                                              std::move(coordination),
                                              std::move(installationIdentityProvider),
                                              std::move(audit), std::move(executor));
}

// Gives callers in this process one store per trimmed triple of identifiers, so they share its
// executor and its installation check. The lock is held across make, so two callers arriving
// together cannot build two stores for one key.
SsoResult<std::shared_ptr<SsoCredentialStore>> SsoCredentialStore::shared(
    std::string_view accessGroup, std::string_view appGroupID, std::string_view service) {
  static std::mutex sharedInstancesLock;
  static std::map<std::string, std::shared_ptr<SsoCredentialStore>> sharedInstances;
  std::string key(trimSsoIdentifier(accessGroup));
  // The separator keeps different triples apart: without it "ab" with "c" and "a" with "bc" would
  // form the same key.
  key.push_back('\x1f');
  key.append(trimSsoIdentifier(appGroupID));
  key.push_back('\x1f');
  key.append(trimSsoIdentifier(service));
  std::lock_guard lock(sharedInstancesLock);
  if (auto it = sharedInstances.find(key); it != sharedInstances.end()) return it->second;
  auto store = make(accessGroup, appGroupID, service);
  // A failure is not remembered, so a later call tries again.
  if (!store) return store;
  sharedInstances.emplace(std::move(key), *store);
  return store;
}

template <typename Body>
auto SsoCredentialStore::serial(Body body) -> decltype(body()) {
  // The optional lets the body return a type without a default constructor. The executor must have
  // run the body by the time execute returns: the body is captured by reference and the result is
  // dereferenced straight away.
  std::optional<decltype(body())> out;
  executor_->execute([&] { out.emplace(body()); });
  return std::move(*out);
}

template <typename Body>
auto SsoCredentialStore::serialLocked(Body body) -> decltype(body()) {
  // The executor is entered first and the coordination lock second, the same order for each
  // caller. Bodies call the unlocked steps rather than the public operations, which would enter
  // the executor a second time.
  return serial([&] { return coordination_->withLock(body); });
}

// ---- Shared steps ----

SsoResult<void> SsoCredentialStore::ensureInstallationBindingLocked() {
  // Runs until it succeeds once per store. The flag is set at the very end, so a check that failed
  // is made again on the next call.
  if (installationBindingVerified_) return {};
  auto identity = installationIDProvider_();
  if (!identity) return failed(identity);
  // An identity that already existed means the keychain items belong to this installation. For a
  // new one, the epoch item serves as the sign of leftovers: if it is absent there is nothing to
  // clear and no event is reported.
  if (identity->freshlyCreated) {
    auto epoch = items_.readData(sso_account::authorizationEpoch);
    if (!epoch) return failed(epoch);
    if (*epoch) {
      // The keychain outlives the container: these items belong to an earlier installation.
      for (auto account : {sso_account::credential, sso_account::authorizationEpoch,
                           sso_account::logoutGeneration}) {
        if (auto deleted = items_.deleteData(account); !deleted) return deleted;
      }
      (void)coordination_->clearDeletionFence();
      (void)coordination_->clearCoreClearFence();
      (void)coordination_->clearReservation();
      report(AuditEvent::installationFirstRunKeychainCleared);
    }
  }
  installationBindingVerified_ = true;
  return {};
}

SsoResult<std::string> SsoCredentialStore::authorizationEpochLocked() {
  // Absent, empty and non-UTF-8 items all count as unusable, but they end differently below: an
  // absent one is created, while a damaged one is reported.
  auto usable = [](const std::optional<secret::Bytes>& item) -> std::optional<std::string> {
    if (!item || item->empty()) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(item->data()), item->size());
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
  };
  auto current = items_.readData(sso_account::authorizationEpoch);
  if (!current) return failed(current);
  if (auto text = usable(*current)) return *text;
  auto fresh = randomUUIDText();
  // Adding rather than upserting lets a value written by someone else since the read win. On a
  // duplicate the item is read once more and that value is returned. A damaged item also answers
  // as a duplicate, is still unusable on the second read, and so ends as corruptCredential without
  // being overwritten.
  auto added = items_.addData(asBytesView(fresh), sso_account::authorizationEpoch);
  if (added) return fresh;
  if (!(added.error() == SsoStoreError::unexpected(host::storage::keychain_status::duplicate_item))) {
    return failed(added);
  }
  auto again = items_.readData(sso_account::authorizationEpoch);
  if (!again) return failed(again);
  if (auto text = usable(*again)) return *text;
  return ssoFailure(Kind::corruptCredential);
}

// Follows the same read, add and read again pattern as the epoch, starting from 0 when there is no
// item. Text that does not parse is reported as corrupt and not reset, because falling back to 0
// could make a reservation from an earlier generation match again.
SsoResult<std::uint64_t> SsoCredentialStore::logoutGenerationLocked() {
  auto parse = [](const std::optional<secret::Bytes>& item) -> std::optional<std::uint64_t> {
    if (!item) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(item->data()), item->size());
    return decimal::parse_u64(text);
  };
  auto current = items_.readData(sso_account::logoutGeneration);
  if (!current) return failed(current);
  if (auto value = parse(*current)) return *value;
  auto added = items_.addData(asBytesView("0"), sso_account::logoutGeneration);
  if (added) return std::uint64_t{0};
  if (!(added.error() == SsoStoreError::unexpected(host::storage::keychain_status::duplicate_item))) {
    return failed(added);
  }
  auto again = items_.readData(sso_account::logoutGeneration);
  if (!again) return failed(again);
  if (auto value = parse(*again)) return *value;
  return ssoFailure(Kind::corruptCredential);
}

// Tells whether the stored credential is one that a logout has already condemned. Both the
// committed epoch and the digest must match; a fence that fails either test is outdated and is
// cleared on the way.
SsoResult<bool> SsoCredentialStore::deletionFenceOwnsCurrentCredential() {
  auto fence = coordination_->loadDeletionFence();
  if (!fence) return failed(fence);
  if (!*fence) return false;
  if (auto valid = validate(**fence); !valid) return failed(valid);
  auto epoch = authorizationEpochLocked();
  if (!epoch) return failed(epoch);
  // With a fence for a change from E1 to E2, a later save moves the epoch to E3 and the fence no
  // longer applies. If the process stopped before E2 was written, the epoch is still E1 and the
  // fence is dropped as well.
  if (*epoch != (*fence)->committedAuthorizationEpoch) {
    (void)coordination_->clearDeletionFence();
    return false;
  }
  auto item = items_.readData(sso_account::credential);
  if (!item) return failed(item);
  // The digest covers the whole encoded envelope, so a change of state alone already makes it a
  // different item.
  if (!*item || sha256((*item)->span()) != (*fence)->credentialDigest) {
    (void)coordination_->clearDeletionFence();
    return false;
  }
  return true;
}

// Writes the envelope, runs the extra step, checks the epoch if asked, then reads the item back
// and compares it byte for byte. If a step after the write fails, the new envelope is removed; the
// item it replaced is not restored. A failed write returns at once, with nothing to undo.
SsoResult<void> SsoCredentialStore::verifiedWrite(const StoredEnvelope& envelope,
                                                  const std::function<SsoResult<void>()>& extra,
                                                  const std::optional<std::string>& recheckEpoch) {
  secret::Bytes encoded = encodeEnvelope(envelope);
  if (auto written = items_.upsertData(encoded.span(), sso_account::credential); !written) {
    return written;
  }
  // Running these steps in one lambda that is called immediately gives them a single exit, so the
  // cleanup below covers every failure among them.
  auto rest = [&]() -> SsoResult<void> {
    if (extra) {
      if (auto done = extra(); !done) return done;
    }
    if (recheckEpoch) {
      auto epoch = authorizationEpochLocked();
      if (!epoch) return failed(epoch);
      if (*epoch != *recheckEpoch) return ssoFailure(Kind::staleAuthorizationEpoch);
    }
    auto back = items_.readData(sso_account::credential);
    if (!back) return failed(back);
    if (!*back || !sameBytes((*back)->span(), encoded.span())) {
      return ssoFailure(Kind::credentialChanged);
    }
    return {};
  }();
  // Deletes the item if it still holds exactly the bytes written here, so another writer's
  // envelope survives. The outcome is ignored and the caller gets the error that caused the
  // cleanup.
  if (!rest) (void)items_.deleteDataIfEqual(encoded.span(), sso_account::credential);
  return rest;
}

// ---- Envelope checks ----

SsoResult<StoredEnvelope> SsoCredentialStore::decodeEnvelope(std::span<const std::uint8_t> bytes) {
  // The version is probed first because versions 2 and 3 have separate decoders.
  auto version = probeEnvelopeVersion(bytes);
  if (!version) return failed(version);
  // This starting value is what remains for any other version: an envelope of version 4 is refused
  // and left in the keychain.
  SsoResult<StoredEnvelope> envelope = ssoFailure(Kind::unsupportedCredentialVersion);
  if (*version == 2) {
    envelope = migrateV2Envelope(bytes);
  } else if (*version == 3) {
    envelope = decodeStoredEnvelope(bytes);
  }
  if (!envelope) return envelope;
  auto identity = installationIDProvider_();
  if (!identity) return failed(identity);
  // An envelope from another installation is deleted, provided the item still equals the bytes
  // that were decoded. The audit event tells deleted, changed and still pending apart; the caller
  // gets installationMismatch in all three cases. Every caller of this method can therefore cause
  // a deletion.
  if (envelope->installationID != identity->id) {
    auto deleted = items_.deleteDataIfEqual(bytes, sso_account::credential);
    if (!deleted) {
      report(AuditEvent::readInstallationMismatchDeletionPending);
    } else {
      report(*deleted ? AuditEvent::readInstallationMismatchDeleted
                      : AuditEvent::readInstallationMismatchCredentialChanged);
    }
    return ssoFailure(Kind::installationMismatch);
  }
  if (envelope->credential.empty() || envelope->authorizationEpoch.empty()) {
    return ssoFailure(Kind::corruptCredential);
  }
  return envelope;
}

SsoResult<StoredEnvelope> SsoCredentialStore::migrateV2Envelope(
    std::span<const std::uint8_t> bytes) {
  // Converts in memory and writes nothing back, so the item stays at version 2 until some later
  // operation rewrites it. Version 2 has no generation and no principal hint: the current
  // generation is filled in and the hint stays empty.
  auto old = decodeStoredEnvelopeV2(bytes);
  if (!old) return failed(old);
  // Reported on each decode while the item remains at version 2, not once per migration.
  if (old->state == StoredEnvelopeV2::State::inFlight) report(AuditEvent::migratedV2Quarantined);
  auto generation = logoutGenerationLocked();
  if (!generation) return failed(generation);
  StoredEnvelope envelope;
  envelope.version = 3;
  envelope.installationID = std::move(old->installationID);
  envelope.authorizationEpoch = std::move(old->authorizationEpoch);
  envelope.logoutGeneration = *generation;
  // A version 2 envelope in flight becomes quarantined, so read refuses it and no refresh
  // operation accepts it.
  envelope.state = old->state == StoredEnvelopeV2::State::available ? State::available
                                                                    : State::quarantined;
  envelope.credential = std::move(old->credential);
  return envelope;
}

// The precondition for changing an envelope: the stored one must still have the snapshot's epoch
// and credential bytes and be in the state the caller expects. A snapshot does not record a state,
// so the caller names it. A missing item counts as changed.
SsoResult<StoredEnvelope> SsoCredentialStore::requireEnvelope(const Snapshot& snapshot,
                                                              State state) {
  auto item = items_.readData(sso_account::credential);
  if (!item) return failed(item);
  if (!*item) return ssoFailure(Kind::credentialChanged);
  auto envelope = decodeEnvelope((*item)->span());
  if (!envelope) return envelope;
  if (envelope->authorizationEpoch != snapshot.authorizationEpoch || envelope->state != state ||
      !sameBytes(envelope->credential.span(), snapshot.credential.span())) {
    return ssoFailure(Kind::credentialChanged);
  }
  return envelope;
}

// ---- Counters ----

SsoResult<std::string> SsoCredentialStore::authorizationEpoch() {
  return serialLocked([&]() -> SsoResult<std::string> {
    // The binding check comes first; otherwise a new installation could be given the epoch of an
    // earlier one.
    if (auto bound = ensureInstallationBindingLocked(); !bound) return failed(bound);
    return authorizationEpochLocked();
  });
}

SsoResult<std::uint64_t> SsoCredentialStore::logoutGeneration() {
  return serialLocked([&]() -> SsoResult<std::uint64_t> {
    if (auto bound = ensureInstallationBindingLocked(); !bound) return failed(bound);
    return logoutGenerationLocked();
  });
}

// ---- Credential operations ----

SsoResult<std::optional<Snapshot>> SsoCredentialStore::read() {
  return serialLocked([&] { return readLocked(); });
}

SsoResult<std::optional<Snapshot>> SsoCredentialStore::readLocked() {
  if (auto bound = ensureInstallationBindingLocked(); !bound) return failed(bound);
  // The fence is checked before the credential is read, so one that awaits deletion is refused as
  // deletionPending.
  auto owned = deletionFenceOwnsCurrentCredential();
  if (!owned) return failed(owned);
  if (*owned) {
    report(AuditEvent::readDeletionPending);
    return ssoFailure(Kind::deletionPending);
  }
  auto item = items_.readData(sso_account::credential);
  if (!item) return failed(item);
  if (!*item) {
    report(AuditEvent::readMissing);
    return std::optional<Snapshot>();
  }
  auto envelope = decodeEnvelope((*item)->span());
  if (!envelope) return failed(envelope);
  auto epoch = authorizationEpochLocked();
  if (!epoch) return failed(epoch);
  // Covers a credential left behind by a logout without a fence to name it: the envelope says E1
  // while the epoch item says E2. It is deleted if unchanged since the read, and the caller gets
  // the same error whether or not that worked.
  if (envelope->authorizationEpoch != *epoch) {
    auto deleted = items_.deleteDataIfEqual((*item)->span(), sso_account::credential);
    if (!deleted) {
      report(AuditEvent::readStaleEpochDeletionPending);
    } else {
      report(*deleted ? AuditEvent::readStaleEpochDeleted
                      : AuditEvent::readStaleEpochCredentialChanged);
    }
    return ssoFailure(Kind::staleAuthorizationEpoch);
  }
  // Of the three states, available alone yields a snapshot. The other two return errors and leave
  // the item in place.
  switch (envelope->state) {
    case State::available:
      report(AuditEvent::readAvailable);
      return std::optional<Snapshot>(Snapshot{std::move(envelope->credential), *epoch});
    case State::inFlight:
      report(AuditEvent::readInFlight);
      return ssoFailure(Kind::credentialInFlight);
    case State::quarantined:
      break;
  }
  report(AuditEvent::readQuarantined);
  return ssoFailure(Kind::credentialQuarantined);
}

SsoResult<SsoCredentialStore::Reservation> SsoCredentialStore::reserveInteractiveAuthorization() {
  return serialLocked([&]() -> SsoResult<Reservation> {
    if (auto bound = ensureInstallationBindingLocked(); !bound) return failed(bound);
    auto generation = logoutGenerationLocked();
    if (!generation) return failed(generation);
    SsoInteractiveReservationRecord record;
    record.reservationID = randomUUIDText();
    record.derivedFromLogoutGeneration = *generation;
    // The candidate epoch stays in the reservation until save commits it, so an existing
    // credential remains readable while the sign-in is open or if it is abandoned.
    record.candidateEpoch = randomUUIDText();
    if (auto stored = coordination_->storeReservation(record); !stored) return failed(stored);
    report(AuditEvent::reservationCommitted);
    return Reservation{record.reservationID, *generation, record.candidateEpoch};
  });
}

SsoResult<void> SsoCredentialStore::releaseReservation(const Reservation& reservation) {
  return serialLocked([&]() -> SsoResult<void> {
    auto record = coordination_->loadReservation();
    if (!record) return failed(record);
    // A reservation that is gone or replaced by another counts as released, so repeating the call
    // is harmless and a newer reservation is left alone.
    if (!*record || (*record)->reservationID != reservation.reservationID) return {};
    if (auto cleared = coordination_->clearReservation(); !cleared) return cleared;
    report(AuditEvent::reservationReleased);
    return {};
  });
}

SsoResult<Snapshot> SsoCredentialStore::save(std::span<const std::uint8_t> credential,
                                             const Reservation& reservation,
                                             std::string_view principalHint) {
  // Refused before anything is written, since decodeEnvelope rejects an envelope with an empty
  // credential.
  if (credential.empty()) return ssoFailure(Kind::corruptCredential);
  return serialLocked([&] { return saveLocked(credential, reservation, principalHint); });
}

SsoResult<Snapshot> SsoCredentialStore::saveLocked(std::span<const std::uint8_t> credential,
                                                   const Reservation& reservation,
                                                   std::string_view principalHint) {
  if (auto bound = ensureInstallationBindingLocked(); !bound) return failed(bound);
  auto generation = logoutGenerationLocked();
  if (!generation) return failed(generation);
  // A logout during the sign-in ends it: a reservation made at generation 4 fails once the counter
  // stands at 5.
  if (*generation != reservation.derivedFromLogoutGeneration) return ssoFailure(Kind::loggedOut);
  auto coreClear = coordination_->loadCoreClearFence();
  if (!coreClear) return failed(coreClear);
  // Until consumeCoreClear removes the fence of the last logout, no new credential is accepted.
  if (*coreClear) return ssoFailure(Kind::loggedOut);
  auto record = coordination_->loadReservation();
  if (!record) return failed(record);
  // The stored record decides which sign-in may finish; a caller holding another reservation ID is
  // told it was superseded.
  if (!*record || (*record)->reservationID != reservation.reservationID) {
    report(AuditEvent::reservationSuperseded);
    return ssoFailure(Kind::reservationSuperseded);
  }
  auto again = logoutGenerationLocked();
  if (!again) return failed(again);
  // This comparison uses the stored record's generation rather than the caller's copy, because the
  // record's value goes into the envelope.
  if (*again != (*record)->derivedFromLogoutGeneration) return ssoFailure(Kind::loggedOut);
  auto identity = installationIDProvider_();
  if (!identity) return failed(identity);
  StoredEnvelope envelope;
  envelope.installationID = identity->id;
  envelope.authorizationEpoch = (*record)->candidateEpoch;
  envelope.logoutGeneration = (*record)->derivedFromLogoutGeneration;
  envelope.principalHint = std::string(principalHint);
  envelope.state = State::available;
  envelope.credential = secret::Bytes(credential);
  const auto& candidate = (*record)->candidateEpoch;
  // The envelope is written before the epoch item. In between, its epoch is not the current one,
  // so it is not yet valid; writing the epoch commits the sign-in. If that write fails,
  // verifiedWrite removes the envelope. No epoch is passed for rechecking because this call is
  // what changes it.
  auto written = verifiedWrite(
      envelope,
      [&] { return items_.upsertData(asBytesView(candidate), sso_account::authorizationEpoch); },
      std::nullopt);
  if (!written) return failed(written);
  (void)coordination_->clearReservation();
  (void)coordination_->clearDeletionFence();
  report(AuditEvent::saveCommitted);
  return Snapshot{secret::Bytes(credential), candidate};
}

// Moves a credential between states by rewriting the whole envelope, with the generation and
// principal hint carried over from the stored one. The credential bytes stay as they are, so the
// caller's snapshot remains usable for the next step.
SsoResult<void> SsoCredentialStore::transition(const Snapshot& snapshot, State from, State to) {
  auto epoch = authorizationEpochLocked();
  if (!epoch) return failed(epoch);
  if (*epoch != snapshot.authorizationEpoch) return ssoFailure(Kind::staleAuthorizationEpoch);
  auto stored = requireEnvelope(snapshot, from);
  if (!stored) return failed(stored);
  auto identity = installationIDProvider_();
  if (!identity) return failed(identity);
  StoredEnvelope envelope;
  envelope.installationID = identity->id;
  envelope.authorizationEpoch = snapshot.authorizationEpoch;
  envelope.logoutGeneration = stored->logoutGeneration;
  envelope.principalHint = stored->principalHint;
  envelope.state = to;
  envelope.credential = snapshot.credential;
  // The epoch is compared again after the write; if it moved meanwhile, the envelope just written
  // is removed and the caller gets staleAuthorizationEpoch.
  return verifiedWrite(envelope, nullptr, snapshot.authorizationEpoch);
}

// Comes before the refresh itself. The state is stored in the keychain, so if the process stops
// midway a later read still returns credentialInFlight instead of handing out the same credential
// again.
SsoResult<void> SsoCredentialStore::markRefreshInFlight(const Snapshot& snapshot) {
  return serialLocked([&]() -> SsoResult<void> {
    auto done = transition(snapshot, State::available, State::inFlight);
    if (done) report(AuditEvent::refreshMarkedInFlight);
    return done;
  });
}

// Ends a refresh by making the same credential readable again; a new credential goes through
// replace instead.
SsoResult<void> SsoCredentialStore::markRefreshAvailable(const Snapshot& snapshot) {
  return serialLocked([&]() -> SsoResult<void> {
    auto done = transition(snapshot, State::inFlight, State::available);
    if (done) report(AuditEvent::refreshMarkedAvailable);
    return done;
  });
}

// No refresh operation leads out of quarantine. It ends when save writes a new credential or when
// the item is deleted.
SsoResult<void> SsoCredentialStore::markRefreshQuarantined(const Snapshot& snapshot) {
  return serialLocked([&]() -> SsoResult<void> {
    auto done = transition(snapshot, State::inFlight, State::quarantined);
    if (done) report(AuditEvent::refreshMarkedQuarantined);
    return done;
  });
}

SsoResult<Snapshot> SsoCredentialStore::replace(const Snapshot& snapshot,
                                                std::span<const std::uint8_t> credential) {
  if (credential.empty()) return ssoFailure(Kind::corruptCredential);
  return serialLocked([&] { return replaceLocked(snapshot, credential); });
}

// Finishes a refresh with a new credential under the unchanged epoch. A logout during the refresh
// has changed the epoch, so the late result is refused as stale. The caller must go on with the
// returned snapshot: the old one no longer matches the stored bytes.
SsoResult<Snapshot> SsoCredentialStore::replaceLocked(const Snapshot& snapshot,
                                                      std::span<const std::uint8_t> credential) {
  auto epoch = authorizationEpochLocked();
  if (!epoch) return failed(epoch);
  if (*epoch != snapshot.authorizationEpoch) return ssoFailure(Kind::staleAuthorizationEpoch);
  // The old credential must be in flight, so replace fails with credentialChanged unless
  // markRefreshInFlight came first.
  auto stored = requireEnvelope(snapshot, State::inFlight);
  if (!stored) return failed(stored);
  auto identity = installationIDProvider_();
  if (!identity) return failed(identity);
  StoredEnvelope envelope;
  envelope.installationID = identity->id;
  envelope.authorizationEpoch = snapshot.authorizationEpoch;
  envelope.logoutGeneration = stored->logoutGeneration;
  envelope.principalHint = stored->principalHint;
  envelope.state = State::available;
  envelope.credential = secret::Bytes(credential);
  if (auto written = verifiedWrite(envelope, nullptr, snapshot.authorizationEpoch); !written) {
    return failed(written);
  }
  report(AuditEvent::replacementCommitted);
  return Snapshot{secret::Bytes(credential), snapshot.authorizationEpoch};
}

SsoResult<void> SsoCredentialStore::invalidateCredential() {
  return serialLocked([&] { return invalidateLocked(); });
}

// Quarantines the credential first and deletes it second. With no item there is nothing to do and
// the call succeeds.
SsoResult<void> SsoCredentialStore::invalidateLocked() {
  if (auto bound = ensureInstallationBindingLocked(); !bound) return bound;
  auto item = items_.readData(sso_account::credential);
  if (!item) return failed(item);
  if (!*item) return {};
  // An envelope that does not decode or is already quarantined skips the rewrite and goes straight
  // to deletion.
  if (auto envelope = decodeEnvelope((*item)->span());
      envelope && envelope->state != State::quarantined) {
    auto identity = installationIDProvider_();
    if (!identity) return failed(identity);
    envelope->installationID = identity->id;
    envelope->state = State::quarantined;
    // Unusable from here on, even if the deletion below does not happen.
    auto encoded = encodeEnvelope(*envelope);
    if (auto written = items_.upsertData(encoded.span(), sso_account::credential); !written) {
      return written;
    }
  }
  if (auto deleted = items_.deleteData(sso_account::credential); !deleted) {
    auto kind = deleted.error().kind;
    // An unexpected status or a temporarily unavailable keychain does not fail the call; other
    // kinds, such as missingEntitlement, are returned.
    if (kind != Kind::unexpectedStatus && kind != Kind::temporarilyUnavailable) return deleted;
  }
  (void)coordination_->clearDeletionFence();
  report(AuditEvent::credentialInvalidated);
  return {};
}

// ---- Rotation, logout and core clear ----

SsoResult<bool> SsoCredentialStore::deleteCredential(const SsoCredentialDeletionFence& fence) {
  // True means deleted, false means the fence does not own the current item, and an error leaves
  // the question open. Unlike deletionFenceOwnsCurrentCredential, this leaves the fence itself for
  // the caller to clear.
  if (auto valid = validate(fence); !valid) return failed(valid);
  auto epoch = authorizationEpochLocked();
  if (!epoch) return failed(epoch);
  if (*epoch != fence.committedAuthorizationEpoch) return false;
  auto item = items_.readData(sso_account::credential);
  if (!item) return failed(item);
  if (!*item || sha256((*item)->span()) != fence.credentialDigest) return false;
  // Compares once more at the moment of deletion, so an item replaced since the read is kept and
  // the result is false.
  return items_.deleteDataIfEqual((*item)->span(), sso_account::credential);
}

// The core of logout, to be run inside serialLocked since it takes no lock itself. Everything that
// can be read is read first, then the fences are stored, then the counters are written, and the
// credential is deleted last. From generation 4 and epoch E1 it stores a core clear fence for 5
// and a deletion fence from E1 to E2, writes 5 and E2, then deletes the credential.
SsoResult<SsoCredentialStore::RotationResult> SsoCredentialStore::rotateAuthorization() {
  if (auto bound = ensureInstallationBindingLocked(); !bound) return failed(bound);
  // The fences already held are kept so that a failed rotation can put them back.
  auto heldDeletion = coordination_->loadDeletionFence();
  if (!heldDeletion) return failed(heldDeletion);
  auto heldCoreClear = coordination_->loadCoreClearFence();
  if (!heldCoreClear) return failed(heldCoreClear);
  auto epoch = authorizationEpochLocked();
  if (!epoch) return failed(epoch);
  auto nextEpoch = randomUUIDText();
  auto generation = logoutGenerationLocked();
  if (!generation) return failed(generation);
  // The generation never wraps: a spent counter is refused before anything is written.
  if (*generation == std::numeric_limits<std::uint64_t>::max()) {
    return ssoFailure(Kind::corruptCredential);
  }
  auto operationID = randomUUIDText();
  auto next = *generation + 1;
  auto item = items_.readData(sso_account::credential);
  if (!item) return failed(item);
  std::optional<SsoCredentialDeletionFence> fence;
  if (*item) {
    fence = SsoCredentialDeletionFence{1, *epoch, nextEpoch, sha256((*item)->span())};
  }
  // Both fences are stored before the counters, so a process that stops after the counters change
  // still leaves a record of what has to be cleaned up.
  if (auto stored = coordination_->storeCoreClearFence({1, next, operationID}); !stored) {
    return failed(stored);
  }
  report(AuditEvent::coreClearPendingSet);
  // Puts back the earlier fence, or none if there was none. It is a best effort: the caller
  // returns the error that led here.
  auto rollBackCoreClear = [&] {
    if (*heldCoreClear) {
      (void)coordination_->storeCoreClearFence(**heldCoreClear);
    } else {
      (void)coordination_->clearCoreClearFence();
    }
  };
  if (fence) {
    if (auto stored = coordination_->storeDeletionFence(*fence); !stored) {
      rollBackCoreClear();
      return failed(stored);
    }
  }
  auto nextText = std::to_string(next);
  // The generation goes before the epoch. If the epoch write fails, the fences are restored but
  // the generation stays raised, so reservations made under the old one are still refused.
  auto written = items_.upsertData(asBytesView(nextText), sso_account::logoutGeneration);
  if (written) written = items_.upsertData(asBytesView(nextEpoch), sso_account::authorizationEpoch);
  if (!written) {
    if (*heldDeletion) {
      (void)coordination_->storeDeletionFence(**heldDeletion);
    } else {
      (void)coordination_->clearDeletionFence();
    }
    rollBackCoreClear();
    return failed(written);
  }
  (void)coordination_->clearReservation();
  RotationResult result{false, nextEpoch, next, operationID};
  if (fence) {
    auto deleted = deleteCredential(*fence);
    // The new epoch is already committed, so the old credential is cut off and the logout counts
    // as done. Returning here keeps the deletion fence, which retryCredentialDeletion needs.
    if (!deleted) {
      report(AuditEvent::logoutCredentialDeletionPending);
      result.physicalDeletionPending = true;
      return result;
    }
    report(*deleted ? AuditEvent::logoutCredentialDeleted : AuditEvent::logoutCredentialNotOwned);
  } else {
    report(AuditEvent::logoutEpochCommittedWithoutCredential);
  }
  // Also true when the credential is gone but its fence could not be cleared, which matches
  // pendingSecureCleanup reporting that fence.
  result.physicalDeletionPending = !coordination_->clearDeletionFence();
  return result;
}

SsoResult<SsoCredentialStore::LogoutResult> SsoCredentialStore::logout() {
  return serialLocked([&]() -> SsoResult<LogoutResult> {
    auto rotated = rotateAuthorization();
    if (!rotated) return failed(rotated);
    // The writer is optional and runs after the rotation has been committed. If it fails, logout
    // returns an error although the user is already logged out here, and calling it again rotates
    // once more to a further generation.
    if (signOutFenceWriter_) {
      auto identity = installationIDProvider_();
      if (!identity) return failed(identity);
      contract::FenceRecord fence;
      // The fence record gets the SHA-256 of the installation ID, not its text.
      SHA256(reinterpret_cast<const unsigned char*>(identity->id.data()), identity->id.size(),
             fence.installationId.data());
      fence.installationState = contract::InstallationState::active;
      fence.authLogoutGeneration = rotated->committedGeneration;
      // This field takes the numeric generation, not the store's textual epoch: after a rotation
      // to 5 both fields hold 5.
      fence.activeAuthEpoch = rotated->committedGeneration;
      if (auto op = contract::Uuid::parse(rotated->operationID)) fence.operationId = op->bytes();
      fence.tombstoneKind = contract::TombstoneKind::signOut;
      fence.pendingBits = contract::FencePendingBits::signOutCleanup();
      if (auto written = signOutFenceWriter_(fence); !written) return failed(written);
    }
    return LogoutResult{rotated->physicalDeletionPending,
                        {rotated->committedGeneration, rotated->operationID}};
  });
}

SsoResult<bool> SsoCredentialStore::pendingSecureCleanup() {
  return serialLocked([&]() -> SsoResult<bool> {
    // Either fence means work is left. An unreadable fence is returned as an error and left
    // untouched, unlike in pendingCoreClear.
    auto deletion = coordination_->loadDeletionFence();
    if (!deletion) return failed(deletion);
    if (*deletion) return true;
    auto coreClear = coordination_->loadCoreClearFence();
    if (!coreClear) return failed(coreClear);
    return coreClear->has_value();
  });
}

SsoResult<std::optional<SsoCredentialStore::CoreClearClaim>>
SsoCredentialStore::pendingCoreClear() {
  return serialLocked([&]() -> SsoResult<std::optional<CoreClearClaim>> {
    auto fence = coordination_->loadCoreClearFence();
    if (!fence) {
      // A corrupt fence cannot be claimed by any operation ID, and while it exists saveLocked and
      // rotateAuthorization fail on loading it. It is therefore cleared and reported as nothing
      // pending; other errors are returned and leave it in place.
      if (fence.error().kind != Kind::corruptCredential) return failed(fence);
      report(AuditEvent::coreClearFenceCorruptCleared);
      if (auto cleared = coordination_->clearCoreClearFence(); !cleared) return failed(cleared);
      return std::optional<CoreClearClaim>();
    }
    if (!*fence) return std::optional<CoreClearClaim>();
    return std::optional<CoreClearClaim>(
        CoreClearClaim{(*fence)->logoutGeneration, (*fence)->operationID});
  });
}

SsoResult<void> SsoCredentialStore::consumeCoreClear(const CoreClearClaim& claim) {
  return serialLocked([&]() -> SsoResult<void> {
    auto fence = coordination_->loadCoreClearFence();
    if (!fence) return failed(fence);
    // Generation and operation ID must both match, so finishing the cleanup of one logout cannot
    // clear the fence of a later one. A claim for 5 against a fence for 6 is audited as not owned,
    // keeps the fence and still returns success.
    if (*fence && (*fence)->logoutGeneration == claim.logoutGeneration &&
        (*fence)->operationID == claim.operationID) {
      if (auto cleared = coordination_->clearCoreClearFence(); !cleared) return cleared;
      report(AuditEvent::coreClearConsumed);
      return {};
    }
    report(AuditEvent::coreClearNotOwned);
    return {};
  });
}

SsoResult<void> SsoCredentialStore::retryCredentialDeletion() {
  return serialLocked([&]() -> SsoResult<void> {
    auto fence = coordination_->loadDeletionFence();
    if (!fence) return failed(fence);
    if (!*fence) return {};
    // An error keeps the fence so that the call can be repeated. When the item is no longer the
    // one the fence names, the fence has served its purpose and is cleared just as after a
    // deletion.
    auto deleted = deleteCredential(**fence);
    if (!deleted) return failed(deleted);
    report(*deleted ? AuditEvent::retryCredentialDeleted : AuditEvent::retryCredentialNotOwned);
    return coordination_->clearDeletionFence();
  });
}

}  // namespace orvane::app
