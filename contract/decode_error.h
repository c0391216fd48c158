// The one error of every decoder of the provider-message channel. It names the kind of fault
// and the coding path of fixed member names, never any of the input: a request can carry a
// pre-shared key, a second-factor code or a credential.
#pragma once

#include <string>
#include <string_view>

namespace orvane::contract {

struct DecodeError {
  enum class Kind {
    missingMember,  // a required member is absent
    nullValue,      // a required member is JSON null
    typeMismatch,   // a member holds another JSON type than the one wanted
    dataCorrupted,  // the value has the right type but is not acceptable
  };

  Kind kind = Kind::dataCorrupted;
  // Dotted coding path of member names and array indices, e.g. "transition.status.terminal".
  std::string path;
  // A fixed English text naming the rule that failed; empty for the plain kinds.
  std::string description;

  // The last member name of the path, or "" when the fault is at the top level.
  std::string member() const;
  // Fixed text: kind, path and description. Carries no input.
  std::string message() const;
  // For logs: kind and member only.
  std::string redacted() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::string_view kindText(DecodeError::Kind kind);

}  // namespace orvane::contract
