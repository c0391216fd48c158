// The core API's error as the platform sees it: a case and the message the core formatted.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/ffi/orvane_client_core.h"
#include "platform/core_api/orvane_error_case.h"

namespace orvane::core_api {

class OrvaneError : public std::exception {
 public:
  // The cases are generated from the interface description, as the other side's are.
  using Case = OrvaneErrorCase;
  static constexpr std::int32_t kCaseCount = kOrvaneErrorCaseCount;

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
