// A seeded impairment forwarder: carries datagrams or frames between two descriptors, dropping
// a share of them and holding the rest for a delay, each direction on its own schedule. On two
// AF_PACKET sockets it joins two interfaces like a cable with loss and latency, in place of the
// kernel's netem. The same seed gives the same drops, so a test can know which packets die.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace impair {

struct Settings {
  double loss = 0.0;  // 0..1
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // added uniformly in [0, jitter]; order is kept
  std::uint64_t seed = 1;
};

// The per-packet decisions of one direction: dropped, or released at a time never before the
// previous packet's release (no reordering).
class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Schedule(const Settings& settings);
  // When `arrival`'s packet leaves, or nothing when it is dropped.
  std::optional<Clock::time_point> admit(Clock::time_point arrival);

 private:
  Settings settings_;
  std::mt19937_64 random_;
  Clock::time_point last_release_{};
};

struct Stats {
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;
  std::uint64_t overflowed = 0;  // dropped because too much was held
  std::uint64_t oversized = 0;   // dropped because larger than kMaxFrame
};

// Forwards between `a` and `b` on its own thread until destroyed. It owns neither descriptor.
class Forwarder {
 public:
  Forwarder(int a, int b, Settings a_to_b, Settings b_to_a);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  Stats a_to_b() const;
  Stats b_to_a() const;

  // At most this many packets are held per direction; more are dropped (and counted).
  static constexpr std::size_t kMaxHeld = 4096;
  // Largest datagram or frame carried (with its virtio header); larger ones are dropped.
  static constexpr std::size_t kMaxFrame = 256 * 1024;

 private:
  void run();
  int a_;
  int b_;
  int wake_[2] = {-1, -1};
  Settings settings_[2];
  mutable std::mutex lock_;
  Stats stats_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A raw AF_PACKET socket bound to `ifname` in the calling thread's network namespace, receiving
// every frame (promiscuous) but the ones this socket sent, each behind a virtio header that a
// send on another such socket takes back. Throws std::runtime_error.
int open_packet_socket(const std::string& ifname);

}  // namespace impair
