/*
 * Reduces the kernel's link, address and route facts to one line of text and reports when that
 * text differs from the previous one. A background thread reads the facts, compares, then sleeps
 * in poll until netlink events or an eventfd wake it. Events carry no data into the result; they
 * only prompt a fresh reading, and the eventfd lets the destructor end the thread.
 */
#include "cmd/devnet/uplink_watch.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/netmon/link_facts.h"
#include "host/netmon/rtnetlink.h"

namespace orvane::devnet {
namespace {

// "eth0 198.19.1.2 default" per running physical link, sorted: what the session's sockets use.
std::string describe(const host::LinkFacts& facts) {
  std::vector<std::string> rows;
  for (const auto& link : facts.links) {
    if (!link.running || (link.kind != host::LinkKind::wired && link.kind != host::LinkKind::wifi &&
                          link.kind != host::LinkKind::cellular)) {
      continue;
    }
    std::string row = link.name;
    auto addresses = link.ipv4;
    // Sorted, as are the rows below, so the same facts listed in another order do not read as a
    // change.
    std::sort(addresses.begin(), addresses.end());
    for (const auto& a : addresses) row += " " + a;
    for (const auto& route : facts.default_routes) {
      if (route.family == AF_INET && route.oif == link.index) row += " default";
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : "; ") + r;
  return out;
}

}  // namespace

struct UplinkWatch::State {
  int wake = -1;
  std::thread thread;
};

std::string UplinkWatch::describe_now() {
  auto facts = host::read_link_facts();
  return facts ? describe(*facts) : std::string();
}

UplinkWatch::UplinkWatch(std::function<void(const std::string&)> changed)
    : state_(std::make_unique<State>()) {
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake < 0) return;
  // Subscribed before the first reading, so no change between the two is missed.
  auto events = host::rtnl::Socket::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
  if (!events) return;
  state_->thread = std::thread([wake = state_->wake, events = std::move(*events),
                                changed = std::move(changed)]() mutable {
    auto query = host::rtnl::Socket::open();
    if (!query) return;
    std::optional<std::string> last;
    for (;;) {
      // A failed reading leaves the previous text in place, so the next good reading is compared
      // with the last good one.
      if (auto facts = host::read_link_facts(*query)) {
        auto now = describe(*facts);
        if (last && *last != now) changed(now);
        last = std::move(now);
      }
      pollfd fds[2] = {{wake, POLLIN, 0}, {events.fd(), POLLIN, 0}};
      int n;
      do {
        n = ::poll(fds, 2, -1);
      } while (n < 0 && errno == EINTR);
      if (n < 0 || fds[0].revents != 0) return;
      // An overrun loses events, never the state: it is read again from scratch above.
      (void)events.drain([](const nlmsghdr&) {});
    }
  });
}

// The order matters: the write wakes poll, the join waits out a callback in progress, and only
// then is the descriptor closed, since the thread may be polling it until it ends. The callback
// must not destroy the watch, because the thread would then join itself.
UplinkWatch::~UplinkWatch() {
  if (state_->wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
  }
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->wake >= 0) ::close(state_->wake);
}

}  // namespace orvane::devnet
