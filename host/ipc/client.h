// The application's end of the channel. Calls from several threads share one connection; each
// waits for the reply with its own id, and whichever caller is reading hands the others theirs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "host/ipc/frame.h"

namespace orvane::host::ipc {

class Client {
 public:
  // Connects, waiting at most `timeout` while the channel's queue is full (TimedOut then), and
  // sends nothing to a channel served by a user other than root or this one: ConnectFailed with
  // user-info "uid" and "pid" of its server and a description that says so.
  static tl::expected<std::unique_ptr<Client>, Error> connect(
      const std::filesystem::path& path,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its reply: the reply frame, the provider's error (an error
  // frame), or the channel's own error (Closed, TimedOut, TooLarge, Protocol, or Full when the
  // provider refused the connection). `timeout` bounds the whole call, the send included.
  tl::expected<Frame, Error> call(std::uint8_t kind, std::string_view payload,
                                  std::chrono::milliseconds timeout);

  // The next event the provider pushed (id 0), waiting at most `timeout`.
  tl::expected<Frame, Error> next_event(std::chrono::milliseconds timeout);

  // The process that serves the channel (its peer credentials when connected), when known.
  std::optional<pid_t> server_pid() const { return server_pid_; }

  // Closes the channel for every caller: each waiting call and event wait ends at once with
  // Closed, and later ones fail the same way.
  void shutdown();

 private:
  explicit Client(int fd) : fd_(fd) {}
  struct Slot {
    std::optional<tl::expected<Frame, Error>> result;
  };
  // Reads what is there (waiting at most until `deadline`) and delivers complete frames.
  // Called by one thread at a time, without `mutex_` held.
  void read_some(std::chrono::steady_clock::time_point deadline);
  void fail_all_locked(const Error& error);
  // The whole frame, or the channel's error; waits for room at most until `deadline`.
  std::optional<Error> send_frame(const std::string& frame,
                                  std::chrono::steady_clock::time_point deadline);
  template <typename Ready>
  tl::expected<Frame, Error> wait(std::chrono::milliseconds timeout, Ready ready);

  int fd_;
  std::optional<pid_t> server_pid_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reading_ = false;
  std::optional<Error> broken_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Slot> pending_;
  std::deque<Frame> events_;
  std::string in_;  // the reader's buffer
};

}  // namespace orvane::host::ipc
