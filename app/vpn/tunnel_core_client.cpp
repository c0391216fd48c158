#include "app/vpn/tunnel_core_client.h"

#include <boost/system/system_error.hpp>

#include "lib/async/time.h"

namespace orvane::app {

namespace {

using contract::ProviderMessage;
using contract::ProviderReply;
using contract::ProviderResponse;

CoreClientError unexpected() { return CoreClientError(CoreClientError::Case::unexpectedResponse); }

template <typename Payload>
std::optional<Payload> direct(const ProviderReply& reply) {
  if (const auto* p = std::get_if<Payload>(&reply.value())) return *p;
  return std::nullopt;
}

// The reply read in the older shape.
template <typename Payload>
std::optional<Payload> older(const ProviderReply& reply) {
  auto legacy = reply.legacyResponse();
  if (const auto* p = std::get_if<Payload>(&legacy.value())) return *p;
  return std::nullopt;
}

}  // namespace

// Sends, then returns the payload of the accepted reply kind or fails with unexpectedResponse.
// The request is named before it is awaited (GCC 12 destroys temporaries of a co_await
// expression twice).
#define ORVANE_EXPECT_REPLY(READ, Payload, message, limit)          \
  auto request = requestReply(message, limit);                      \
  auto reply = co_await std::move(request);                         \
  if (!reply) co_return fail(std::move(reply.error()));             \
  auto payload = READ<Payload>(*reply);                             \
  if (!payload) co_return fail(unexpected());

AppError TunnelCoreClient::mapChannelError(AppError error) {
  if (const auto* e = std::get_if<VPNManagerError>(&error)) {
    switch (*e) {
      case VPNManagerError::tunnelNotRunning:
        return CoreClientError(CoreClientError::Case::tunnelNotRunning);
      case VPNManagerError::notConfigured:
        return CoreClientError(CoreClientError::Case::notConfigured);
      case VPNManagerError::extensionExited:
        return CoreClientError(CoreClientError::Case::extensionExited);
      default:
        return error;
    }
  }
  if (std::holds_alternative<ProviderMessageReplyTimeout>(error)) {
    return CoreClientError(CoreClientError::Case::requestTimedOut);
  }
  if (std::holds_alternative<TaskCancelled>(error)) {
    return CoreClientError::provider(std::string(cancelledCode), std::string(cancelledMessage));
  }
  return error;
}

Async<ProviderReply> TunnelCoreClient::requestReply(ProviderMessage message,
                                                    std::optional<std::uint64_t> timeout) {
  auto manager = vpnManager_;
  auto awaited2 = manager->sendReply(std::move(message), timeout);
  auto reply = co_await std::move(awaited2);
  if (!reply) co_return fail(mapChannelError(std::move(reply.error())));
  if (const auto* error = std::get_if<contract::reply::Error>(&reply->value())) {
    co_return fail(CoreClientError::fromWire(error->code, error->message));
  }
  co_return std::move(*reply);
}

Async<void> TunnelCoreClient::requestOK(ProviderMessage message,
                                        std::optional<std::uint64_t> timeout) {
  auto awaited3 = requestReply(std::move(message), timeout);
  auto reply = co_await std::move(awaited3);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!older<contract::reply::Ok>(*reply)) co_return fail(unexpected());
  co_return Result<void>{};
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::requestSelectionReceipt(
    ProviderMessage message) {
  ORVANE_EXPECT_REPLY(direct, contract::SelectionReceiptDTO, std::move(message), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::TunnelState> TunnelCoreClient::status() {
  ORVANE_EXPECT_REPLY(older, contract::TunnelState, ProviderMessage::getStatus(), std::nullopt)
  co_return std::move(*payload);
}

Async<std::vector<contract::Peer>> TunnelCoreClient::peers() {
  auto snapshot = co_await peerSnapshot();
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  co_return std::move(snapshot->peers);
}

Async<contract::PeerSnapshot> TunnelCoreClient::peerSnapshot() {
  ORVANE_EXPECT_REPLY(direct, contract::PeerSnapshot, ProviderMessage::getPeers(), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::PeerSessionSnapshot> TunnelCoreClient::peerSessionSnapshot() {
  ORVANE_EXPECT_REPLY(direct, contract::PeerSessionSnapshot,
                      ProviderMessage::getPeerSessionSnapshot(), std::nullopt)
  co_return std::move(*payload);
}

Async<std::vector<contract::NetworkResource>> TunnelCoreClient::networks() {
  ORVANE_EXPECT_REPLY(older, std::vector<contract::NetworkResource>, ProviderMessage::getNetworks(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<void> TunnelCoreClient::setLogLevel(std::string level) {
  auto awaited4 = requestOK(ProviderMessage::setLogLevel(std::move(level)), std::nullopt);
  auto r = co_await std::move(awaited4);
  co_return r;
}

Async<contract::MemoryStatsDTO> TunnelCoreClient::memoryStats() {
  ORVANE_EXPECT_REPLY(direct, contract::MemoryStatsDTO, ProviderMessage::getMemoryStats(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<contract::CoreDiagnostics> TunnelCoreClient::diagnostics() {
  ORVANE_EXPECT_REPLY(direct, contract::CoreDiagnostics, ProviderMessage::diagnostics(),
                      diagnosticsTimeoutNanoseconds)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::getPreferences() {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO, ProviderMessage::getPreferences(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::commitPreferences(
    contract::AdvancedPrefsDTO prefs) {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO,
                      ProviderMessage::commitPreferences(std::move(prefs)), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::setPreSharedKey(secret::String key) {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO,
                      ProviderMessage::setPreSharedKey(std::move(key)), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::clearPreSharedKey() {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO,
                      ProviderMessage::clearPreSharedKey(), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::selectNetworks(std::vector<std::string> ids,
                                                                      bool append) {
  auto awaited5 = requestSelectionReceipt(ProviderMessage::selectNetworks(std::move(ids), append));
  auto r = co_await std::move(awaited5);
  co_return r;
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::deselectNetworks(
    std::vector<std::string> ids) {
  auto awaited6 = requestSelectionReceipt(ProviderMessage::deselectNetworks(std::move(ids)));
  auto r = co_await std::move(awaited6);
  co_return r;
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::selectAllNetworks() {
  auto awaited7 = requestSelectionReceipt(ProviderMessage::selectAllNetworks());
  auto r = co_await std::move(awaited7);
  co_return r;
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::deselectAllNetworks() {
  auto awaited8 = requestSelectionReceipt(ProviderMessage::deselectAllNetworks());
  auto r = co_await std::move(awaited8);
  co_return r;
}

Async<bool> TunnelCoreClient::probeSso() {
  ORVANE_EXPECT_REPLY(older, contract::reply::SsoCapability, ProviderMessage::probeSso(),
                      std::nullopt)
  co_return payload->supported;
}

Async<ProviderReply> TunnelCoreClient::pollSsoStatus(std::string attemptId,
                                                     std::uint64_t limitNanoseconds, bool urlEnds,
                                                     std::string_view timeoutCode) {
  auto clock = vpnManager_->clock();
  auto deadline = clock->now() + std::chrono::duration_cast<async::Duration>(
                                     std::chrono::nanoseconds(limitNanoseconds));
  while (true) {
    auto request = requestReply(ProviderMessage::getSsoStatus(attemptId), std::nullopt);
    auto reply = co_await std::move(request);
    if (!reply) co_return fail(std::move(reply.error()));
    if (older<contract::SsoAuthCompletionDTO>(*reply)) co_return std::move(*reply);
    bool url = older<contract::reply::AuthorizationUrl>(*reply).has_value();
    if (url && urlEnds) co_return std::move(*reply);
    if (!url && !older<contract::reply::Ok>(*reply)) co_return fail(unexpected());
    if (clock->now() >= deadline) {
      co_return fail(CoreClientError::provider(std::string(timeoutCode),
                                               timeoutCode == contract::AuthIPC::authUrlTimeoutCode
                                                   ? "The sign-in page did not become available in time."
                                                   : "The sign-in did not finish in time."));
    }
    try {
      auto pause = async::sleep_for(*clock, ssoPollInterval);
      co_await std::move(pause);
    } catch (const boost::system::system_error&) {
      co_return fail(mapChannelError(TaskCancelled{}));
    }
  }
}

Async<contract::BeginSsoAuthResult> TunnelCoreClient::beginSsoAuth(std::string attemptId,
                                                                   contract::SsoStartIntent intent) {
  auto request = requestReply(ProviderMessage::beginSsoAuth(attemptId, intent), std::nullopt);
  auto reply = co_await std::move(request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (older<contract::reply::Ok>(*reply)) {
    // The provider has begun the attempt; its authorization URL comes with the attempt's status.
    auto poll = pollSsoStatus(attemptId, contract::AuthIPC::authorizationUrlTimeoutNanoseconds, true,
                              contract::AuthIPC::authUrlTimeoutCode);
    reply = co_await std::move(poll);
    if (!reply) co_return fail(std::move(reply.error()));
  }
  if (auto url = older<contract::reply::AuthorizationUrl>(*reply)) {
    co_return contract::BeginSsoAuthResult::authorizationUrl(std::move(url->url));
  }
  if (auto completion = older<contract::SsoAuthCompletionDTO>(*reply)) {
    co_return contract::BeginSsoAuthResult::completed(std::move(*completion));
  }
  co_return fail(unexpected());
}

Async<contract::SsoAuthCompletionDTO> TunnelCoreClient::awaitSsoResult(std::string attemptId) {
  // The result comes with the attempt's status; the provider's own wait is not asked for.
  auto poll = pollSsoStatus(std::move(attemptId), contract::AuthIPC::ssoResultTimeoutNanoseconds,
                            false, contract::AuthIPC::ssoResultTimeoutCode);
  auto reply = co_await std::move(poll);
  if (!reply) co_return fail(std::move(reply.error()));
  auto completion = older<contract::SsoAuthCompletionDTO>(*reply);
  if (!completion) co_return fail(unexpected());
  co_return std::move(*completion);
}

Async<void> TunnelCoreClient::cancelSso(std::string attemptId) {
  auto awaited10 = requestReply(ProviderMessage::cancelSso(std::move(attemptId)), std::nullopt);
  auto reply = co_await std::move(awaited10);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>{};
}

Async<void> TunnelCoreClient::resetSso() {
  auto awaited11 = requestReply(ProviderMessage::resetSso(), std::nullopt);
  auto reply = co_await std::move(awaited11);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>{};
}

Async<contract::SsoIdentityDTO> TunnelCoreClient::authenticateSso() {
  ORVANE_EXPECT_REPLY(older, contract::SsoIdentityDTO, ProviderMessage::authenticateSso(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<contract::TenantChoicesDTO> TunnelCoreClient::listMyTenants() {
  ORVANE_EXPECT_REPLY(older, contract::TenantChoicesDTO, ProviderMessage::listMyTenants(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<contract::TenantTransitionStartReply> TunnelCoreClient::startTenantTransition(
    contract::TenantTransitionStartMessage message) {
  ORVANE_EXPECT_REPLY(direct, contract::TenantTransitionStartReply,
                      ProviderMessage::startTenantTransition(std::move(message)),
                      TenantReactivationTiming::appReplyTimeoutNanoseconds)
  co_return std::move(*payload);
}

Async<contract::TenantTransitionStatusReply> TunnelCoreClient::tenantTransitionStatus(
    contract::TenantTransitionStatusMessage message) {
  ORVANE_EXPECT_REPLY(direct, contract::TenantTransitionStatusReply,
                      ProviderMessage::tenantTransitionStatus(std::move(message)), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::TenantTransitionCancelReply> TunnelCoreClient::cancelTenantTransition(
    contract::TenantTransitionCancelMessage message) {
  ORVANE_EXPECT_REPLY(direct, contract::TenantTransitionCancelReply,
                      ProviderMessage::cancelTenantTransition(std::move(message)), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::TenantTransitionReconcileReply> TunnelCoreClient::reconcileTenantTransition(
    contract::TenantTransitionReconcileMessage message) {
  ORVANE_EXPECT_REPLY(direct, contract::TenantTransitionReconcileReply,
                      ProviderMessage::reconcileTenantTransition(std::move(message)), std::nullopt)
  co_return std::move(*payload);
}

Async<void> TunnelCoreClient::selectTenant(std::string selectionId, std::string accountId) {
  auto request = requestOK(ProviderMessage::selectTenant(std::move(selectionId), std::move(accountId)),
                           TenantReactivationTiming::appReplyTimeoutNanoseconds);
  auto r = co_await std::move(request);
  co_return r;
}

Async<void> TunnelCoreClient::reactivateTenant(std::string selectionId, std::string accountId) {
  auto request =
      requestOK(ProviderMessage::reactivateTenant(std::move(selectionId), std::move(accountId)),
                TenantReactivationTiming::appReplyTimeoutNanoseconds);
  auto r = co_await std::move(request);
  co_return r;
}

Async<void> TunnelCoreClient::switchTenant(std::string accountId) {
  auto request = requestOK(ProviderMessage::switchTenant(std::move(accountId)),
                           TenantReactivationTiming::appReplyTimeoutNanoseconds);
  auto r = co_await std::move(request);
  co_return r;
}

Async<void> TunnelCoreClient::forgetTenant(std::string accountId) {
  auto awaited12 = requestOK(ProviderMessage::forgetTenant(std::move(accountId)), std::nullopt);
  auto r = co_await std::move(awaited12);
  co_return r;
}

Async<void> TunnelCoreClient::clearSsoSession() {
  auto ack = co_await clearSsoSessionAcknowledged();
  if (!ack) co_return fail(std::move(ack.error()));
  switch (*ack) {
    case contract::SsoClearAck::cleared:
    case contract::SsoClearAck::noOwner:
      co_return Result<void>{};
    case contract::SsoClearAck::superseded:
      co_return fail(CoreClientError(CoreClientError::Case::busy));
    case contract::SsoClearAck::failed:
      break;
  }
  co_return fail(unexpected());
}

Async<contract::SsoClearAck> TunnelCoreClient::clearSsoSessionAcknowledged() {
  auto awaited13 = requestReply(ProviderMessage::clearSsoSession(), clearTimeoutNanoseconds);
  auto reply = co_await std::move(awaited13);
  if (!reply) co_return fail(std::move(reply.error()));
  if (older<contract::reply::Ok>(*reply)) co_return contract::SsoClearAck::cleared;
  if (auto ack = older<contract::SsoClearAck>(*reply)) co_return *ack;
  co_return fail(unexpected());
}

Async<contract::SsoClearAck> TunnelCoreClient::clearSsoSessionIfCurrent(std::string selectionId) {
  auto awaited14 = requestReply(
      ProviderMessage::clearSsoSessionIfCurrent(std::move(selectionId)), clearTimeoutNanoseconds);
  auto reply = co_await std::move(awaited14);
  if (!reply) co_return fail(std::move(reply.error()));
  if (older<contract::reply::Ok>(*reply)) co_return contract::SsoClearAck::cleared;
  if (auto ack = older<contract::SsoClearAck>(*reply); ack && *ack != contract::SsoClearAck::failed) {
    co_return *ack;
  }
  co_return fail(unexpected());
}

Async<void> TunnelCoreClient::keepAlive() {
  auto awaited15 = requestOK(ProviderMessage::keepAlive(), std::nullopt);
  auto r = co_await std::move(awaited15);
  co_return r;
}

Async<std::optional<std::uint32_t>> TunnelCoreClient::ssoSessionRemainingSeconds() {
  ORVANE_EXPECT_REPLY(older, contract::reply::RemainingSeconds,
                      ProviderMessage::ssoSessionRemainingSeconds(), std::nullopt)
  co_return payload->seconds;
}

Async<std::optional<contract::TenantInfoDTO>> TunnelCoreClient::currentTenant() {
  ORVANE_EXPECT_REPLY(older, contract::reply::CurrentTenant, ProviderMessage::currentTenant(),
                      std::nullopt)
  co_return std::move(payload->tenant);
}

Async<contract::SelectionMigrationInspectionDTO> TunnelCoreClient::inspectSelectionMigration() {
  ORVANE_EXPECT_REPLY(direct, contract::SelectionMigrationInspectionDTO,
                      ProviderMessage::inspectSelectionMigration(), std::nullopt)
  co_return std::move(*payload);
}

Async<void> TunnelCoreClient::resolveSelectionMigration(
    std::string inspectionId, contract::SelectionMigrationChoiceDTO choice) {
  auto awaited16 = requestOK(
      ProviderMessage::resolveSelectionMigration(std::move(inspectionId), std::move(choice)),
      std::nullopt);
  auto r = co_await std::move(awaited16);
  co_return r;
}

Async<contract::SecondFactorStepUpDTO> TunnelCoreClient::secondFactorStepUp() {
  ORVANE_EXPECT_REPLY(older, contract::SecondFactorStepUpDTO,
                      ProviderMessage::getSecondFactorStepUp(), std::nullopt)
  co_return std::move(*payload);
}

Async<void> TunnelCoreClient::proveSecondFactor(std::string stepUpId, std::string attemptId,
                                                contract::SecondFactorMethodDTO method,
                                                contract::SecondFactorCodeDTO code) {
  auto awaited17 = requestOK(ProviderMessage::proveSecondFactor(std::move(stepUpId),
                                                                 std::move(attemptId), method,
                                                                 std::move(code)),
                              std::nullopt);
  auto r = co_await std::move(awaited17);
  co_return r;
}

Async<void> TunnelCoreClient::sendSecondFactorCode(std::string stepUpId, std::string attemptId) {
  auto awaited18 = requestOK(
      ProviderMessage::sendSecondFactorCode(std::move(stepUpId), std::move(attemptId)),
      std::nullopt);
  auto r = co_await std::move(awaited18);
  co_return r;
}

Async<void> TunnelCoreClient::cancelSecondFactor(std::string stepUpId) {
  auto awaited19 = requestOK(ProviderMessage::cancelSecondFactor(std::move(stepUpId)),
                              std::nullopt);
  auto r = co_await std::move(awaited19);
  co_return r;
}

Async<void> TunnelCoreClient::proveSecurityKey(std::string stepUpId, std::string attemptId,
                                               contract::SecondFactorCredentialDTO credential) {
  auto awaited20 = requestOK(ProviderMessage::proveSecurityKey(
                                  std::move(stepUpId), std::move(attemptId), std::move(credential)),
                              std::nullopt);
  auto r = co_await std::move(awaited20);
  co_return r;
}

Async<void> TunnelCoreClient::listSecondFactors(std::string stepUpId, std::string attemptId) {
  auto awaited21 = requestOK(
      ProviderMessage::listSecondFactors(std::move(stepUpId), std::move(attemptId)), std::nullopt);
  auto r = co_await std::move(awaited21);
  co_return r;
}

Async<void> TunnelCoreClient::startSecondFactorEnrolment(std::string stepUpId,
                                                         std::string attemptId,
                                                         contract::SecondFactorMethodDTO method) {
  auto awaited22 = requestOK(ProviderMessage::startSecondFactorEnrolment(
                                  std::move(stepUpId), std::move(attemptId), method),
                              std::nullopt);
  auto r = co_await std::move(awaited22);
  co_return r;
}

Async<void> TunnelCoreClient::confirmTotpEnrolment(std::string stepUpId, std::string attemptId,
                                                   contract::SecondFactorCodeDTO code) {
  auto awaited23 = requestOK(ProviderMessage::confirmTotpEnrolment(
                                  std::move(stepUpId), std::move(attemptId), std::move(code)),
                              std::nullopt);
  auto r = co_await std::move(awaited23);
  co_return r;
}

Async<void> TunnelCoreClient::confirmSecurityKeyEnrolment(
    std::string stepUpId, std::string attemptId, std::string registrationId,
    contract::SecondFactorCredentialDTO credential, std::string name,
    std::vector<std::string> transports) {
  auto awaited24 = requestOK(
      ProviderMessage::confirmSecurityKeyEnrolment(std::move(stepUpId), std::move(attemptId),
                                                   std::move(registrationId),
                                                   std::move(credential), std::move(name),
                                                   std::move(transports)),
      std::nullopt);
  auto r = co_await std::move(awaited24);
  co_return r;
}

Async<void> TunnelCoreClient::sendVerificationEmail(std::string stepUpId, std::string attemptId) {
  auto awaited25 = requestOK(
      ProviderMessage::sendVerificationEmail(std::move(stepUpId), std::move(attemptId)),
      std::nullopt);
  auto r = co_await std::move(awaited25);
  co_return r;
}

Async<void> TunnelCoreClient::challengeSecurityKey(std::string stepUpId, std::string attemptId) {
  auto awaited26 = requestOK(
      ProviderMessage::challengeSecurityKey(std::move(stepUpId), std::move(attemptId)),
      std::nullopt);
  auto r = co_await std::move(awaited26);
  co_return r;
}

Async<contract::SecondFactorReleaseDTO> TunnelCoreClient::releaseSecondFactor(
    std::string stepUpId) {
  ORVANE_EXPECT_REPLY(older, contract::SecondFactorReleaseDTO,
                      ProviderMessage::releaseSecondFactor(std::move(stepUpId)),
                      releaseTimeoutNanoseconds)
  co_return std::move(*payload);
}

#undef ORVANE_EXPECT_REPLY

}  // namespace orvane::app
