// A service manager's socket activation, as a test holds it: the channel's listening socket is
// made and kept for the manager's whole life; while no service runs, a connection waiting on it
// starts the program with the socket passed (descriptor 3, LISTEN_FDS=1, LISTEN_PID naming it),
// and the program's notifications (READY=1, STOPPING=1) come back through NOTIFY_SOCKET. A
// program that ends is reaped and the next connection starts the next one, as a unit with
// Accept=no is run. What it started is ended and reaped with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct ServiceManagerOptions {
  // The channel: made here, root's (this user's), of `group`, with `mode`.
  std::filesystem::path socket;
  std::string group;
  mode_t mode = 0660;
  // The service's program (argv[0] an absolute path) and what its environment holds besides the
  // test's own.
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  // Runs in the started process before it executes the program (to enter a namespace), with
  // Child::fork_plain's limits; false aborts the start.
  std::function<bool()> in_child;
  // Where the services' standard output and error go (kept open by the caller); -1 keeps them in
  // a file of the manager's own, which `output` reads.
  int output_fd = -1;
};

class ServiceManager {
 public:
  explicit ServiceManager(ServiceManagerOptions options);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // The service's process while one runs.
  std::optional<pid_t> running() const;
  // How many times the service was started, and how many of its runs ended with status 0.
  std::size_t starts() const { return starts_.load(); }
  std::size_t clean_exits() const { return clean_exits_.load(); }
  // The exit statuses of the runs that ended (128 + signal for a signal), in order.
  std::vector<int> exits() const;
  // Every notification the services sent, in order.
  std::vector<std::string> notifications() const;
  // What every run wrote to its standard output and error (with no `output_fd` given).
  std::string output() const;
  // Waits (at most `limit`) until no service runs; false when one still does.
  bool wait_stopped(std::chrono::milliseconds limit);
  // Waits (at most `limit`) until the services have sent `line` `count` times in all.
  bool wait_notification(const std::string& line, std::size_t count,
                         std::chrono::milliseconds limit);
  // Waits (at most `limit`) until the service has been started `count` times in all.
  bool wait_starts(std::size_t count, std::chrono::milliseconds limit);

 private:
  void run();
  void start_service();
  void reap();
  void take_notifications();

  ServiceManagerOptions options_;
  // A private folder for the notification socket and the output, removed with the manager.
  std::filesystem::path dir_;
  int listen_fd_ = -1;
  int notify_fd_ = -1;
  int output_fd_ = -1;
  int stop_fd_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::optional<pid_t> running_;
  std::vector<int> exits_;
  std::vector<std::string> notifications_;
  std::atomic<std::size_t> starts_{0};
  std::atomic<std::size_t> clean_exits_{0};
  std::thread thread_;
};

}  // namespace support
