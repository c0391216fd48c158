/*
 * Maps gRPC status codes to their names, finds metadata values by scanning in order, and formats a
 * status as text.
 */
#include "lib/grpc/status.h"

namespace rpc {

std::string_view status_code_name(StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  const int index = static_cast<int>(code);
  // The table holds one name for each code from 0 to 16, so an out-of-range integer cast to
  // StatusCode must be caught before indexing.
  if (index < 0 || index > 16) return "Unknown";
  return kNames[index];
}

const std::string* find_metadata(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Status::to_string() const {
  return "status: " + std::string(status_code_name(code)) + ", message: " + message;
}

}  // namespace rpc
