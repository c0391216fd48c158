/*
 * Filters a host's DNS list for a session and builds sessions through one process-wide,
 * replaceable factory, with the connected session as the fallback when none is installed.
 */
#include "core/client/facade/session_port.h"

#include <algorithm>
#include <mutex>

#include "core/client/facade/connected_session.h"

namespace orvane::facade {
namespace {

std::mutex& factory_lock() {
  static std::mutex lock;
  return lock;
}

SessionFactory& installed_factory() {
  static SessionFactory factory;
  return factory;
}

}  // namespace

std::vector<stun::IpAddress> sanitize_host_dns(const std::vector<stun::IpAddress>& servers) {
  std::vector<stun::IpAddress> kept;
  for (const auto& server : servers) {
    if (kept.size() == kMaxSessionHostDns) break;
    // IPv4 multicast is the range whose top four bits are 1110: a first byte of 239 (0xEF) masks
    // to 0xE0.
    const bool multicast =
        server.is_v4() ? (server.data()[0] & 0xF0) == 0xE0 : server.data()[0] == 0xFF;
    if (server.is_unspecified() || multicast) continue;
    if (std::find(kept.begin(), kept.end(), server) != kept.end()) continue;
    kept.push_back(server);
  }
  return kept;
}

void install_session_factory(SessionFactory factory) {
  std::lock_guard guard(factory_lock());
  installed_factory() = std::move(factory);
}

std::shared_ptr<Session> make_session(SessionInputs inputs) {
  // Copied under the lock but called after its release, so a factory that itself calls back in
  // here does not deadlock on the non-recursive mutex.
  SessionFactory factory;
  {
    std::lock_guard guard(factory_lock());
    factory = installed_factory();
  }
  if (factory) return factory(std::move(inputs));
  return make_connected_session(std::move(inputs));
}

}  // namespace orvane::facade
