// An epoll set over the sockets of DNS exchanges, so that a pass over many idle exchanges costs
// one system call instead of one receive per exchange. Its descriptor can itself join a wider
// readiness set (the data-plane loop's).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace orvane::virarov::dataplane {

class ReadinessSet {
 public:
  static constexpr std::uint32_t kRead = 1;
  static constexpr std::uint32_t kWrite = 2;

  ReadinessSet();
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // Watches `fd` for `events` under `key`; a key already watched is moved to the new fd and
  // events. Returns false when the kernel refuses (the owner then polls that key every pass).
  bool watch(std::uint64_t key, int fd, std::uint32_t events);
  // Stops watching `key` (call before its descriptor is closed).
  void forget(std::uint64_t key);
  // Appends the keys whose descriptors are ready, plus every key the kernel refused to watch.
  void ready(std::vector<std::uint64_t>& out);
  int fd() const { return epfd_; }
  std::size_t size() const { return watched_.size(); }

 private:
  struct Watched {
    int fd = -1;
    std::uint32_t events = 0;
    bool unwatched = false;
  };
  int epfd_ = -1;
  std::map<std::uint64_t, Watched> watched_;
  std::vector<std::uint64_t> unwatched_;
};

}  // namespace orvane::virarov::dataplane
