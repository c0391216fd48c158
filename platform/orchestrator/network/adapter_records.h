// Records the orchestrator shares with the core's callback threads, each in its own lock, and
// the callbacks that use only them: socket protection with its owner checks, the sign-in
// callbacks, and the one-shot gate of a bounded retirement wait.
//
// How to call it: the orchestrator keeps one UnderlayRefsBox and one SsoAttemptBox. Its
// protectSocket callback calls protectSocket(box, fd, owner, ownership); `ownership` runs the
// datapath owner test inside its session-references lock (the protector is read nested inside
// that section, as the lock order requires). Nothing here waits for the orchestrator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/orchestrator/network/exit_underlay_protector.h"
#include "platform/orchestrator/network/tunnel_configuration.h"
#include "platform/provider/core/errors.h"

namespace orvane::provider {

struct UnderlayRefs {
  std::uint64_t authGeneration = 0;
  std::shared_ptr<ExitUnderlayProtector> authProtector;
  std::shared_ptr<ExitUnderlayProtector> datapathProtector;
};

class UnderlayRefsBox {
 public:
  template <typename F>
  auto with(F f) {
    std::lock_guard guard(lock_);
    return f(refs_);
  }

 private:
  std::mutex lock_;
  UnderlayRefs refs_;
};

struct UnderlayProtectOwner {
  struct Auth {
    std::uint64_t generation = 0;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct Datapath {
    std::string session;
    friend bool operator==(const Datapath&, const Datapath&) = default;
  };
  std::variant<Auth, Datapath> value;
  friend bool operator==(const UnderlayProtectOwner&, const UnderlayProtectOwner&) = default;
};

// True only when the protector bound the socket and the owner was current before and after.
// Generation 0 never names a sign-in owner.
bool protectSocket(UnderlayRefsBox& refs, int fd, const UnderlayProtectOwner& owner, TunnelOwnership& ownership);

// The sign-in attempt the desktop application drives.
struct SsoAttemptSlot {
  struct PendingUrl {};
  struct AwaitingCallback {
    std::string url;
  };
  struct Completed {
    std::string kind;
    std::optional<std::string> email;
  };
  struct Failed {
    std::string code;
    std::string message;
  };
  std::string id;
  std::uint64_t generation = 0;
  std::variant<PendingUrl, AwaitingCallback, Completed, Failed> state;
};

class SsoAttemptBox {
 public:
  template <typename F>
  auto with(F f) {
    std::lock_guard guard(lock_);
    return f(slot_);
  }

 private:
  std::mutex lock_;
  std::optional<SsoAttemptSlot> slot_;
};

// The sign-in callbacks. The URL, the code and its verification URL are never logged.
void openUrl(SsoAttemptBox& attempt, const std::string& url);
void showDeviceCode(const std::string& verificationUrl, const std::string& userCode);
void onAuthError(const Error& error);

enum class RetirementStage { idle, selection, settings, reconciliation, release, finished, failed };
const char* to_string(RetirementStage stage);

// How a bounded wait for a retirement ended.
struct RetirementWait {
  struct TimedOut {};
  std::variant<CoreResult<void>, TimedOut> value;
  bool timedOut() const { return std::holds_alternative<TimedOut>(value); }
};

// The waiter resumes exactly once: the first finish wins, a later one does nothing.
class RetirementWaitGate {
 public:
  void set(std::function<void(RetirementWait)> continuation);
  void finish(RetirementWait wait);

 private:
  std::mutex lock_;
  std::function<void(RetirementWait)> continuation_;
};

}  // namespace orvane::provider
