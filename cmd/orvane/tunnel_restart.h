// Stopping the tunnel and starting it again with other start options: `up` with a setup key and
// `sign-in` both do it. The stopped provider ends; a start sent before it has gone would reach
// it, or an automatic start could take the tunnel first, so the old provider is awaited and a
// start that did not take is tried again, a few times.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cmd/orvane/cli.h"

namespace orvane::cmd {

// `startOptions` makes the options of each attempt; `took` says whether the settled tunnel is
// the one asked for. The failure's sentence, or nullopt once the tunnel has settled (also when
// the last attempt settled otherwise: the caller reads the state).
std::optional<std::string> restartTunnel(
    CommandSession& s, const std::function<app::VPNManager::EnrolmentStartOptions()>& startOptions,
    const std::function<bool()>& took);

}  // namespace orvane::cmd
