// An ICMP echo client, so the kit needs no ping package: `count` echoes `interval` apart, each
// waited for at most `timeout`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvane::devnet {

struct PingResult {
  int sent = 0;
  int received = 0;
  std::vector<double> rtt_ms;  // of the answered echoes
  std::optional<std::string> error;  // the socket could not be used
};

PingResult ping(const std::string& ipv4, int count, std::chrono::milliseconds interval,
                std::chrono::milliseconds timeout);

}  // namespace orvane::devnet
