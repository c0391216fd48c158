// The handshake watchdog of a peer on the relay path: a peer is stale when no handshake newer
// than the last reported one (by more than a second) completes within 210 s of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "lib/async/clock.h"

namespace orvane::virarov::peer::tunnel {

struct WgWatcherPolicy {
  static constexpr std::chrono::seconds kStaleAfter{210};

  std::optional<async::WallTime> last_reported;
  bool enabled = false;

  // (the handshake time, the time left before it goes stale), or nullopt when nothing fresh
  // is to be reported.
  std::optional<std::pair<async::WallTime, std::chrono::nanoseconds>> check(
      std::optional<async::WallTime> last, async::WallTime now);
};

// The wall-clock time of the last handshake from the time elapsed since it.
std::optional<async::WallTime> sample_from_time_since(std::optional<std::chrono::nanoseconds> since,
                                                      async::WallTime now);

// The last handshake in milliseconds since the Unix epoch.
std::optional<std::uint64_t> last_handshake_at_millis(std::optional<std::chrono::nanoseconds> since,
                                                      async::WallTime now);

}  // namespace orvane::virarov::peer::tunnel
