// The echo server as its own process, so that a test can stop and resume it (SIGSTOP/SIGCONT).
// Usage: echo_server CERT KEY; prints the port on the first line of standard output.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>

#include "tests/support/grpc_fake/fake_server.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // A test that crashes must not leave its server behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 3;
  transport_test::EchoServer server(argv[1], argv[2]);
  std::cout << server.port() << std::endl;
  server.wait();
  return 0;
}
