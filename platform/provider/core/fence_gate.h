// The decision taken from the installation fence before every start, and the error with which a
// refused start reaches the host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "contract/fence_record.h"

namespace orvane::provider {

class FenceGate {
 public:
  struct Refuse {
    std::string reason;
    friend bool operator==(const Refuse&, const Refuse&) = default;
  };
  struct ConsumeSignedOut {
    contract::FenceRecord record;
    friend bool operator==(const ConsumeSignedOut&, const ConsumeSignedOut&) = default;
  };
  struct ProceedAuthOnly {
    contract::FenceRecord record;
    friend bool operator==(const ProceedAuthOnly&, const ProceedAuthOnly&) = default;
  };
  struct Proceed {
    friend bool operator==(const Proceed&, const Proceed&) = default;
  };
  using Decision = std::variant<Refuse, ConsumeSignedOut, ProceedAuthOnly, Proceed>;

  // `bytes` is the value under "orvane.fence.v1", or none when there is no such data value.
  static Decision decide(std::optional<std::span<const std::uint8_t>> bytes);
};

struct FenceGateError {
  static constexpr std::string_view kDomain = "OrvaneTunnel.FenceGateError";
  static constexpr std::int64_t kCode = 1;
  std::string reason;
  std::string description() const { return "fence gate refused tunnel start: " + reason; }
  friend bool operator==(const FenceGateError&, const FenceGateError&) = default;
};

}  // namespace orvane::provider
