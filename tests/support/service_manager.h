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

// The distribution's own service manager (systemd), booted as PID 1 of a machine of its own: new
// PID, mount, UTS, IPC and cgroup namespaces inside a new network namespace, in a sub-cgroup of
// this process's cgroup-v2 one. The machine sees the host's files but for an overlay on /etc (its
// users, groups and units are its own), tmpfs on /run, /tmp, /var/lib, /var/log, /var/cache and
// /var/tmp, a /dev of its own (with /dev/net/tun), and an empty folder of this machine's own on
// /usr/local, where an installation goes as the README installs one. Ending it kills every
// process in it and removes its cgroups; its mounts and namespaces go with its processes.
struct SystemdMachineOptions {
  // Part of the machine's host name and cgroup, for reading what is left on a failure.
  std::string name = "orvane";
  // Folders of the host the machine sees at their own paths even where its own /run, /var or
  // /tmp would cover them (the tree it installs from); outer folders first.
  std::vector<std::filesystem::path> keep;
};

class SystemdMachine {
 public:
  // Why no machine can be booted here (not root, no systemd, no cgroup v2, a tool missing), or
  // nullopt.
  static std::optional<std::string> unavailable_reason();
  // Boots and waits (at most 120 s) until the manager has finished starting up; throws with the
  // manager's output when it could not.
  explicit SystemdMachine(SystemdMachineOptions options = {});
  ~SystemdMachine();
  SystemdMachine(const SystemdMachine&) = delete;
  SystemdMachine& operator=(const SystemdMachine&) = delete;

  struct Result {
    int status = -1;  // 128 + signal for a signal, 137 for a run killed at its limit
    std::string output;
    bool ok() const { return status == 0; }
  };
  // Runs `script` with /bin/sh in the machine, as root or as `user` (with that user's groups as
  // the machine's /etc has them), with a plain environment; killed after `limit`.
  Result run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(60),
             const std::string& user = "root") const;
  // Runs `script` until it exits 0 or `limit` passes; the last run's result.
  Result wait_until(const std::string& script, std::chrono::seconds limit) const;
  // The machine's PID 1 as this process's namespace sees it.
  pid_t pid() const { return pid_; }
  // What the manager's console has shown.
  std::string console() const;
  // The folder bound on the machine's /usr/local.
  const std::filesystem::path& local() const { return local_; }

 private:
  void end();

  std::filesystem::path dir_;
  std::filesystem::path local_;
  std::filesystem::path cgroup_;
  pid_t unshare_ = -1;
  pid_t pid_ = -1;
};

}  // namespace support
