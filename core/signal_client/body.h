// Builders that turn the connectivity engine's parameters into negotiations, and the check of
// the "ufrag:pwd" credential text. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/signal_client/proto.h"

namespace orvane::signal_client::body {

using proto::LinkMode;
using proto::Negotiation;
using proto::PostQuantumInfo;
namespace negotiation = proto::negotiation;

class BodyError {
 public:
  enum class Kind {
    Empty,
    InvalidCredential,
    InvalidCandidate,
    UnexpectedBodyType,
    UnknownBodyType,
    InvalidPort,
  };

  static BodyError empty() { return {Kind::Empty, {}, 0}; }
  static BodyError invalid_credential(std::string text) {
    return {Kind::InvalidCredential, std::move(text), 0};
  }
  static BodyError invalid_candidate(std::string text) {
    return {Kind::InvalidCandidate, std::move(text), 0};
  }
  static BodyError unexpected_body_type(negotiation::Kind kind) {
    return {Kind::UnexpectedBodyType, {}, static_cast<std::int64_t>(kind)};
  }
  static BodyError unknown_body_type(std::int32_t kind) {
    return {Kind::UnknownBodyType, {}, kind};
  }
  static BodyError invalid_port(std::uint32_t port) { return {Kind::InvalidPort, {}, port}; }

  Kind kind() const { return kind_; }
  // The rejected text of InvalidCredential and InvalidCandidate, as the caller passed it.
  const std::string& rejected() const { return text_; }
  // The kind of UnexpectedBodyType and UnknownBodyType; the port of InvalidPort.
  std::int64_t number() const { return number_; }

  // Shows the rejected text, which may hold an ICE password: never log it.
  std::string message() const;
  // The rejected text withheld.
  std::string redacted() const;

  friend bool operator==(const BodyError&, const BodyError&) = default;

 private:
  BodyError(Kind kind, std::string text, std::int64_t number)
      : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  std::int64_t number_;
};

struct SessionBodyParams {
  std::string credentials;  // "ufrag:pwd"
  std::uint32_t tunnel_listen_port = 0;
  std::optional<std::string> agent_release;
  std::optional<std::string> relay_url;
  std::vector<std::uint32_t> supported_features;
  std::optional<PostQuantumInfo> post_quantum;
  std::optional<LinkMode> link_mode;
};

// Exactly one ":" with at least one character on each side; nothing is trimmed.
tl::expected<std::string, BodyError> validate_credential_payload(std::string_view text);

// The builders take the parameters by value: the post-quantum material is consumed whether they
// succeed or fail.
tl::expected<Negotiation, BodyError> session_body(negotiation::Kind kind, SessionBodyParams params);
tl::expected<Negotiation, BodyError> offer_body(SessionBodyParams params);
tl::expected<Negotiation, BodyError> answer_body(SessionBodyParams params);
tl::expected<Negotiation, BodyError> candidate_body(std::string_view candidate,
                                                    const std::vector<std::uint32_t>& features);
Negotiation go_idle_body();
Negotiation mode_body(std::optional<LinkMode> link_mode);

// The credentials of a received offer or answer: a view of `content` itself.
tl::expected<std::string_view, BodyError> credential_payload(std::int32_t kind,
                                                             std::string_view content);

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace orvane::signal_client::body
