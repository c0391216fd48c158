/*
 * Backs the callbacks that the core's threads run against the shared boxes, and the gate that ends
 * a bounded retirement wait. Socket protection copies the protector out of its box, binds with no
 * box lock held, then checks that the owner still holds. The sign-in callback moves the attempt
 * slot forward under the slot's lock. The gate hands its continuation to the first finish that
 * finds one.
 */
#include "platform/orchestrator/network/adapter_records.h"

#include "lib/log/log.h"

namespace orvane::provider {

bool protectSocket(UnderlayRefsBox& refs, int fd, const UnderlayProtectOwner& owner, TunnelOwnership& ownership) {
  std::shared_ptr<ExitUnderlayProtector> protector;
  if (const auto* auth = std::get_if<UnderlayProtectOwner::Auth>(&owner.value)) {
    auto g = auth->generation;
    // A fresh UnderlayRefs also holds generation 0, so without this test an owner of 0 would match
    // an empty box.
    if (g == 0) return false;
    protector = refs.with([&](UnderlayRefs& r) { return r.authGeneration == g ? r.authProtector : nullptr; });
    if (!protector) return false;
    bool bound = protector->protect(fd);
    // The bind ran unlocked, so a newer sign-in may have replaced the protector meanwhile; the
    // socket then counts as unprotected even if it was bound.
    bool current = refs.with([&](UnderlayRefs& r) { return r.authGeneration == g && r.authProtector == protector; });
    return bound && current;
  }
  const auto& session = std::get<UnderlayProtectOwner::Datapath>(owner.value).session;
  ownership.whileOwner(session, [&] { protector = refs.with([](UnderlayRefs& r) { return r.datapathProtector; }); });
  if (!protector) return false;
  bool bound = protector->protect(fd);
  // The empty body is deliberate: only the result of the owner test is wanted.
  bool owns = ownership.whileOwner(session, [] {});
  bool same = refs.with([&](UnderlayRefs& r) { return r.datapathProtector == protector; });
  return bound && owns && same;
}

void openUrl(SsoAttemptBox& attempt, const std::string& url) {
  logging::logger("Datapath")->info("AuthCallbacks.openUrl — SSO authorization URL ready");
  attempt.with([&](std::optional<SsoAttemptSlot>& slot) {
    // A URL that arrives with no attempt, or after the attempt left PendingUrl, is dropped, so a
    // finished attempt is not reopened.
    if (slot && std::holds_alternative<SsoAttemptSlot::PendingUrl>(slot->state))
      slot->state = SsoAttemptSlot::AwaitingCallback{url};
  });
}

void showDeviceCode(const std::string&, const std::string&) {
  logging::logger("Datapath")->info("AuthCallbacks.showDeviceCode — device-code not implemented yet");
}

void onAuthError(const Error& error) {
  logging::logger("Datapath")->error("AuthCallbacks.onError: {}", errorCodeAndMessage(error).message);
}

const char* to_string(RetirementStage stage) {
  switch (stage) {
    case RetirementStage::idle: return "idle";
    case RetirementStage::selection: return "selection";
    case RetirementStage::settings: return "settings";
    case RetirementStage::reconciliation: return "reconciliation";
    case RetirementStage::release: return "release";
    case RetirementStage::finished: return "finished";
    case RetirementStage::failed: return "failed";
  }
  return "idle";
}

void RetirementWaitGate::set(std::function<void(RetirementWait)> continuation) {
  std::lock_guard guard(lock_);
  continuation_ = std::move(continuation);
}

void RetirementWaitGate::finish(RetirementWait wait) {
  std::function<void(RetirementWait)> continuation;
  {
    std::lock_guard guard(lock_);
    continuation = std::move(continuation_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly for a
    // second finish to find nothing.
    continuation_ = nullptr;
  }
  // Runs after the lock is released, so the continuation may call set or finish itself.
  if (continuation) continuation(std::move(wait));
}

}  // namespace orvane::provider
