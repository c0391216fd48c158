// A raw TCP relay peer for tests: each accepted connection runs a script that completes the
// WebSocket upgrade by hand and writes exactly the frames the case needs, byte by byte if it must.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/relay_client/client.h"
#include "tests/support/free_port.h"

namespace orvane::relay_client::testing {

struct Frame {
  std::uint8_t opcode = 0;
  bool fin = true;
  std::vector<std::uint8_t> payload;
};

class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // Reads the upgrade request and answers 101.
  bool upgrade();
  // An unmasked server frame.
  void send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin = true);
  void send_binary(std::span<const std::uint8_t> payload) { send_frame(0x2, payload); }
  void send_raw(std::span<const std::uint8_t> bytes);
  static std::vector<std::uint8_t> encode(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                          bool fin = true);
  // One client frame (unmasked here), or nothing on time-out or close.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads and answers the client's Auth with `instance`.
  bool accept_auth(const std::string& instance = "rel://instance.test");
  // True when the client closed its side within `limit`.
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  bool fill(std::size_t n, std::chrono::milliseconds limit);
  int fd_;
  std::vector<std::uint8_t> buf_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(RawPeer&)>;
  // Listens on 127.0.0.1; runs `script` for every accepted connection, one after another.
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  SocketAddress address() const;
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // When each connection was accepted.
  std::vector<std::chrono::steady_clock::time_point> accept_times();

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A loopback address where nothing listens. Its port stays bound (not listening) while the object
// lives, so no other listener of this or a parallel test can take it meanwhile.
class RefusedPort {
 public:
  SocketAddress address() const;

 private:
  support::RefusedPort held_;
};

// A listener whose backlog is full, so a new connect stays in progress.
class FullBacklog {
 public:
  FullBacklog();
  ~FullBacklog();
  SocketAddress address() const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace orvane::relay_client::testing
