/*
 * Supplies the default answers for core operations that an implementation need not override. Some
 * are composed from other virtual calls, run one after the other, and pass on the first error they
 * meet without making the next call. The rest give a fixed answer without contacting anything: a
 * failure for statistics and diagnostics, and the state of a client that holds no step-up for the
 * second-factor group.
 */
#include "app/core_client/core_client_protocol.h"

namespace orvane::app {

namespace {
// Returns a Result<void> so that a coroutine below can hand it straight to co_return.
Result<void> notPending() {
  return fail(CoreClientError(CoreClientError::Case::secondFactorNotPending));
}
}  // namespace

// The second field stays nullopt because peers() yields nothing but the list. A client that has a
// value for it must override this method.
Async<contract::PeerSnapshot> CoreClientProtocol::peerSnapshot() {
  auto list = co_await peers();
  if (!list) co_return fail(std::move(list.error()));
  co_return contract::PeerSnapshot{std::move(*list), std::nullopt};
}

// If status() fails, the peers are not asked for. The two awaits are separate requests, so the
// state and the list may come from slightly different moments. An override of peerSnapshot() is
// picked up here, since the call is virtual.
Async<contract::PeerSessionSnapshot> CoreClientProtocol::peerSessionSnapshot() {
  auto state = co_await status();
  if (!state) co_return fail(std::move(state.error()));
  auto snapshot = co_await peerSnapshot();
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  co_return contract::PeerSessionSnapshot{std::move(*state), std::move(*snapshot), 0};
}

Async<contract::MemoryStatsDTO> CoreClientProtocol::memoryStats() {
  co_return fail(CoreClientError(CoreClientError::Case::unexpectedResponse));
}

Async<contract::CoreDiagnostics> CoreClientProtocol::diagnostics() {
  co_return fail(CoreClientError(CoreClientError::Case::unexpectedResponse));
}

// The acknowledgement rests solely on clearSsoSession() succeeding; its error is passed on as it
// is.
Async<contract::SsoClearAck> CoreClientProtocol::clearSsoSessionAcknowledged() {
  auto cleared = co_await clearSsoSession();
  if (!cleared) co_return fail(std::move(cleared.error()));
  co_return contract::SsoClearAck::cleared;
}

Async<contract::SecondFactorStepUpDTO> CoreClientProtocol::secondFactorStepUp() {
  co_return contract::SecondFactorStepUpDTO::nothingHeld();
}

Async<void> CoreClientProtocol::proveSecondFactor(std::string, std::string,
                                                  contract::SecondFactorMethodDTO,
                                                  contract::SecondFactorCodeDTO) {
  co_return notPending();
}
Async<void> CoreClientProtocol::sendSecondFactorCode(std::string, std::string) {
  co_return notPending();
}
// Succeeds where its neighbours fail: with nothing held, there is nothing left to cancel.
Async<void> CoreClientProtocol::cancelSecondFactor(std::string) { co_return Result<void>{}; }
Async<void> CoreClientProtocol::proveSecurityKey(std::string, std::string,
                                                 contract::SecondFactorCredentialDTO) {
  co_return notPending();
}
Async<void> CoreClientProtocol::listSecondFactors(std::string, std::string) {
  co_return notPending();
}
Async<void> CoreClientProtocol::startSecondFactorEnrolment(std::string, std::string,
                                                           contract::SecondFactorMethodDTO) {
  co_return notPending();
}
Async<void> CoreClientProtocol::confirmTotpEnrolment(std::string, std::string,
                                                     contract::SecondFactorCodeDTO) {
  co_return notPending();
}
Async<void> CoreClientProtocol::confirmSecurityKeyEnrolment(std::string, std::string, std::string,
                                                            contract::SecondFactorCredentialDTO,
                                                            std::string,
                                                            std::vector<std::string>) {
  co_return notPending();
}
Async<void> CoreClientProtocol::sendVerificationEmail(std::string, std::string) {
  co_return notPending();
}
Async<void> CoreClientProtocol::challengeSecurityKey(std::string, std::string) {
  co_return notPending();
}
// Reports notPending as a successful value, not as an error, so a caller has to look at the
// outcome field as well as at the result.
Async<contract::SecondFactorReleaseDTO> CoreClientProtocol::releaseSecondFactor(std::string) {
  co_return contract::SecondFactorReleaseDTO{contract::SecondFactorReleaseOutcomeDTO::notPending,
                                             std::nullopt, false};
}

}  // namespace orvane::app
