/*
 * Holds one path and one handler behind a lock, and calls the handler on the calling thread. A
 * path published before start is only stored; start then delivers it. The census is a separate
 * locked map from interface name to snapshot.
 */
#include "tests/support/host/netmon/memory_netmon.h"

namespace support {

using orvane::host::NetworkPath;

void MemoryPathMonitor::start(Handler handler) {
  std::unique_lock guard(lock_);
  handler_ = std::move(handler);
  auto path = path_;
  // The copy is called after unlocking, so a handler can call back into the monitor without
  // deadlocking.
  auto deliver = handler_;
  guard.unlock();
  deliver(path);
}

void MemoryPathMonitor::cancel() {
  std::lock_guard guard(lock_);
  handler_ = nullptr;
}

void MemoryPathMonitor::publish(NetworkPath path) {
  std::unique_lock guard(lock_);
  if (path == path_) return;
  path_ = path;
  auto deliver = handler_;
  guard.unlock();
  if (deliver) deliver(path);
}

bool MemoryPathMonitor::started() const {
  std::lock_guard guard(lock_);
  return static_cast<bool>(handler_);
}

std::optional<orvane::host::InterfaceSnapshot> MemoryInterfaceCensus::snapshot(
    const std::string& name, orvane::host::LinkKind kind) {
  std::lock_guard guard(lock_);
  auto it = interfaces_.find(name);
  // A known name with another link kind counts as absent.
  if (it == interfaces_.end() || it->second.kind != kind) return std::nullopt;
  return it->second;
}

void MemoryInterfaceCensus::set(orvane::host::InterfaceSnapshot snapshot) {
  std::lock_guard guard(lock_);
  interfaces_[snapshot.name] = std::move(snapshot);
}

void MemoryInterfaceCensus::remove(const std::string& name) {
  std::lock_guard guard(lock_);
  interfaces_.erase(name);
}

}  // namespace support
