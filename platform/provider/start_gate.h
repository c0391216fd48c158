// The start of the tunnel is answered exactly once: at once for a fence refusal, later by the
// start road through this gate.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/provider/core/errors.h"
#include "platform/provider/core/fence_gate.h"
#include "host/ipc/frame.h"

namespace orvane::provider {

using StartCompletion = std::function<void(std::optional<host::ipc::Error>)>;

// The error object a failed start road completes with: domain "OrvaneEngine." and the code, code
// 0, the message as description and the failure itself underneath.
host::ipc::Error startGateError(const Error& error);
host::ipc::Error fenceGateError(const FenceGateError& error);

class StartCompletionGate {
 public:
  explicit StartCompletionGate(StartCompletion completion) : completion_(std::move(completion)) {}
  // True for the call that answered the start.
  bool complete(std::optional<Error> error);
  // The same, with the error object already in the operating system's form.
  bool completeWithError(host::ipc::Error error);
  bool completed() const;

 private:
  mutable std::mutex lock_;
  StartCompletion completion_;
};

}  // namespace orvane::provider
