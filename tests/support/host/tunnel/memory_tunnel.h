// An in-memory tunnel host: records every apply and clear, completes each at once or when the
// test releases it, and hands out one end of a socketpair as the device descriptor.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "host/tunnel/tunnel_settings.h"

namespace support {

class MemoryTunnel final : public orvane::host::TunnelSettingsApplier {
 public:
  MemoryTunnel() = default;
  ~MemoryTunnel() override;
  MemoryTunnel(const MemoryTunnel&) = delete;
  MemoryTunnel& operator=(const MemoryTunnel&) = delete;

  void apply(std::optional<orvane::host::NetworkSettings> settings, Completion done) override;
  std::optional<int> descriptor() const override;

  // From now on completions wait for complete_held(); with `error`, they fail with it.
  void hold();
  // Completes every held request (with `error` when given), in order.
  void complete_held(std::optional<orvane::host::TunnelError> error = std::nullopt);
  // Every apply (settings) and clear (none) in order.
  std::vector<std::optional<orvane::host::NetworkSettings>> history() const;
  // The settings in effect, none after a clear.
  std::optional<orvane::host::NetworkSettings> current() const;
  // The test's end of the packet socketpair, or -1 before the first apply.
  int peer_fd() const;

 private:
  mutable std::mutex lock_;
  bool held_ = false;
  std::vector<std::pair<std::optional<orvane::host::NetworkSettings>, Completion>> waiting_;
  std::vector<std::optional<orvane::host::NetworkSettings>> history_;
  std::optional<orvane::host::NetworkSettings> current_;
  int fds_[2] = {-1, -1};
};

}  // namespace support
