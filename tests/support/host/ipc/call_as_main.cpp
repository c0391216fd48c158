// One call on the provider channel as another user, for tests: becomes UID with the group GID,
// connects to SOCKET with the channel's own client, sends a frame of KIND whose payload is read
// from standard input (TIMES times one after another, when given), and writes 'R' and the last
// reply's payload, or 'E' and the first encoded error, to standard output. Run by `call_as` in a
// process of its own, since a forked copy of a threaded test may deadlock on a lock another thread
// held at the fork.
//
//   orvane-test-call-as SOCKET UID GID KIND WAIT_SECONDS [TIMES] < payload
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/support/host/ipc/channel_flood.h"

namespace {

template <typename T>
bool parse(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && at == end;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::host::ipc;
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned kind = 0;
  long wait = 0;
  long times = 1;
  if ((argc != 6 && argc != 7) || !parse(argv[2], uid) || !parse(argv[3], gid) ||
      !parse(argv[4], kind) || kind > 0xff || !parse(argv[5], wait) || wait <= 0 ||
      (argc == 7 && (!parse(argv[6], times) || times <= 0))) {
    std::cerr << "usage: orvane-test-call-as SOCKET UID GID KIND WAIT_SECONDS [TIMES] < payload\n";
    return 2;
  }
  const std::string payload{std::istreambuf_iterator<char>(std::cin), {}};
  if (!orvane::host::ipc::support::become(uid, gid)) {
    std::perror("cannot become the caller");
    return 3;
  }
  std::string said;
  if (auto client = Client::connect(argv[1])) {
    for (long i = 0; i < times; ++i) {
      auto answer =
          (*client)->call(static_cast<std::uint8_t>(kind), payload, std::chrono::seconds(wait));
      said = answer ? "R" + answer->payload : "E" + encode_error(answer.error());
      if (!answer) break;
    }
  } else {
    said = "E" + encode_error(client.error());
  }
  std::cout.write(said.data(), static_cast<std::streamsize>(said.size()));
  std::cout.flush();
  return std::cout ? 0 : 4;
}
