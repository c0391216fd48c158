// A child program for transport tests, killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace transport_test {

class Process {
 public:
  // Starts `argv` (argv[0] a path) with standard output readable through `read_line`.
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The first line the program wrote, waiting at most `limit_ms`; empty on time-out.
  std::string read_line(int limit_ms = 10000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace transport_test
