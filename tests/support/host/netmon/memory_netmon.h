// In-memory path monitor and interface census: the test publishes paths and sets what each
// interface looks like now.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "host/netmon/path_monitor.h"
#include "host/netmon/underlay.h"

namespace support {

class MemoryPathMonitor final : public orvane::host::PathMonitor {
 public:
  explicit MemoryPathMonitor(orvane::host::NetworkPath initial = {}) : path_(std::move(initial)) {}
  // Delivers the current path at once, on the caller's thread.
  void start(Handler handler) override;
  void cancel() override;
  // Delivers `path` when started and different from the last one, as the real monitor does.
  void publish(orvane::host::NetworkPath path);
  bool started() const;

 private:
  mutable std::mutex lock_;
  Handler handler_;
  orvane::host::NetworkPath path_;
};

class MemoryInterfaceCensus final : public orvane::host::InterfaceCensus {
 public:
  std::optional<orvane::host::InterfaceSnapshot> snapshot(const std::string& name,
                                                          orvane::host::LinkKind kind) override;
  void set(orvane::host::InterfaceSnapshot snapshot);
  void remove(const std::string& name);

 private:
  std::mutex lock_;
  std::map<std::string, orvane::host::InterfaceSnapshot> interfaces_;
};

}  // namespace support
