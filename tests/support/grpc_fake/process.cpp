/*
 * Spawns a program with its standard output on a pipe and reads that pipe a byte at a time up to a
 * newline.
 */
#include "tests/support/grpc_fake/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace transport_test {

Process::Process(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves descriptor 1 open across the exec, while O_CLOEXEC closes both original pipe ends
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = fds[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Reading single bytes leaves whatever follows the newline in the pipe for the next call. End of
// file returns the characters read so far; a time-out drops them.
std::string Process::read_line(int limit_ms) {
  std::string line;
  char c;
  while (true) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return {};
    if (::read(out_, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace transport_test
