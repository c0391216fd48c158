/*
 * Turns core-client operations into provider messages and reads each reply back as a typed payload
 * or an error. A call builds its message and hands it to requestReply, which sends it through the
 * VPN manager and turns channel failures and error replies into failed results. The helpers direct
 * and older then pick out the expected payload, and a reply of another kind ends as
 * unexpectedResponse. Browser sign-in spans two calls with one attempt id: beginSsoAuth polls
 * until a URL or a completion appears, then awaitSsoResult polls until the completion. The calls
 * share the manager pointer and pass no other data through the client.
 */
#include "app/vpn/tunnel_core_client.h"

#include <boost/system/system_error.hpp>

#include "app/runtime/await.h"
#include "lib/async/time.h"

namespace orvane::app {

namespace {

using contract::ProviderMessage;
using contract::ProviderReply;
using contract::ProviderResponse;

// The failure for a reply that came through the channel and was not an error, yet is of a kind the
// operation does not accept. Keeping it apart from channel failures tells a caller that the
// provider did answer.
CoreClientError unexpected() {
  return CoreClientError(CoreClientError::Case::unexpectedResponse);
}

// Looks in the reply's own variant, with no conversion. An empty result means the reply holds
// another kind, and the caller decides what that means. The choice between this helper and older
// belongs to the message: reading through the wrong one can turn a good reply into
// unexpectedResponse.
template <typename Payload>
std::optional<Payload> direct(const ProviderReply& reply) {
  if (const auto* p = std::get_if<Payload>(&reply.value())) return *p;
  return std::nullopt;
}

// The reply read in the older shape.
template <typename Payload>
std::optional<Payload> older(const ProviderReply& reply) {
  // The converted response is kept in a local because get_if returns a pointer into it. The
  // payload is copied out before that local goes away.
  auto legacy = reply.legacyResponse();
  if (const auto* p = std::get_if<Payload>(&legacy.value())) return *p;
  return std::nullopt;
}

}  // namespace

// Sends, then returns the payload of the accepted reply kind or fails with unexpectedResponse.
#define ORVANE_EXPECT_REPLY(READ, Payload, message, limit) \
  ORVANE_AWAIT(auto reply, requestReply(message, limit));  \
  if (!reply) co_return fail(std::move(reply.error()));    \
  auto payload = READ<Payload>(*reply);                    \
  if (!payload) co_return fail(unexpected());

// Translates by the type held in the error, then by its value, so callers can test for core-client
// cases without knowing the VPN manager's errors. What has no core-client counterpart comes back
// unchanged, which also means an error that is already a CoreClientError passes through intact.
AppError TunnelCoreClient::mapChannelError(AppError error) {
  if (const auto* e = std::get_if<VPNManagerError>(&error)) {
    switch (*e) {
      case VPNManagerError::tunnelNotRunning:
        return CoreClientError(CoreClientError::Case::tunnelNotRunning);
      case VPNManagerError::notConfigured:
        return CoreClientError(CoreClientError::Case::notConfigured);
      case VPNManagerError::extensionExited:
        return CoreClientError(CoreClientError::Case::extensionExited);
      // Manager errors other than the three above keep their own type, so callers of the client
      // can still receive a VPNManagerError.
      default:
        return error;
    }
  }
  // The channel's timer ran out. This differs from the sign-in polls' deadline, which fails with a
  // provider error under its own code.
  if (std::holds_alternative<ProviderMessageReplyTimeout>(error)) {
    return CoreClientError(CoreClientError::Case::requestTimedOut);
  }
  // Cancellation leaves here as a provider error with a fixed code, no longer as TaskCancelled.
  // Code further up that wants to recognise a cancelled request has to compare the code with
  // cancelledCode.
  if (std::holds_alternative<TaskCancelled>(error)) {
    return CoreClientError::provider(std::string(cancelledCode), std::string(cancelledMessage));
  }
  return error;
}

// The one place where a message goes out, so the error rules here hold for the whole client. Two
// kinds of failure are folded into the result: the channel's own, through mapChannelError, and an
// error reply that the provider sent successfully. On success the caller gets a reply that is not
// of the error kind, but still has to check which kind it is.
Async<ProviderReply> TunnelCoreClient::requestReply(ProviderMessage message,
                                                    std::optional<std::uint64_t> timeout) {
  // The copy keeps the manager alive in this coroutine while the reply is awaited, even if the
  // client lets go of its own reference. After the await the function uses just its locals and
  // static functions.
  auto manager = vpnManager_;
  ORVANE_AWAIT(auto reply, manager->sendReply(std::move(message), timeout));
  if (!reply) co_return fail(mapChannelError(std::move(reply.error())));
  // An error reply arrives as a successful send, so it must be caught before callers look for a
  // payload; otherwise its code and message would be lost and they would report
  // unexpectedResponse.
  if (const auto* error = std::get_if<contract::reply::Error>(&reply->value())) {
    co_return fail(CoreClientError::fromWire(error->code, error->message));
  }
  co_return std::move(*reply);
}

// For operations whose answer is a bare acknowledgement. A reply with a payload of some other kind
// counts as a failure here, even though the provider did not report an error.
Async<void> TunnelCoreClient::requestOK(ProviderMessage message,
                                        std::optional<std::uint64_t> timeout) {
  ORVANE_AWAIT(auto reply, requestReply(std::move(message), timeout));
  if (!reply) co_return fail(std::move(reply.error()));
  if (!older<contract::reply::Ok>(*reply)) co_return fail(unexpected());
  co_return Result<void>{};
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::requestSelectionReceipt(
    ProviderMessage message) {
  // The macro declares reply and payload in the enclosing function and may co_return from it on
  // failure. It therefore fits once per scope, and the line after it can rely on payload being
  // present.
  ORVANE_EXPECT_REPLY(direct, contract::SelectionReceiptDTO, std::move(message), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::TunnelState> TunnelCoreClient::status() {
  // Read in the older shape, unlike the peer snapshots below, which are read from the reply
  // itself.
  ORVANE_EXPECT_REPLY(older, contract::TunnelState, ProviderMessage::getStatus(), std::nullopt)
  co_return std::move(*payload);
}

Async<std::vector<contract::Peer>> TunnelCoreClient::peers() {
  // Builds on peerSnapshot rather than a message of its own, so both calls send getPeers and fail
  // in the same ways. Whatever else the snapshot holds is dropped here.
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
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::setLogLevel(std::move(level)), std::nullopt));
  co_return r;
}

Async<contract::MemoryStatsDTO> TunnelCoreClient::memoryStats() {
  ORVANE_EXPECT_REPLY(direct, contract::MemoryStatsDTO, ProviderMessage::getMemoryStats(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<contract::CoreDiagnostics> TunnelCoreClient::diagnostics() {
  // Passes a limit of three seconds, where most of the plain queries pass none, so a provider that
  // does not answer ends this call with requestTimedOut.
  ORVANE_EXPECT_REPLY(direct, contract::CoreDiagnostics, ProviderMessage::diagnostics(),
                      diagnosticsTimeoutNanoseconds)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::getPreferences() {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO, ProviderMessage::getPreferences(),
                      std::nullopt)
  co_return std::move(*payload);
}

// The answer is a fresh preferences snapshot, as it is for the two pre-shared key calls below, so
// a caller can take the resulting preferences from the reply without a following getPreferences.
Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::commitPreferences(
    contract::AdvancedPrefsDTO prefs) {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO,
                      ProviderMessage::commitPreferences(std::move(prefs)), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::setPreSharedKey(secret::String key) {
  // The key is moved into the message, so this coroutine keeps no second copy of it while waiting
  // for the reply.
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO,
                      ProviderMessage::setPreSharedKey(std::move(key)), std::nullopt)
  co_return std::move(*payload);
}

Async<contract::PreferencesSnapshotDTO> TunnelCoreClient::clearPreSharedKey() {
  ORVANE_EXPECT_REPLY(older, contract::PreferencesSnapshotDTO, ProviderMessage::clearPreSharedKey(),
                      std::nullopt)
  co_return std::move(*payload);
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::selectNetworks(std::vector<std::string> ids,
                                                                      bool append) {
  ORVANE_AWAIT(auto r,
               requestSelectionReceipt(ProviderMessage::selectNetworks(std::move(ids), append)));
  co_return r;
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::deselectNetworks(
    std::vector<std::string> ids) {
  ORVANE_AWAIT(auto r, requestSelectionReceipt(ProviderMessage::deselectNetworks(std::move(ids))));
  co_return r;
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::selectAllNetworks() {
  ORVANE_AWAIT(auto r, requestSelectionReceipt(ProviderMessage::selectAllNetworks()));
  co_return r;
}

Async<contract::SelectionReceiptDTO> TunnelCoreClient::deselectAllNetworks() {
  ORVANE_AWAIT(auto r, requestSelectionReceipt(ProviderMessage::deselectAllNetworks()));
  co_return r;
}

Async<bool> TunnelCoreClient::probeSso() {
  // A false result means the provider answered that sign-in is not supported. A provider that
  // could not be asked gives an error instead, so the two must not be treated alike.
  ORVANE_EXPECT_REPLY(older, contract::reply::SsoCapability, ProviderMessage::probeSso(),
                      std::nullopt)
  co_return payload->supported;
}

// Asks for the attempt's status again and again until a reply settles it. A completion ends the
// poll in both modes, and an authorization URL ends it when urlEnds is true. Otherwise a URL means
// the same as "ok": the attempt is still pending. A reply of another kind, or a failed request,
// stops the poll at once with no retry.
Async<ProviderReply> TunnelCoreClient::pollSsoStatus(std::string attemptId,
                                                     std::uint64_t limitNanoseconds, bool urlEnds,
                                                     std::string_view timeoutCode) {
  auto clock = vpnManager_->clock();
  // The deadline is fixed once, on the manager's clock, so time spent waiting for replies counts
  // against the limit as well as the pauses. The same clock drives the pause below, which keeps
  // the two in step.
  auto deadline = clock->now() + std::chrono::duration_cast<async::Duration>(
                                     std::chrono::nanoseconds(limitNanoseconds));
  while (true) {
    // The attempt id is passed without a move because the next round needs it again.
    auto request = requestReply(ProviderMessage::getSsoStatus(attemptId), std::nullopt);
    auto reply = co_await std::move(request);
    if (!reply) co_return fail(std::move(reply.error()));
    if (older<contract::SsoAuthCompletionDTO>(*reply)) co_return std::move(*reply);
    bool url = older<contract::reply::AuthorizationUrl>(*reply).has_value();
    if (url && urlEnds) co_return std::move(*reply);
    // Reached with a URL that does not end this poll, or with no URL at all. In the second case
    // the reply has to be "ok" to count as pending.
    if (!url && !older<contract::reply::Ok>(*reply)) co_return fail(unexpected());
    // Checked after the reply has been judged, so at least one request goes out even with a limit
    // of zero, and a settled reply is accepted although it came late. With a limit of 1 s and
    // replies that take no time, requests go out at 0, 500 and 1000 ms, and the third pending
    // reply ends the poll.
    if (clock->now() >= deadline) {
      // The code comes from the caller and also picks the message, by comparing its text with the
      // URL poll's code. A third caller with a new code would get the second message.
      co_return fail(CoreClientError::provider(
          std::string(timeoutCode), timeoutCode == contract::AuthIPC::authUrlTimeoutCode
                                        ? "The sign-in page did not become available in time."
                                        : "The sign-in did not finish in time."));
    }
    // An interrupted pause is reported by an exception, while this client reports failures as
    // results. Catching it here gives cancellation during a pause the same error as cancellation
    // during a request.
    try {
      auto pause = async::sleep_for(*clock, ssoPollInterval);
      co_await std::move(pause);
    } catch (const boost::system::system_error&) {
      co_return fail(mapChannelError(TaskCancelled{}));
    }
  }
}

// The provider may answer in three ways: with "ok", which means the URL has to be polled for, or
// directly with a URL or a completion, which skips the poll. Both paths meet below, where the
// reply held at that point becomes the result.
Async<contract::BeginSsoAuthResult> TunnelCoreClient::beginSsoAuth(
    std::string attemptId, contract::SsoStartIntent intent) {
  // The id is copied into the message because the poll may need it afterwards.
  auto request = requestReply(ProviderMessage::beginSsoAuth(attemptId, intent), std::nullopt);
  auto reply = co_await std::move(request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (older<contract::reply::Ok>(*reply)) {
    // The provider has begun the attempt; its authorization URL comes with the attempt's status.
    auto poll = pollSsoStatus(attemptId, contract::AuthIPC::authorizationUrlTimeoutNanoseconds,
                              true, contract::AuthIPC::authUrlTimeoutCode);
    // The poll's reply replaces the "ok", so the checks below treat a polled answer just like an
    // immediate one.
    reply = co_await std::move(poll);
    if (!reply) co_return fail(std::move(reply.error()));
  }
  if (auto url = older<contract::reply::AuthorizationUrl>(*reply)) {
    co_return contract::BeginSsoAuthResult::authorizationUrl(std::move(url->url));
  }
  // The sign-in can finish without a page to open; the caller then gets the completion now and has
  // no URL to show.
  if (auto completion = older<contract::SsoAuthCompletionDTO>(*reply)) {
    co_return contract::BeginSsoAuthResult::completed(std::move(*completion));
  }
  // Left for a first reply that is none of the three kinds, since a successful poll yields a URL
  // or a completion.
  co_return fail(unexpected());
}

Async<contract::SsoAuthCompletionDTO> TunnelCoreClient::awaitSsoResult(std::string attemptId) {
  // The result comes with the attempt's status; the provider's own wait is not asked for.
  auto poll = pollSsoStatus(std::move(attemptId), contract::AuthIPC::ssoResultTimeoutNanoseconds,
                            false, contract::AuthIPC::ssoResultTimeoutCode);
  auto reply = co_await std::move(poll);
  if (!reply) co_return fail(std::move(reply.error()));
  auto completion = older<contract::SsoAuthCompletionDTO>(*reply);
  // The poll succeeds here with a completion alone, so this check holds the rule locally should
  // the poll's ending conditions change.
  if (!completion) co_return fail(unexpected());
  co_return std::move(*completion);
}

// Goes through requestReply and not requestOK: whichever kind of reply comes back counts as
// success unless it is an error. resetSso does the same.
Async<void> TunnelCoreClient::cancelSso(std::string attemptId) {
  ORVANE_AWAIT(auto reply,
               requestReply(ProviderMessage::cancelSso(std::move(attemptId)), std::nullopt));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>{};
}

Async<void> TunnelCoreClient::resetSso() {
  ORVANE_AWAIT(auto reply, requestReply(ProviderMessage::resetSso(), std::nullopt));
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

// Starting a transition gets the longer-running reply limit shared with the tenant moves below;
// the status, cancel and reconcile messages pass no limit of their own.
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

// The limit applies to the wait for the reply. A requestTimedOut therefore does not show whether
// the provider carried the move out, and the same holds for the two moves below.
Async<void> TunnelCoreClient::selectTenant(std::string selectionId, std::string accountId) {
  auto request =
      requestOK(ProviderMessage::selectTenant(std::move(selectionId), std::move(accountId)),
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
  ORVANE_AWAIT(auto r,
               requestOK(ProviderMessage::forgetTenant(std::move(accountId)), std::nullopt));
  co_return r;
}

// Reduces the acknowledgement to success or failure. Having no owner counts as success, since
// there was nothing to clear; superseded becomes busy; failed leaves the switch and ends as
// unexpectedResponse.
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

// Accepts two forms of answer: a plain "ok", reported as cleared, or an explicit acknowledgement,
// passed on unchanged. That includes failed, so a successful result does not by itself mean the
// session was cleared.
Async<contract::SsoClearAck> TunnelCoreClient::clearSsoSessionAcknowledged() {
  ORVANE_AWAIT(auto reply,
               requestReply(ProviderMessage::clearSsoSession(), clearTimeoutNanoseconds));
  if (!reply) co_return fail(std::move(reply.error()));
  if (older<contract::reply::Ok>(*reply)) co_return contract::SsoClearAck::cleared;
  if (auto ack = older<contract::SsoClearAck>(*reply)) co_return *ack;
  co_return fail(unexpected());
}

// Sends the selection id along, so that the provider can tell which session the caller means.
Async<contract::SsoClearAck> TunnelCoreClient::clearSsoSessionIfCurrent(std::string selectionId) {
  ORVANE_AWAIT(auto reply,
               requestReply(ProviderMessage::clearSsoSessionIfCurrent(std::move(selectionId)),
                            clearTimeoutNanoseconds));
  if (!reply) co_return fail(std::move(reply.error()));
  if (older<contract::reply::Ok>(*reply)) co_return contract::SsoClearAck::cleared;
  // Unlike the unconditional clear above, failed becomes an error here, so a successful result is
  // one of the other acknowledgements; superseded is still among them.
  if (auto ack = older<contract::SsoClearAck>(*reply);
      ack && *ack != contract::SsoClearAck::failed) {
    co_return *ack;
  }
  co_return fail(unexpected());
}

Async<void> TunnelCoreClient::keepAlive() {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::keepAlive(), std::nullopt));
  co_return r;
}

// There are two levels to check: the result says whether the provider answered properly, and the
// optional inside it whether there is a value. currentTenant follows the same pattern.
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

// The inspection id ties the choice to an earlier inspection, so the choice is made against what
// that inspection reported.
Async<void> TunnelCoreClient::resolveSelectionMigration(
    std::string inspectionId, contract::SelectionMigrationChoiceDTO choice) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::resolveSelectionMigration(std::move(inspectionId),
                                                                            std::move(choice)),
                                 std::nullopt));
  co_return r;
}

Async<contract::SecondFactorStepUpDTO> TunnelCoreClient::secondFactorStepUp() {
  ORVANE_EXPECT_REPLY(older, contract::SecondFactorStepUpDTO,
                      ProviderMessage::getSecondFactorStepUp(), std::nullopt)
  co_return std::move(*payload);
}

// Success means the provider acknowledged the message with "ok"; no step-up state comes back with
// it. This holds for the step-up calls below too, except releaseSecondFactor, which returns a
// payload.
Async<void> TunnelCoreClient::proveSecondFactor(std::string stepUpId, std::string attemptId,
                                                contract::SecondFactorMethodDTO method,
                                                contract::SecondFactorCodeDTO code) {
  ORVANE_AWAIT(auto r,
               requestOK(ProviderMessage::proveSecondFactor(
                             std::move(stepUpId), std::move(attemptId), method, std::move(code)),
                         std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::sendSecondFactorCode(std::string stepUpId, std::string attemptId) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::sendSecondFactorCode(std::move(stepUpId),
                                                                       std::move(attemptId)),
                                 std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::cancelSecondFactor(std::string stepUpId) {
  ORVANE_AWAIT(auto r,
               requestOK(ProviderMessage::cancelSecondFactor(std::move(stepUpId)), std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::proveSecurityKey(std::string stepUpId, std::string attemptId,
                                               contract::SecondFactorCredentialDTO credential) {
  ORVANE_AWAIT(
      auto r, requestOK(ProviderMessage::proveSecurityKey(std::move(stepUpId), std::move(attemptId),
                                                          std::move(credential)),
                        std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::listSecondFactors(std::string stepUpId, std::string attemptId) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::listSecondFactors(std::move(stepUpId),
                                                                    std::move(attemptId)),
                                 std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::startSecondFactorEnrolment(std::string stepUpId,
                                                         std::string attemptId,
                                                         contract::SecondFactorMethodDTO method) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::startSecondFactorEnrolment(
                                     std::move(stepUpId), std::move(attemptId), method),
                                 std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::confirmTotpEnrolment(std::string stepUpId, std::string attemptId,
                                                   contract::SecondFactorCodeDTO code) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::confirmTotpEnrolment(
                                     std::move(stepUpId), std::move(attemptId), std::move(code)),
                                 std::nullopt));
  co_return r;
}

// The strings, the credential and the transports are taken by value and moved into the message, so
// the caller's own objects need not outlive the wait.
Async<void> TunnelCoreClient::confirmSecurityKeyEnrolment(
    std::string stepUpId, std::string attemptId, std::string registrationId,
    contract::SecondFactorCredentialDTO credential, std::string name,
    std::vector<std::string> transports) {
  ORVANE_AWAIT(auto r,
               requestOK(ProviderMessage::confirmSecurityKeyEnrolment(
                             std::move(stepUpId), std::move(attemptId), std::move(registrationId),
                             std::move(credential), std::move(name), std::move(transports)),
                         std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::sendVerificationEmail(std::string stepUpId, std::string attemptId) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::sendVerificationEmail(std::move(stepUpId),
                                                                        std::move(attemptId)),
                                 std::nullopt));
  co_return r;
}

Async<void> TunnelCoreClient::challengeSecurityKey(std::string stepUpId, std::string attemptId) {
  ORVANE_AWAIT(auto r, requestOK(ProviderMessage::challengeSecurityKey(std::move(stepUpId),
                                                                       std::move(attemptId)),
                                 std::nullopt));
  co_return r;
}

// The one step-up call below secondFactorStepUp that reads a payload, and the one with a limit:
// ten seconds, after which it fails with requestTimedOut.
Async<contract::SecondFactorReleaseDTO> TunnelCoreClient::releaseSecondFactor(
    std::string stepUpId) {
  ORVANE_EXPECT_REPLY(older, contract::SecondFactorReleaseDTO,
                      ProviderMessage::releaseSecondFactor(std::move(stepUpId)),
                      releaseTimeoutNanoseconds)
  co_return std::move(*payload);
}

#undef ORVANE_EXPECT_REPLY

}  // namespace orvane::app
