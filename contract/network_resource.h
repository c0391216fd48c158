// The routed networks a device can reach, and the tests on IPv4 route text.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

struct DomainInfo {
  std::string domain;
  std::vector<std::string> resolvedIPs;
  bool operator==(const DomainInfo&) const = default;
};

struct NetworkResource {
  enum class Status { active, noPath, inactive };

  std::string name;
  std::string network;
  std::optional<std::string> peer;
  Status status = Status::inactive;
  bool selected = false;
  std::vector<DomainInfo> domains;

  const std::string& id() const { return name; }
  bool operator==(const NetworkResource&) const = default;
};

template <>
struct EnumText<NetworkResource::Status> {
  static constexpr std::array<std::string_view, 3> names{"active", "no-path", "inactive"};
};

namespace IPv4RoutePrefix {
// A canonical dotted-decimal IPv4 address: four pieces, each 0 or 1-255 without leading zeros.
bool isAddress(std::string_view text) noexcept;
// An IPv4 address, "/", and the prefix length "0" exactly.
bool isDefault(std::string_view text) noexcept;
}  // namespace IPv4RoutePrefix

ORVANE_CONTRACT_DECLARE_JSON(DomainInfo)
ORVANE_CONTRACT_DECLARE_JSON(NetworkResource)
ORVANE_CONTRACT_DECLARE_JSON(NetworkResource::Status)

}  // namespace orvane::contract

template <>
struct std::hash<orvane::contract::DomainInfo> {
  std::size_t operator()(const orvane::contract::DomainInfo& info) const noexcept {
    std::hash<std::string> text;
    std::size_t seed = text(info.domain);
    auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    };
    mix(info.resolvedIPs.size());
    for (const auto& ip : info.resolvedIPs) mix(text(ip));
    return seed;
  }
};
