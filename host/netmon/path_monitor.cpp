/*
 * A thread of its own turns kernel change events into network paths. It subscribes, reads the
 * facts, computes a path, hands it over if it differs from the last one, then sleeps until an
 * event or a wake-up. Events serve only as a signal: their content is discarded and the facts are
 * read afresh. start and cancel share the thread and its wake descriptor under a lock, and start
 * cancels any earlier run first.
 */
#include "host/netmon/path_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/async/thread_name.h"

namespace orvane::host {

const char* to_string(NetworkPath::Status status) {
  return status == NetworkPath::Status::satisfied ? "satisfied" : "unsatisfied";
}

NetworkPath compute_path(const LinkFacts& facts, const std::vector<LinkKind>& excluded) {
  auto routes = facts.default_routes;
  // Lower priority values come first, then lower link indexes: priorities 600 on link 2 and 100 on
  // link 3 put link 3 first. Routes equal in both keep their dump order.
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.oif < b.oif;
  });
  NetworkPath path;
  for (const auto& route : routes) {
    const LinkFact* link = facts.find(route.oif);
    if (link == nullptr || !link->running) continue;
    if (std::find(excluded.begin(), excluded.end(), link->kind) != excluded.end()) continue;
    PathInterface entry{link->name, link->kind};
    // A link with both an IPv4 and an IPv6 default route would otherwise be listed twice; its
    // better route sets its place.
    if (std::find(path.interfaces.begin(), path.interfaces.end(), entry) != path.interfaces.end())
      continue;
    path.interfaces.push_back(entry);
    path.uses_wifi |= link->kind == LinkKind::wifi;
    path.uses_cellular |= link->kind == LinkKind::cellular;
    path.uses_wired |= link->kind == LinkKind::wired;
  }
  if (!path.interfaces.empty()) {
    path.status = NetworkPath::Status::satisfied;
    path.supports_dns = true;
  }
  return path;
}

std::optional<PathInterface> choose_underlay(const NetworkPath& path) {
  if (path.status != NetworkPath::Status::satisfied) return std::nullopt;
  std::vector<LinkKind> used;
  if (path.uses_wifi) used.push_back(LinkKind::wifi);
  if (path.uses_cellular) used.push_back(LinkKind::cellular);
  if (path.uses_wired) used.push_back(LinkKind::wired);
  // Only the three physical kinds are counted. Wifi plus a tunnel of kind other still gives the
  // wifi link, wifi plus wired gives none, and a tunnel alone gives none because the list is
  // empty.
  if (used.size() != 1) return std::nullopt;
  std::optional<PathInterface> chosen;
  for (const auto& entry : path.interfaces) {
    if (entry.kind != used.front() || entry.name.empty()) continue;
    if (chosen && chosen->name != entry.name) return std::nullopt;
    chosen = entry;
  }
  return chosen;
}

tl::expected<void, int> enter_network_namespace(const std::string& name) {
  if (name.empty()) return {};
  // The name becomes one component under /run/netns. An embedded NUL is refused because c_str()
  // would end the path there and open a different name.
  if (name.size() > 255 || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return tl::unexpected(EINVAL);
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno);
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(err);
  return {};
}

RtnlPathMonitor::RtnlPathMonitor(Options options) : options_(std::move(options)) {}

RtnlPathMonitor::~RtnlPathMonitor() { cancel(); }

void RtnlPathMonitor::start(Handler handler) {
  cancel();
  std::lock_guard guard(lock_);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a wake descriptor the thread could not be stopped, so none is started and the handler
  // is not called.
  if (wake_fd_ < 0) return;
  // The thread gets its wake descriptor now: a cancel that comes before the thread first runs
  // has already taken wake_fd_, and a thread reading it then would never be woken.
  thread_ = std::thread([this, wake = wake_fd_, handler = std::move(handler)] { run(wake, handler); });
}

void RtnlPathMonitor::cancel() {
  std::thread thread;
  int fd = -1;
  {
    // Both members are taken under the lock but the join happens outside it. A second cancel finds
    // an empty thread and -1, and does nothing.
    std::lock_guard guard(lock_);
    thread = std::move(thread_);
    fd = std::exchange(wake_fd_, -1);
  }
  if (fd >= 0) {
    // The thread doesn't read the eventfd, so it stays readable: a wake-up written before the
    // thread reaches poll still ends it there.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  if (thread.joinable()) thread.join();
  // Closed only after the join, since the thread may still be polling it and the number could be
  // reused by another descriptor.
  if (fd >= 0) ::close(fd);
}

void RtnlPathMonitor::run(int wake, Handler handler) {
  async::set_thread_name("orvane-path-monitor");
  // setns moves only the calling thread. It must come before the sockets are opened, as a socket
  // stays in the namespace it was created in.
  if (!enter_network_namespace(options_.netns)) return;
  auto events = rtnl::Socket::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                   RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  // Dumps get their own socket so that their replies do not mix with the subscribed events.
  auto query = rtnl::Socket::open();
  if (!events || !query) return;
  std::optional<NetworkPath> last;
  // Subscribed before the first read, so no change between the two is missed.
  for (;;) {
    // A failed read leaves `last` as it was and reports nothing; the next event brings another
    // try.
    if (auto facts = read_link_facts(*query)) {
      auto path = compute_path(*facts, options_.excluded);
      if (!last || *last != path) {
        last = path;
        handler(path);
      }
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {events->fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return;
    }
    // Checked before the events, so a cancel wins over pending changes.
    if (fds[0].revents != 0) return;
    // Coalesce a burst: everything waiting is one change.
    if (!events->drain([](const nlmsghdr&) {})) {
      // An overrun loses events, never the path: re-read it from scratch below.
    }
  }
}

}  // namespace orvane::host
