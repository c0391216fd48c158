// Every message type the provider takes on its channel, and the right it needs: `member` (any
// member of the channel's group: reads, the member's own sign-in and second factor) or `setup`
// (root, the provider's own user, the configurations' owner). A type missing from the table is
// refused before anything handles it. A member's `setup` request is refused in the words of the
// setup refusal, unless its type answers a request that would change nothing (the preferences,
// selection or level already in force) with what is in force and without a write. The frames
// these messages travel in have their own table (host/tunnel_host/frame_rights.h).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "host/tunnel_host/frame_rights.h"

namespace orvane::provider {

using host::tunnel_host::Right;

struct MessageRight {
  std::string_view type;  // the request's "type" as it travels
  Right right;
  // For `setup`: what the request would do, as the refusal names it ("may <change>").
  std::string_view change = {};
  // For `setup`: a member's request that would change nothing is answered without a write.
  bool answersUnchanged = false;
};

std::span<const MessageRight> messageRights();
const MessageRight* messageRight(std::string_view type);

}  // namespace orvane::provider
