// The platform side's error for a broken boundary: a malformed buffer, an unexpected status,
// a core panic or a stale handle.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvane::core_api {

class CoreInternalError : public std::exception {
 public:
  enum class Case {
    bufferOverflow,
    incompleteData,
    unexpectedOptionalTag,
    unexpectedEnumCase,
    unexpectedCallStatusCode,
    unexpectedCallError,
    unexpectedStaleHandle,
    corePanic,
  };

  explicit CoreInternalError(Case kind, std::string panic_message = {});

  Case kind() const { return kind_; }
  // The case's name, as written into a callback's status.
  std::string_view caseName() const;
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Case kind_;
  std::string description_;
};

}  // namespace orvane::core_api
