// The one failure type of the application library's asynchronous operations: the core client's
// typed errors, the VPN manager's own errors, and the errors that pass through unchanged (the
// platform's error objects, a reply that did not come in time, a cancelled task, a reply that
// did not decode).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "app/core_client/core_client_error.h"
#include "contract/decode_error.h"
#include "host/ipc/frame.h"

namespace orvane::app {

// The VPN manager's ten errors (VPNManager::Error).
enum class VPNManagerError {
  managerNotLoaded,
  tunnelNotRunning,
  notConfigured,
  sessionUnavailable,
  emptyProviderResponse,
  extensionExited,
  stopTimeout,
  settleTimeout,
  staleSession,
  ambiguousConfiguration,
};
std::string_view errorDescription(VPNManagerError error);

struct ProviderMessageReplyTimeout {
  static constexpr std::string_view description = "The network extension did not reply in time.";
  friend bool operator==(ProviderMessageReplyTimeout, ProviderMessageReplyTimeout) = default;
};

// The task-cancellation error.
struct TaskCancelled {
  friend bool operator==(TaskCancelled, TaskCancelled) = default;
};

// The platform's error objects (domain, code, user info, underlying error).
using PlatformError = host::ipc::Error;

inline constexpr std::string_view kVpnErrorDomain = "NEVPNErrorDomain";
inline constexpr std::string_view kVpnConnectionErrorDomain = "NEVPNConnectionErrorDomain";
inline constexpr std::string_view kUnderlyingErrorKey = "NSUnderlyingError";

using AppError = std::variant<CoreClientError, VPNManagerError, ProviderMessageReplyTimeout,
                              TaskCancelled, PlatformError, contract::DecodeError>;

// The user-facing text of any of them; a decode error gives its fixed text, never input.
std::string describe(const AppError& error);

template <typename T>
using Result = tl::expected<T, AppError>;
template <typename T>
using Async = boost::asio::awaitable<Result<T>>;

inline tl::unexpected<AppError> fail(AppError error) { return tl::unexpected(std::move(error)); }

}  // namespace orvane::app
