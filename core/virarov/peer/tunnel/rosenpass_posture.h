// The post-quantum posture: how a peer's path depends on a derived pre-shared key.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::virarov::peer::tunnel {

enum class RosenpassPosture : std::uint8_t { Disabled = 0, Permissive = 1, Enabled = 2 };

std::string_view to_string(RosenpassPosture posture) noexcept;

enum class RosenpassPostureError : std::uint8_t { EmptyPskRejected, DerivedPskPathRequired };

std::string_view to_string(RosenpassPostureError error) noexcept;

}  // namespace orvane::virarov::peer::tunnel
