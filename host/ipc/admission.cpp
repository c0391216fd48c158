// Whom a newcomer displaces on a full channel or at its user's share (declared in server.h, beside
// the options it reads).
#include "host/ipc/server.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace orvane::host::ipc {

namespace {

Error full_error(uid_t uid, std::size_t connections) {
  auto e = channel_error(Code::Full);
  e.user_info["uid"] = std::to_string(uid);
  e.user_info["connections"] = std::to_string(connections);
  return e;
}

}  // namespace

Admission admission(const std::vector<Occupant>& occupants, uid_t newcomer,
                    const ServerOptions& options) {
  const auto& users = options.admitted_users;
  auto admitted = [&users](uid_t uid) {
    return std::find(users.begin(), users.end(), uid) != users.end();
  };
  std::map<uid_t, std::size_t> per_user;
  for (const auto& o : occupants) ++per_user[o.uid];
  // The connection idle the longest among those `eligible`, once idle past the limit with
  // nothing in flight (an application's event watcher sends its first request at once, then
  // may wait for events).
  auto idle_longest = [&](auto eligible) -> std::optional<std::uint64_t> {
    const Occupant* best = nullptr;
    for (const auto& o : occupants) {
      if (!eligible(o) || o.in_flight || o.idle < options.idle_limit) continue;
      if (!best || o.idle > best->idle) best = &o;
    }
    return best ? std::optional(best->connection) : std::nullopt;
  };
  const bool full = occupants.size() >= options.max_connections;
  Admission out;
  if (!admitted(newcomer) && per_user[newcomer] >= options.max_per_user) {
    // The user's own connection idle past the limit makes room; otherwise it has its share.
    out.evict = idle_longest([&](const Occupant& o) { return o.uid == newcomer; });
    if (!out.evict) out.refusal = full_error(newcomer, per_user[newcomer]);
  } else if (full && admitted(newcomer)) {
    // Users outside the admitted set first, then the newcomer's own, another admitted user's
    // only when nothing else is there; within each, nothing in flight before a request under
    // way, and the oldest first.
    auto rank = [&](const Occupant& o) {
      const bool other_admitted = o.uid != newcomer && admitted(o.uid);
      return std::make_tuple(other_admitted, o.in_flight, o.uid == newcomer, o.connection);
    };
    const Occupant* best = nullptr;
    for (const auto& o : occupants) {
      if (!best || rank(o) < rank(*best)) best = &o;
    }
    if (best) out.evict = best->connection;
  } else if (full) {
    out.evict = idle_longest([&](const Occupant& o) { return !admitted(o.uid); });
    if (!out.evict) {
      auto busiest = std::max_element(per_user.begin(), per_user.end(),
                                      [](auto& a, auto& b) { return a.second < b.second; });
      out.refusal = full_error(busiest->first, busiest->second);
    }
  }
  return out;
}

}  // namespace orvane::host::ipc
