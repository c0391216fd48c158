// The core API's error as the platform sees it: a case and the message the core formatted.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/ffi/orvane_client_core.h"

namespace orvane::core_api {

class OrvaneError : public std::exception {
 public:
  enum class Case : std::int32_t {
    Configuration = 1,
    StaleProfile,
    Authentication,
    Management,
    Signal,
    Platform,
    Session,
    Panic,
    SessionExpired,
    TenantSelectionRequired,
    StaleTenantSelection,
    Busy,
    NoTenantMemberships,
    AlreadyEnrolled,
    NotEnrolled,
    SsoRejected,
    RetriableListFailure,
    RegisterFailure,
    PrincipalMismatch,
    PrincipalUnavailable,
    NoAvailableRedirect,
    InvalidRedirect,
    RegistrationRequired,
    AccessDenied,
    AuthorizationExpiredBeforeConsumed,
    TenantOperationConflict,
    ActiveTenantCommitIndeterminate,
    SsoResumeInvalidGrant,
    SsoResumeBindingMismatch,
    SsoResumeNotSubmitted,
    SsoResumePossiblySubmitted,
    StorageMigration,
    TenantMfaRequired,
    TenantMfaSetupRequired,
    TenantSuspended,
    TenantNoActivePlan,
  };
  static constexpr std::int32_t kCaseCount = 36;

  OrvaneError(Case kind, std::string message);

  Case kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The reflecting text: qualified type, case and message.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const OrvaneError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  Case kind_;
  std::string message_;
  std::string description_;
};

std::string_view caseName(OrvaneError::Case kind);

// Lifts the error the core wrote: its index, then its message; releases the buffer.
OrvaneError liftOrvaneError(CoreBuffer buffer);

}  // namespace orvane::core_api

template <>
struct std::hash<orvane::core_api::OrvaneError> {
  std::size_t operator()(const orvane::core_api::OrvaneError& e) const noexcept;
};
