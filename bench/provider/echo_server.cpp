// The baseline of the provider benchmarks: a bare program on the same channel that answers
// every message frame with its own payload.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/ipc/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: provider_echo_server SOCKET\n");
    return 2;
  }
  orvane::host::ipc::ServerOptions options;
  options.path = argv[1];
  options.group = ::getgrgid(::getegid())->gr_name;
  auto server = orvane::host::ipc::Server::start(
      options, [](orvane::host::ipc::Request request, orvane::host::ipc::Reply reply) {
        reply.send(request.kind, std::move(request.payload));
      });
  if (!server) return 1;
  for (;;) ::pause();
}
