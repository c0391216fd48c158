#include "cmd/orvane/tunnel_restart.h"

#include <thread>

namespace orvane::cmd {

namespace {

using namespace std::chrono_literals;

// A start refused for a reason another attempt cannot change.
bool final(const app::AppError& error) {
  const auto* platform = std::get_if<app::PlatformError>(&error);
  if (platform == nullptr) return true;
  if (platform->domain == host::ipc::kDomain) return false;
  auto reason = platform->user_info.find("reason");
  return reason == platform->user_info.end() ||
         (reason->second != "launchFailed" && reason->second != "notListening");
}

}  // namespace

std::optional<std::string> restartTunnel(
    CommandSession& s, const std::function<app::VPNManager::EnrolmentStartOptions()>& startOptions,
    const std::function<bool()>& took) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kAttempts;
    const bool wasRunning = !std::holds_alternative<contract::TunnelState::Disconnected>(
        s.manager().osTunnelState().value());
    auto stopped = s.run(s.manager().stopFirstIfNeeded());
    if (!stopped) return explain(s, stopped.error());
    // A provider whose tunnel ran ends once stopped; one kept idle stays, and is used as it is.
    if (wasRunning)
      (void)s.service().wait_provider_gone(std::min<std::chrono::milliseconds>(
          3s, std::chrono::duration_cast<std::chrono::milliseconds>(
                  s.deadline() - std::chrono::steady_clock::now())));
    s.checkDeadline();
    auto started = s.run(s.manager().startEnrolmentTunnel(startOptions()));
    if (!started && (last || final(started.error()))) return explain(s, started.error());
    if (started) {
      auto settled = s.run(s.manager().waitForOSSettled(app::TunnelStartTiming::appSettleTimeout));
      if (!settled) return explain(s, settled.error());
      if (last || took()) return std::nullopt;
    }
    s.checkDeadline();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(500 * attempt), s.deadline() - std::chrono::steady_clock::now()));
  }
}

}  // namespace orvane::cmd
