// The host's socket-protection hook: every outbound socket of the network clients passes it
// before its first packet, so the host can keep it outside the tunnel the core builds.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace orvane::grpc_transport {

// The hook's refusal. Displays as the message alone.
struct ProtectError {
  std::string message;
};

class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // Called once per socket, before it connects, from any runtime thread and possibly
  // concurrently. The descriptor stays the caller's: never close or keep it. Must return promptly.
  virtual tl::expected<void, ProtectError> protect(int descriptor) = 0;
};

using SharedProtector = std::shared_ptr<SocketProtector>;

}  // namespace orvane::grpc_transport
