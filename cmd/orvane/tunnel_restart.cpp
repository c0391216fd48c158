#include "cmd/orvane/tunnel_restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "host/ipc/client.h"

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

// Whether a provider stopped now would be followed by another for this user: root and a user
// who may make the channel launch one; anyone else only where a service manager holds the channel
// (its server is then no provider process) and starts the next.
bool nextProviderFollows(CommandSession& s) {
  const auto folder = s.service().socket().parent_path();
  if (::geteuid() == 0 || ::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  auto client = host::ipc::Client::connect(s.service().socket());
  if (!client || !(*client)->server_pid()) return false;
  const auto pid = *(*client)->server_pid();
  char name[32] = {};
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  return n > 0 && !std::string_view(name, static_cast<std::size_t>(n)).starts_with("orvane-provid");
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
    // The tunnel is not stopped for a start that could not follow: it stays as it is.
    if (attempt == 1 && wasRunning && !nextProviderFollows(s)) {
      return "this command starts the provider again, and none would start: as user " +
             std::to_string(::geteuid()) + " you may not start one (the folder " +
             s.service().socket().parent_path().string() +
             " is root's) and no service manager holds the channel. The tunnel was left running; "
             "ask root to run it, or to install the provider's service units";
    }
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
