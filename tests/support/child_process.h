// Child processes owned by a test: a forked function (for crash tests that kill it at a chosen
// point) or an executed program (a real peer). Either is killed and reaped on destruction, so a
// failed assertion leaves no process behind; a child also dies with the thread that started it
// (PR_SET_PDEATHSIG), so start long-lived peers from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using namespace std::chrono_literals;

struct CommandResult {
  // The exit code, or 128 + the signal number when a signal ended the program.
  int status = -1;
  // Standard output and standard error, interleaved.
  std::string output;
  bool ok() const { return status == 0; }
};

// The full path of `name` found on PATH (and the sbin folders, where root tools live).
std::optional<std::string> find_program(std::string_view name);

// What a file under /proc/PID holds; empty when the process ended before or while it was read
// (the read then fails with ESRCH, which a stream would throw from).
std::string read_proc_file(const std::string& path);

class Child {
 public:
  // Lets a forked body tell the parent how far it got, and wait for the parent's word.
  class Progress {
   public:
    void tick();
    // Blocks until the parent's `go()`; false when the parent closed its end first.
    bool await_go();

   private:
    friend class Child;
    Progress(int fd, int go_fd) : fd_(fd), go_fd_(go_fd) {}
    int fd_;
    int go_fd_;
  };

  // Forks; the child runs `body` and exits with its result (1 when it throws). A forked copy of
  // a process with threads keeps every lock another thread held at the fork (the allocator's
  // among them) held for ever, so in a process that has started threads this refuses
  // (std::logic_error): fork before the threads start (a body may `await_go()` the moment to
  // act), run a program, or use fork_plain.
  static Child fork(std::function<int(Progress&)> body);
  // As fork, in a threaded process too: the body makes only system calls on what the parent
  // prepared (no allocation, no lock, none of our library's code).
  static Child fork_plain(std::function<int(Progress&)> body);
  // Forks and executes `argv` (no shell; argv[0] searched on PATH), its output captured.
  // `in_child` runs in the child first (e.g. to enter a namespace), with fork_plain's limits;
  // false aborts with 127.
  static Child spawn(const std::vector<std::string>& argv, std::function<bool()> in_child = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Blocks (real time, at most `limit`) until the body ticked `count` times in all. False on
  // time-out or when the child ended first.
  bool wait_ticks(std::size_t count, std::chrono::milliseconds limit = 10s);
  std::size_t ticks() const { return ticks_; }
  // Lets a body waiting in `await_go()` go on.
  void go();
  // Waits at most `limit` for the child to end; its status as in CommandResult, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s);
  // True while the child has not ended.
  bool running();
  // SIGKILL, then reap. Harmless when already ended.
  void kill();
  // Sends `sig`, waits at most `grace`, then kills; the final status.
  int stop(int sig, std::chrono::milliseconds grace = 5s);
  // Everything a spawned program wrote so far.
  std::string output() const;

 private:
  Child() = default;
  static Child fork_body(std::function<int(Progress&)> body);
  void reset() noexcept;
  bool reap(int options);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int progress_fd_ = -1;
  int output_fd_ = -1;
  int go_fd_ = -1;
  std::size_t ticks_ = 0;
};

// Runs `argv` to its end and collects its output; a program still running after `limit` is
// killed (status 128 + 9).
CommandResult run_command(const std::vector<std::string>& argv, std::function<bool()> in_child = {},
                          std::chrono::milliseconds limit = 30s);

}  // namespace support
