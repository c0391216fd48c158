// Watches the host's DNS state for one owner and reports a numbered revision once a new server
// list has settled (seen unchanged, under the same path and network, by two samples at least
// 0.5 s apart); the owner then calls apply() with the operation that pushes the list into the
// core, and the controller pushes only if a fresh sample still agrees.
//
// How to call it: one controller per owner ("HostDNS" for the datapath, "AuthHostDNS" for the
// sign-in owner). start(session, true, handler) begins watching; the handler runs on the
// controller's queue and must only hand the update on (never call the controller back
// synchronously). apply(update, push) from the owner's context; didApplyTunnelSettings whenever
// the tunnel's settings were applied; serversForConstruction() while building a core client;
// stop() when the session ends. All state lives on the controller's serial queue; start, stop,
// apply and serversForConstruction run synchronously on it. Servers are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <tl/expected.hpp>

#include "host/netmon/path_monitor.h"
#include "lib/async/clock.h"
#include "platform/orchestrator/network/host_dns_policy.h"

namespace orvane::provider {

class SerialQueue;

struct HostDNSUpdateState {
  std::uint64_t revision = 0;
  std::optional<std::vector<std::string>> candidate;
  std::optional<std::string> pathKey;
  double since = 0;  // seconds of uptime
  std::optional<std::vector<std::string>> applied;
  // The revision to announce, if this observation settles a new list.
  std::optional<std::uint64_t> observe(const std::optional<std::vector<std::string>>& candidate,
                                       const std::string& key, double now);
};

namespace HostDNSLogSummary {
std::string make(const std::string& event, std::size_t count, std::optional<std::uint64_t> revision);
}

class HostDNSController : public std::enable_shared_from_this<HostDNSController> {
 public:
  struct Update {
    std::string session;
    std::uint64_t revision = 0;
    friend bool operator==(const Update&, const Update&) = default;
  };
  using Handler = std::function<void(Update)>;
  // A push into the core; an error text when it failed.
  using Push = std::function<tl::expected<void, std::string>(const std::vector<std::string>&)>;

  struct Options {
    std::string category = "HostDNS";
    std::string queueLabel = "host-dns";  // host bundle id + ".host-dns"
    std::function<HostDNSResolverSnapshot()> read;
    std::function<std::unique_ptr<host::PathMonitor>()> makeMonitor;
    std::shared_ptr<const async::Clock> clock = async::SystemClock::shared();
  };

  static std::shared_ptr<HostDNSController> make(Options options);
  explicit HostDNSController(Options options);
  ~HostDNSController();

  void start(const std::string& session, bool observeNetwork, Handler handler);
  void stop();
  void apply(const Update& update, const Push& push);
  void didApplyTunnelSettings(std::vector<std::string> dns, const std::string& session);
  tl::expected<std::vector<std::string>, HostDNSError> serversForConstruction();

  // For tests: the state as the queue holds it.
  HostDNSUpdateState state();
  std::optional<std::string> lastFailure();

 private:
  void cancel();
  void onPath(const host::NetworkPath& path, const std::string& session);
  void onTimer(std::uint64_t timerToken, const std::string& session);
  void sample(double now);
  void scheduleNextSample();
  void record(const std::string& line);
  void recordFailure(const std::string& event, std::optional<HostDNSError> error);
  double uptime() const;

  Options options_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<SerialQueue> queue_;
  // Queue-only state.
  std::shared_ptr<host::PathMonitor> monitor_;
  bool timer_ = false;
  std::uint64_t timerToken_ = 0;
  std::optional<std::string> session_;
  Handler handler_;
  std::vector<std::string> tunnelDNS_;
  std::string pathKey_ = "pending";
  std::optional<bool> pathReady_;
  HostDNSUpdateState state_;
  std::optional<std::string> lastFailure_;
};

}  // namespace orvane::provider
