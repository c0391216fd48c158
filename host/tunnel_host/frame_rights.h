// The frames of the provider channel and the right each needs. Every member of the channel's
// group may read and drive the device as it is set up (`member`); what changes the device's stored
// setup is taken only from the users the host names for it (`setup`: root, the provider's own
// user, the owner of its configurations), and a member's request that would change nothing is
// answered without a write. A kind missing from the table is refused, whoever sends it. Each
// application message travels in a `message` frame and is weighed again by the provider's own
// table of message types (platform/provider/message_rights.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orvane::host::tunnel_host {

// Frame kinds of the provider channel.
enum class FrameKind : std::uint8_t {
  start = 1,    // payload: options dictionary; reply: empty
  stop = 2,     // payload: reason name; reply: empty, after the provider's completion
  message = 3,  // payload: flag byte (1 wants a reply) + bytes; reply: flag (1 data) + bytes
  set_configuration = 4,  // payload: provider configuration dictionary; reply: empty
  status = 5,             // reply: status name
  status_changed = 16,    // event: status name
  tunnel_cancelled = 17,  // event: encoded error, or empty
};

enum class Right : std::uint8_t { member, setup };

struct FrameRight {
  FrameKind kind;
  Right right;
};

// Events are sent by the provider only: as requests they are refused like any unknown kind.
inline constexpr std::array<FrameRight, 5> kFrameRights{{
    // A start with options that change the setup (another service, a setup key, a reset) is
    // refused by the provider for a member; a plain start of the device as it is set up is not.
    {FrameKind::start, Right::member},
    // A member's stop that would end another user's sign-in is refused by the provider.
    {FrameKind::stop, Right::member},
    {FrameKind::message, Right::member},
    // A member's copy of the configuration already held is answered without a save.
    {FrameKind::set_configuration, Right::setup},
    {FrameKind::status, Right::member},
}};

constexpr std::optional<Right> frame_right(std::uint8_t kind) {
  for (const auto& entry : kFrameRights) {
    if (static_cast<std::uint8_t>(entry.kind) == kind) return entry.right;
  }
  return std::nullopt;
}

}  // namespace orvane::host::tunnel_host
