// gRPC status codes, call status and metadata.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc {

enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "PermissionDenied", "Unavailable", ...
std::string_view status_code_name(StatusCode code);

// Request or response metadata, in order. Keys are lower case; the values of keys ending in
// "-bin" are raw bytes (base64 only on the wire).
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value of `key`, or nullptr.
const std::string* find_metadata(const Metadata& metadata, std::string_view key);

struct Status {
  StatusCode code = StatusCode::Ok;
  // The server's "grpc-message" (percent-decoded) or a local description. May carry server
  // text: never log it, log `redacted()`.
  std::string message;
  // Raw "grpc-status-details-bin" (a serialized google.rpc.Status), empty when absent.
  std::string details;
  // The trailers as received, "grpc-status" and friends included.
  Metadata trailers;

  bool ok() const { return code == StatusCode::Ok; }
  static Status make(StatusCode code, std::string message) {
    return {code, std::move(message), {}, {}};
  }
  // "status: <Name>, message: <message>".
  std::string to_string() const;
  // The code's name only.
  std::string redacted() const { return std::string(status_code_name(code)); }
};

}  // namespace rpc
