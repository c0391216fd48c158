// Errors of protected sockets and connection attempts.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "core/grpc_transport/socket_protector.h"

namespace orvane::grpc_transport {

// An I/O error: an operating-system code, or one made here with its own text.
struct IoError {
  std::error_code code;
  std::string text;  // empty: the code's own message

  static IoError from(std::error_code code) { return {code, {}}; }
  static IoError other(std::string text) {
    return {std::make_error_code(std::errc::io_error), std::move(text)};
  }
  static IoError timed_out(std::string text) {
    return {std::make_error_code(std::errc::timed_out), std::move(text)};
  }
  static IoError permission_denied(std::string text) {
    return {std::make_error_code(std::errc::permission_denied), std::move(text)};
  }
  std::string message() const { return text.empty() ? code.message() : text; }
};

// The failure of one connection attempt.
using AttemptError = std::variant<IoError, ProtectError>;

struct ConnectorError {
  enum class Kind { MissingHost, Resolve, NoAddresses, Protect, Connect };
  Kind kind = Kind::MissingHost;
  std::string host;  // normalised: an IPv6 literal without brackets
  std::uint16_t port = 0;
  IoError source;        // Resolve, Connect
  ProtectError protect;  // Protect

  // May name the endpoint: log `redacted()` instead.
  std::string message() const;
  std::string redacted() const;
};

}  // namespace orvane::grpc_transport
