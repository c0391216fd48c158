// Errors of the candidate and credential text forms exchanged with peers.
#pragma once

#include <string>
#include <utility>

namespace orvane::virarov::peer::tunnel {

class SignalEncodingError {
 public:
  enum class Kind {
    InvalidCredential,
    EmptyCredentialField,
    CredentialFieldHasColon,
    InvalidCandidate
  };

  static SignalEncodingError invalid_credential(std::string input) {
    return {Kind::InvalidCredential, std::move(input)};
  }
  static SignalEncodingError empty_credential_field() { return {Kind::EmptyCredentialField, {}}; }
  static SignalEncodingError credential_field_has_colon() {
    return {Kind::CredentialFieldHasColon, {}};
  }
  static SignalEncodingError invalid_candidate(std::string message) {
    return {Kind::InvalidCandidate, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // What the variant carries: the input text or the candidate message.
  const std::string& detail() const { return detail_; }
  std::string text() const;
  // For logs: a credential payload may hold a password, so the carried text is withheld.
  std::string redacted() const;

  friend bool operator==(const SignalEncodingError&, const SignalEncodingError&) = default;

 private:
  SignalEncodingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace orvane::virarov::peer::tunnel
