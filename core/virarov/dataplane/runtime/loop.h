// The data-plane thread "virarov-dataplane": takes packets from the virtual interface's reader,
// datagrams from the shared UDP socket (STUN to the command pump, WireGuard to the peers), relay
// and TURN traffic and DNS answers, and runs the periodic work (WireGuard timers, DNS refresh and
// eviction, TURN refreshes) when its next deadline comes. It waits on the readiness of its
// sources and that deadline, never on a fixed tick, and never blocks on any one of them; a
// reader that ends, or a change on another thread that brings a deadline forward, wakes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/dataplane/runtime/receive.h"
#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/tun/tun_inbound.h"
#include "core/virarov/model/events/error.h"
#include "lib/async/channel.h"

namespace orvane::virarov::dataplane::runtime {

inline constexpr std::size_t kStunChannelCapacity = 256;
inline constexpr std::size_t kTunPacketsPerPass = 64;
inline constexpr std::chrono::milliseconds kTickInterval{100};
// Relay queues are drained on their readiness; this sweep takes datagrams of a peer that was not
// yet known when they arrived.
inline constexpr std::chrono::seconds kRelaySweepInterval{5};
inline constexpr std::chrono::milliseconds kRelayPollInterval{1};
inline constexpr std::string_view kLoopThreadName = "virarov-dataplane";

class DataPlaneLoop {
 public:
  // "failed to spawn data-plane loop" when the thread cannot start; nothing is left running.
  static tl::expected<DataPlaneLoop, model::error::Error> spawn(
      DataPlaneShared shared, tun::unix::TunInboundReceiver inbound,
      std::optional<StunSender> stun);
  DataPlaneLoop(DataPlaneLoop&& other) noexcept = default;
  DataPlaneLoop& operator=(DataPlaneLoop&& other) noexcept;
  DataPlaneLoop(const DataPlaneLoop&) = delete;
  DataPlaneLoop& operator=(const DataPlaneLoop&) = delete;
  // Same as stop.
  ~DataPlaneLoop();

  // Asks the loop to end, wakes it and joins it; waits at most for the pass in progress.
  void stop();
  bool running() const { return thread_.joinable(); }

  struct Control;

 private:
  DataPlaneLoop(std::shared_ptr<Control> control, std::thread thread)
      : control_(std::move(control)), thread_(std::move(thread)) {}
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// The thread body; returns once `stop` is set (checked before every pass).
void data_plane_loop(DataPlaneShared shared, tun::unix::TunInboundReceiver inbound,
                     std::optional<StunSender> stun,
                     std::shared_ptr<DataPlaneLoop::Control> control);

}  // namespace orvane::virarov::dataplane::runtime
