// Error types of the tunnel library.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/virarov/peer/candidates/signal_encoding_error.h"
#include "core/virarov/peer/tunnel/rosenpass_posture.h"
#include "lib/wireguard/error.h"

namespace orvane::virarov::peer::tunnel {

struct WireGuardErrorKind {
  struct NoPacket {
    friend bool operator==(NoPacket, NoPacket) = default;
  };
  // Carries the engine's error code.
  std::variant<wg::Error, NoPacket> kind;

  static WireGuardErrorKind protocol(wg::Error e) { return {e}; }
  static WireGuardErrorKind no_packet() { return {NoPacket{}}; }
  bool is_no_packet() const { return std::holds_alternative<NoPacket>(kind); }
  std::optional<wg::Error> protocol_error() const;
  std::string to_string() const;
  friend bool operator==(const WireGuardErrorKind&, const WireGuardErrorKind&) = default;
};

class Error {
 public:
  struct PathNotReady {
    std::string_view what;  // a static text
  };
  using Kind =
      std::variant<SignalEncodingError, PathNotReady, RosenpassPostureError, WireGuardErrorKind>;

  Error(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: converting, as the library's sum type
  const Kind& kind() const { return kind_; }
  std::string to_string() const;
  // For logs: a credential error's text carries the peer's payload, which may hold a password.
  std::string redacted() const;
  // Errors of this library wrap nothing further.
  const std::exception* source() const { return nullptr; }

 private:
  Kind kind_;
};

}  // namespace orvane::virarov::peer::tunnel
