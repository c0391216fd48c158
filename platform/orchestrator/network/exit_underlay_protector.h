// Binds the core's sockets to the one physical interface that carries the default path, so they
// never loop into the tunnel, and reports when that interface stops matching the system.
//
// How to call it: make one with make() and the invalidation callback; `co_await
// ensurePrepared(30.0)` before the owner that uses it is created; hand protect(fd) to the socket-
// protection callback (any thread); stop() when the owner goes. An invalidated or stopped
// protector never prepares again: protection continues only on a new one. The callback runs on the
// protector's queue, with no lock held, once per transition out of active.
//
// Linux stand-in: the path comes from rtnetlink (running links with a main-table default route)
// and a socket is "bound" by the protection mark that the tunnel's routing rule passes by.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "host/netmon/link_facts.h"
#include "host/netmon/path_monitor.h"
#include "host/netmon/underlay.h"
#include "lib/async/clock.h"

namespace orvane::provider {

class SerialQueue;

enum class ExitUnderlayPhase { idle, preparing, active, invalidated, stopped };
const char* to_string(ExitUnderlayPhase phase);

using ExitUnderlayLinkKind = host::LinkKind;
using ExitUnderlaySnapshot = host::InterfaceSnapshot;

struct ExitUnderlayInterfaceFact {
  std::string name;
  ExitUnderlayLinkKind kind = ExitUnderlayLinkKind::other;
  friend bool operator==(const ExitUnderlayInterfaceFact&, const ExitUnderlayInterfaceFact&) = default;
};

struct ExitUnderlayPathFacts {
  bool satisfied = false;
  bool usesWifi = false;
  bool usesCellular = false;
  bool usesWired = false;
  std::vector<ExitUnderlayInterfaceFact> interfaces;
  friend bool operator==(const ExitUnderlayPathFacts&, const ExitUnderlayPathFacts&) = default;
};
// For the time-out log lines; "none" when absent.
std::string describe(const std::optional<ExitUnderlayPathFacts>& facts);
ExitUnderlayPathFacts pathFacts(const host::NetworkPath& path);

// The errors' type name and case order are what the operating system sees for a failed start:
// domain "OrvaneTunnel.ExitUnderlayProtectorError", code = case position, text = case name.
enum class ExitUnderlayProtectorError { timeout, stopped, superseded };
const char* to_string(ExitUnderlayProtectorError error);

namespace ExitUnderlaySelection {
struct Candidate {
  std::string name;
  ExitUnderlayLinkKind kind;
};
std::optional<Candidate> choose(const ExitUnderlayPathFacts& facts);
}  // namespace ExitUnderlaySelection

class ExitUnderlayProtector : public std::enable_shared_from_this<ExitUnderlayProtector> {
 public:
  struct Options {
    std::string queueLabel = "exit-underlay";  // host bundle id + ".exit-underlay"
    // A fresh monitor per preparation (excluding other and loopback interfaces).
    std::function<std::unique_ptr<host::PathMonitor>()> makeMonitor;
    std::shared_ptr<host::InterfaceCensus> census;
    // Binds `fd` to the interface; true when it now is.
    std::function<bool(int fd, std::uint32_t index)> bind;
    std::shared_ptr<const async::Clock> clock = async::SystemClock::shared();
  };
  using Result = tl::expected<void, ExitUnderlayProtectorError>;

  // Real monitor (in `netns`), census and socket marking.
  static Options systemOptions(std::string queueLabel, std::string netns = {});
  static std::shared_ptr<ExitUnderlayProtector> make(Options options,
                                                     std::function<void()> onPathInvalidated = {});
  ~ExitUnderlayProtector();

  boost::asio::awaitable<Result> ensurePrepared(double timeoutSeconds);
  // Cancelling the awaiting task stops the protector.
  boost::asio::awaitable<Result> prepare(double timeoutSeconds);
  bool isPrepared() const;
  bool protect(int fd);
  void stop();

  ExitUnderlayPhase phase() const;
  std::optional<ExitUnderlaySnapshot> snapshot() const;
  std::optional<ExitUnderlayPathFacts> lastFacts() const;

  ExitUnderlayProtector(Options options, std::function<void()> onPathInvalidated);

 private:
  void begin(double timeoutSeconds, std::function<void(Result)> resume);
  void startMonitor(std::uint64_t token);
  void scheduleTimeLimit(std::uint64_t token, double timeoutSeconds);
  void handlePath(const host::NetworkPath& path, std::uint64_t token);
  void applyResult(std::optional<ExitUnderlaySnapshot> result, std::uint64_t token);

  Options options_;
  std::function<void()> onPathInvalidated_;
  std::unique_ptr<SerialQueue> monitorQueue_;
  mutable std::mutex snapshotLock_;
  std::uint64_t generation_ = 0;
  ExitUnderlayPhase phase_ = ExitUnderlayPhase::idle;
  std::optional<ExitUnderlaySnapshot> snapshot_;
  std::optional<ExitUnderlayPathFacts> lastFacts_;
  std::function<void(Result)> pendingPrepare_;
  std::shared_ptr<host::PathMonitor> monitor_;
};

}  // namespace orvane::provider
