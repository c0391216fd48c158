// A remote peer's inbound datagrams on their way from the relay worker to the data plane: at most
// 100 waiting, and nothing kept while paused or closed. Overload drops the newest arrival.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "core/relay_client/inbound_readiness.h"
#include "lib/async/named_mutex.h"

namespace orvane::relay_client {

enum class InboundRecvError { Timeout, Disconnected };

class PeerInboundQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  // `readiness`, when given, is signalled after each queued datagram.
  explicit PeerInboundQueue(std::shared_ptr<InboundReadiness> readiness = nullptr);
  PeerInboundQueue(const PeerInboundQueue&) = delete;
  PeerInboundQueue& operator=(const PeerInboundQueue&) = delete;

  void push(std::vector<std::uint8_t> payload);
  std::optional<std::vector<std::uint8_t>> try_recv();
  tl::expected<std::vector<std::uint8_t>, InboundRecvError> recv_timeout(
      std::chrono::steady_clock::duration timeout);
  void set_paused(bool paused);
  bool paused();
  void close();
  bool closed();
  std::size_t capacity() const { return kCapacity; }

 private:
  struct Frames {
    std::array<std::vector<std::uint8_t>, kCapacity> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    bool paused = false;
    bool closed = false;
    void clear() {
      for (std::size_t i = 0; i < count; ++i) slots[(head + i) % kCapacity] = {};
      head = 0;
      count = 0;
    }
  };

  // The one-slot wake-up: offers coalesce into one pending token.
  void notify();

  async::Mutex<Frames> frames_{"queue lock"};
  async::NamedMutex notify_lock_{"notify lock"};
  std::mutex signal_mutex_;
  std::condition_variable signal_cv_;
  bool signal_pending_ = false;
  const std::shared_ptr<InboundReadiness> readiness_;
};

}  // namespace orvane::relay_client
