/*
 * Turns a start's outcome into the host's error shape and passes it to a held completion at most
 * once: the first caller delivers, later ones get false.
 */
#include "platform/provider/start_gate.h"

namespace orvane::provider {

host::ipc::Error startGateError(const Error& error) {
  auto [code, message] = errorCodeAndMessage(error);
  host::ipc::Error underlying{"OrvaneEngine", 0, message, {}, nullptr};
  // Code "Engine" goes out bare; another, say "X", becomes domain "OrvaneEngine.X" with the bare
  // error underneath.
  if (code == "Engine") return underlying;
  host::ipc::Error out{"OrvaneEngine." + code, 0, message, {}, nullptr};
  out.underlying = std::make_shared<const host::ipc::Error>(std::move(underlying));
  return out;
}

host::ipc::Error fenceGateError(const FenceGateError& error) {
  return {std::string(FenceGateError::kDomain), FenceGateError::kCode, error.description(), {}, nullptr};
}

bool StartCompletionGate::complete(std::optional<Error> error) {
  StartCompletion completion;
  {
    std::lock_guard guard(lock_);
    if (!completion_) return false;
    completion = std::move(completion_);
    // A moved-from callable may still test as set, so it is emptied explicitly. The call waits
    // until the lock is released, so the completion may ask completed() without deadlock.
    completion_ = nullptr;
  }
  if (error) {
    completion(startGateError(*error));
  } else {
    completion(std::nullopt);
  }
  return true;
}

bool StartCompletionGate::completeWithError(host::ipc::Error error) {
  StartCompletion completion;
  {
    std::lock_guard guard(lock_);
    if (!completion_) return false;
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  completion(std::move(error));
  return true;
}

bool StartCompletionGate::completed() const {
  std::lock_guard guard(lock_);
  return !completion_;
}

}  // namespace orvane::provider
