// Applying the tunnel's network settings on the host: one TUN device, opened at the first apply
// and kept until exit, carries the addresses and MTU; its routes live in the tunnel's own table
// behind a rule that marked (protected) sockets skip, and its resolved routes in a second table
// consulted only after the main table has found no route but its default; DNS goes through the
// resolver file.
// Every apply or clear completes exactly once, within the completion limit, shutdown included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "host/dns/resolv_conf_writer.h"
#include "host/tunnel/network_settings.h"
#include "host/tunnel/protection_mark.h"

namespace orvane::host {

struct TunnelError {
  enum class Kind {
    InvalidSettings,  // nothing was changed
    System,           // a device, netlink or resolver-file step failed
    TimedOut,         // the host did not finish within the completion limit
    ShutDown,         // the tunnel host stopped before the request ran
  };
  Kind kind = Kind::System;
  std::string detail;  // fixed text and an errno name; never input
  std::string message() const;
};

class TunnelSettingsApplier {
 public:
  using Completion = std::function<void(std::optional<TunnelError>)>;
  virtual ~TunnelSettingsApplier() = default;
  // Applies `settings`, or clears every setting when none; `done` runs exactly once, on a host
  // thread, with the error or none.
  virtual void apply(std::optional<NetworkSettings> settings, Completion done) = 0;
  // The TUN device's descriptor (owned here; callers duplicate it), once the first apply opened
  // it.
  virtual std::optional<int> descriptor() const = 0;
};

// Checks what apply would do, without touching anything; the InvalidSettings error if any part
// cannot be carried out.
tl::expected<void, TunnelError> validate(const NetworkSettings& settings);

class LinuxTunnel final : public TunnelSettingsApplier {
 public:
  struct Options {
    // A kernel name pattern ("orvane%d") or an exact name.
    std::string ifname = "orvane%d";
    // The network namespace the device and its routes live in (empty: the process's own).
    std::string netns;
    std::uint32_t mark = kProtectionMark;
    std::uint32_t table = kTunnelTable;
    std::uint32_t rule_priority = kTunnelRulePriority;
    std::uint32_t resolved_table = kResolvedTable;
    std::uint32_t resolved_rule_priority = kResolvedRulePriority;
    std::chrono::milliseconds completion_limit = std::chrono::seconds(10);
    // The resolver file and its saved copy; a null writer leaves DNS alone.
    std::shared_ptr<TunnelDnsWriter> dns;
  };

  // Starts the host thread; a marked resolver file left by a crash is restored first.
  static tl::expected<std::unique_ptr<LinuxTunnel>, TunnelError> create(Options options);
  // Undoes what a process killed outright left of a tunnel with these options: the resolver
  // file is restored and the routing rules removed (the device and its routes went with the
  // process); the number of rules removed. Only the process that owns the tunnel's settings may
  // call it, or one that holds the provider's lock while none runs.
  static tl::expected<int, TunnelError> clean_up_leftovers(const Options& options);
  // Clears the settings now, waiting at most `limit`: for a process about to end without
  // running destructors. False when the clear failed or did not finish in time.
  bool clear_now(std::chrono::milliseconds limit);
  // Completes what is queued with ShutDown, clears the settings and closes the device.
  ~LinuxTunnel() override;
  LinuxTunnel(const LinuxTunnel&) = delete;
  LinuxTunnel& operator=(const LinuxTunnel&) = delete;

  void apply(std::optional<NetworkSettings> settings, Completion done) override;
  std::optional<int> descriptor() const override;
  // The device's name once opened.
  std::optional<std::string> interface_name() const;

 private:
  struct Request;
  struct Applied;
  explicit LinuxTunnel(Options options);
  void run();
  void watch();
  std::optional<TunnelError> execute(const std::optional<NetworkSettings>& settings);

  Options options_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::deque<std::shared_ptr<Request>> running_;  // started, watched for the limit
  bool stopping_ = false;
  int tun_fd_ = -1;
  std::string tun_name_;
  std::unique_ptr<Applied> applied_;
  std::thread host_thread_;
  std::thread watchdog_;
};

}  // namespace orvane::host
