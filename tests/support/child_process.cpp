/*
 * Runs test children, either a function in a forked copy or a program with its output captured,
 * and makes sure they end. A Child owns the pid and its descriptors: a forked body reports ticks
 * through a pipe and waits for a go through a socket, while a spawned program writes to a memory
 * file. Every wait ends in reap(), which stores the exit status once; after that the pid is not
 * signalled again, since the system may give it to another process. Destroying or overwriting a
 * Child kills what still runs.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137.
int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The threads of this process now (0 when they cannot be counted). Sanitizers' runtimes may
// start their own before any test code: those present at load are not counted as the test's.
std::size_t thread_count() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}
// Set while the program loads, as the baseline for Child::fork's check.
const std::size_t kThreadsAtStart = thread_count();

// In a forked child: dies with the test process, so that a crashed test leaves nothing running.
void tie_to_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; the changed parent pid
  // gives that away.
  if (::getppid() != parent) ::_exit(127);
}

}  // namespace

// A name with a slash is taken as a path and not searched for. Otherwise PATH comes first and the
// sbin directories last, since an ordinary user's PATH often lacks them.
std::optional<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string dirs = std::string(env ? env : "/usr/bin:/bin") + ":/usr/sbin:/sbin:/usr/local/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

void Child::Progress::tick() {
  const char byte = 1;
  while (::write(fd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Blocks until the parent's go() sends a byte. False means the socket closed without one, so the
// body should not carry on as if told to.
bool Child::Progress::await_go() {
  char byte = 0;
  ssize_t n;
  while ((n = ::read(go_fd_, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void Child::go() {
  const char byte = 1;
  if (go_fd_ < 0) return;
  while (::send(go_fd_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// More threads than at load means the test started some. A count of 0, when /proc cannot be read,
// lets the fork through.
Child Child::fork(std::function<int(Progress&)> body) {
  if (thread_count() > kThreadsAtStart) {
    throw std::logic_error(
        "Child::fork in a process that has started threads: the copy would keep their locks; "
        "fork before they start, run a program, or use Child::fork_plain");
  }
  return fork_body(std::move(body));
}

Child Child::fork_plain(std::function<int(Progress&)> body) {
  return fork_body(std::move(body));
}

// Each side closes the ends it does not use: with the parent's copy of the write end gone, the
// child's exit shows as end of file in wait_ticks. Only the parent's read end is non-blocking, so
// a child that fills the pipe waits for it to be read.
Child Child::fork_body(std::function<int(Progress&)> body) {
  int fds[2];
  int go[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  // A socket, not a pipe: a word to a child that has ended must not raise SIGPIPE here.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    fail("socketpair");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    tie_to_parent(parent);
    ::close(fds[0]);
    ::close(go[1]);
    Progress progress(fds[1], go[0]);
    // The child leaves by _exit whatever the body does, so it never unwinds into the test's own
    // frames, where destructors would remove directories the parent still uses. An exception
    // becomes exit code 1.
    int rc = 1;
    try {
      rc = body(progress);
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }
  ::close(fds[1]);
  ::close(go[0]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  Child child;
  child.pid_ = pid;
  child.progress_fd_ = fds[0];
  child.go_fd_ = go[1];
  return child;
}

Child Child::spawn(const std::vector<std::string>& argv, std::function<bool()> in_child) {
  if (argv.empty()) throw std::invalid_argument("spawn needs a program");
  // A memory file takes output without a reader, where a full pipe would stall the program. The
  // close-on-exec flag stays on this descriptor; the copies dup2 makes on 1 and 2 survive the
  // exec.
  const int output = ::memfd_create("child-output", MFD_CLOEXEC);
  if (output < 0) fail("memfd_create");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(output);
    fail("fork");
  }
  if (pid == 0) {
    tie_to_parent(parent);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    if (in_child && !in_child()) ::_exit(127);
    ::execvp(args[0], args.data());
    // Reached only if execvp failed. The message goes to descriptor 2, so it appears in output(),
    // and 127 is the shell's code for a command not found.
    write_all(2, "cannot execute ");
    write_all(2, argv[0]);
    write_all(2, ": ");
    write_all(2, std::strerror(errno));
    write_all(2, "\n");
    ::_exit(127);
  }
  Child child;
  child.pid_ = pid;
  child.output_fd_ = output;
  return child;
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes
// descriptors now owned here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      progress_fd_(std::exchange(other.progress_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      go_fd_(std::exchange(other.go_fd_, -1)),
      ticks_(std::exchange(other.ticks_, 0)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    progress_fd_ = std::exchange(other.progress_fd_, -1);
    output_fd_ = std::exchange(other.output_fd_, -1);
    go_fd_ = std::exchange(other.go_fd_, -1);
    ticks_ = std::exchange(other.ticks_, 0);
  }
  return *this;
}

Child::~Child() {
  reset();
}

void Child::reset() noexcept {
  if (pid_ > 0) kill();
  if (progress_fd_ >= 0) ::close(progress_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
  if (go_fd_ >= 0) ::close(go_fd_);
  pid_ = -1;
  progress_fd_ = -1;
  output_fd_ = -1;
  go_fd_ = -1;
}

// True means there is nothing left to wait for, not that a status is known: if waitpid fails,
// status_ stays empty. With WNOHANG a running child gives 0, hence false.
bool Child::reap(int options) {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = status_code(raw);
    return true;
  }
  return r < 0;  // not our child any more: nothing left to wait for
}

// The count covers the child's whole life, not this call: with 10 ticks already read,
// wait_ticks(25) needs 15 more. The pipe is drained before the count is checked, and the count
// before end of file, so a child that ticked enough and then exited still succeeds.
bool Child::wait_ticks(std::size_t count, std::chrono::milliseconds limit) {
  if (progress_fd_ < 0) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    char buffer[256];
    const auto n = ::read(progress_fd_, buffer, sizeof buffer);
    if (n > 0) {
      ticks_ += static_cast<std::size_t>(n);
      continue;
    }
    if (ticks_ >= count) return true;
    if (n == 0) return false;  // the child has gone
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{progress_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// Polls with sleeps that double from 200 microseconds to 20 milliseconds, so short children are
// noticed quickly and long ones cost little. On timeout the child keeps running; ending it is left
// to the caller.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  while (!reap(WNOHANG)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return status_;
}

bool Child::running() {
  return !reap(WNOHANG);
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  // Blocks, but SIGKILL cannot be caught or ignored. Reaping here leaves no zombie and records the
  // status.
  reap(0);
}

// Gives the child the grace period to act on the signal, then kills it. A child that had already
// ended keeps its own status; -1 means none was ever obtained.
int Child::stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, sig);
    if (!wait(grace)) kill();
  }
  return status_.value_or(-1);
}

std::string Child::output() const {
  std::string text;
  if (output_fd_ < 0) return text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset alone. The child's descriptors share that offset, so a plain
    // read or a seek would move the place of its next write. Starting from 0 each time returns the
    // whole output so far.
    const auto n = ::pread(output_fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

CommandResult run_command(const std::vector<std::string>& argv, std::function<bool()> in_child,
                          std::chrono::milliseconds limit) {
  auto child = Child::spawn(argv, std::move(in_child));
  auto status = child.wait(limit);
  // A command that overruns its limit is killed and normally reports 137, with the output it had
  // written.
  if (!status) status = child.stop(SIGKILL, 1s);
  return CommandResult{*status, child.output()};
}

std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A read that fails midway, as when the process has gone, gives an empty string rather than
      // part of the file.
      if (n < 0) out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace support
