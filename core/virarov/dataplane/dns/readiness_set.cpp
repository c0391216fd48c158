/*
 * Maps caller keys to descriptors in an epoll set and collects the ready keys without waiting. A
 * key the kernel refuses, or any key when the epoll set itself could not be created, goes to a
 * side list that is reported on each pass, so a failure costs extra polling instead of a missed
 * socket.
 */
#include "core/virarov/dataplane/dns/readiness_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace orvane::virarov::dataplane {

namespace {
std::uint32_t to_epoll(std::uint32_t events) {
  std::uint32_t e = 0;
  if (events & ReadinessSet::kRead) e |= EPOLLIN;
  if (events & ReadinessSet::kWrite) e |= EPOLLOUT;
  return e;
}
}  // namespace

ReadinessSet::ReadinessSet() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadinessSet::~ReadinessSet() {
  if (epfd_ >= 0) ::close(epfd_);
}

bool ReadinessSet::watch(std::uint64_t key, int fd, std::uint32_t events) {
  auto [it, inserted] = watched_.try_emplace(key);
  Watched& w = it->second;
  // An unchanged key costs no system call, so the owner can renew a watch after each poll; a
  // refused key is tried again.
  if (!inserted && w.fd == fd && w.events == events && !w.unwatched) return true;
  epoll_event ev{};
  ev.events = to_epoll(events);
  ev.data.u64 = key;
  bool ok = false;
  if (epfd_ >= 0) {
    if (!inserted && w.fd >= 0 && w.fd != fd && !w.unwatched)
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
    const bool same_fd = !inserted && w.fd == fd && !w.unwatched;
    ok = ::epoll_ctl(epfd_, same_fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  w.fd = fd;
  w.events = events;
  // A refused key is listed once: added when it turns unwatched, erased when the kernel accepts
  // it.
  if (!ok && !w.unwatched) unwatched_.push_back(key);
  if (ok && w.unwatched) std::erase(unwatched_, key);
  w.unwatched = !ok;
  return ok;
}

void ReadinessSet::forget(std::uint64_t key) {
  auto it = watched_.find(key);
  if (it == watched_.end()) return;
  if (it->second.unwatched)
    std::erase(unwatched_, key);
  else if (epfd_ >= 0)
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
}

void ReadinessSet::ready(std::vector<std::uint64_t>& out) {
  out.insert(out.end(), unwatched_.begin(), unwatched_.end());
  if (epfd_ < 0 || watched_.empty()) return;
  // Level-triggered: keys left over from a full batch come round again on the next pass.
  std::array<epoll_event, 256> events;
  // A zero timeout returns at once; on an error n is -1 and the loop adds nothing.
  const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: copy the key out before push_back binds a reference to it.
    const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
    out.push_back(key);
  }
}

}  // namespace orvane::virarov::dataplane
